// The private directory of a report: made with mkdtemp under $TMPDIR (or
// /tmp) with a name of its own pattern, quillet-report-XXXXXX, and held
// with an exclusive flock for as long as the report lives. It is removed
// whole, whatever the sender left in it. A directory of the pattern whose
// flock is free was left by a report that was killed (its flock went with
// it), whatever /var or pid namespace that report had: the next report
// removes it.
#ifndef TOOLS_PRIVATE_DIR_H
#define TOOLS_PRIVATE_DIR_H

#include <string>

#include "common/unique_fd.h"

class private_dir {
public:
    private_dir() = default;
    ~private_dir() { remove(); }
    private_dir(const private_dir &) = delete;
    private_dir &operator=(const private_dir &) = delete;

    // Makes the directory; on failure says why in message.
    bool make(std::string &message);
    // Removes it and everything in it (nothing when none was made).
    void remove();
    const std::string &path() const { return path_; }

private:
    std::string path_;
    unique_fd fd_;  // the directory, its flock held while this is open
};

// Removes the directories of the pattern under $TMPDIR (or /tmp) that
// belong to this user and are held by no report. Called with the reporter
// lock held.
void remove_leftover_dirs();

#endif
