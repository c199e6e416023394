// The files the tool must never write its output over: the record, the
// store's temporary and savers' lock beside it, the change stamp and the
// reporter lock. A JSON array written there would make the record
// unloadable, be renamed over the record by a save under way (every note
// gone), or make the stamp differ from every reader's.
//
// An export's target is opened here, once, and checked as the file it is:
// a regular file (never a FIFO, a device, a directory or a socket: an
// open there could block or act on the device), none of the files above.
// The library then writes that open file (through /proc/self/fd), so a
// path swapped for another file after the check gets nothing.
#ifndef TOOLS_OWN_FILES_H
#define TOOLS_OWN_FILES_H

#include <string>

#include "common/unique_fd.h"

// Why path must not receive output: it names one of the tool's own files,
// by its path (after resolving links and "..", also when the file does not
// exist yet) or as the same file (device and inode: a hard link, or a link
// that reaches it), or something that is not a regular file stands there.
// Empty when path is free to use (as far as its path tells).
std::string own_file_problem(const std::string &path);

// The file an export writes, opened for writing without blocking and
// without truncating it (the library truncates it as it writes).
class export_target {
public:
    // Opens (or creates) the file at path and checks it. exit_ok; or
    // exit_usage (one of the tool's own files, or not a regular file) or
    // exit_output (it cannot be opened), with message saying why.
    int open(const std::string &path, std::string &message);

    // Has the library export the notes into the open file: through its
    // /proc/self/fd path, or where /proc is missing into a temporary of
    // "json -" that is then copied. Quillet_GetJson's result.
    int export_notes();

    // Writes text as the whole file; false with errno set when it cannot.
    bool write_whole(const std::string &text);

    const std::string &path() const { return path_; }

private:
    unique_fd fd_;
    std::string path_;
};

#endif
