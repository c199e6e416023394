// The private temporary of "json -", under a directory ($TMPDIR, default
// /tmp). It has no name from the moment it exists (O_TMPFILE; or mkstemp
// and unlink with the ending signals blocked in between), so nothing is
// left behind even when the tool is killed; the library writes it through
// /proc/self/fd. Where /proc is missing it keeps its name until the export
// is done, with the signals blocked meanwhile (only SIGKILL can leave it
// then).
#ifndef TOOLS_JSON_TEMPORARY_H
#define TOOLS_JSON_TEMPORARY_H

#include <signal.h>

#include <string>

#include "common/unique_fd.h"

class json_temporary {
public:
    json_temporary() = default;
    ~json_temporary() { unname(); }
    json_temporary(const json_temporary &) = delete;
    json_temporary &operator=(const json_temporary &) = delete;

    // Makes the file in dir; false with errno set when it cannot.
    bool make(const std::string &dir);

    // Where the library writes the array.
    const std::string &path() const { return path_; }

    // After the export: the name goes (when it still has one).
    void exported() { unname(); }

    int fd() const { return fd_.get(); }

private:
    void unname();
    void unblock();

    unique_fd fd_;
    std::string path_;
    std::string named_;
    bool blocked_ = false;
    sigset_t mask_;
};

#endif
