// The reporter lock: one report (or add) at a time, among the tool's
// processes. It is a write lock (an open file description lock) on
// /var/quillet.report.lock, a file of the tool's own beside the stamp; the
// library's files are never locked. A write lock needs the file open for
// writing, and the file is its owner's alone (0600: a process that could
// open it for reading could hold it up with a read lock), so only a process
// that may write /var (one allowed to report) can take it or stand in its
// way. The lock goes with the last
// descriptor of its open file description: when the process ends, whatever
// way, it is free again.
#ifndef TOOLS_REPORTER_LOCK_H
#define TOOLS_REPORTER_LOCK_H

#include <signal.h>

#include <string>

#include "common/unique_fd.h"
#include "quillet/paths.h"

class reporter_lock {
public:
    reporter_lock() = default;
    reporter_lock(const reporter_lock &) = delete;
    reporter_lock &operator=(const reporter_lock &) = delete;

    // Opens (or creates) the lock file. On failure, says why in message.
    bool open(std::string &message);

    // Takes the lock if it is free; false when another process holds it
    // (or on an error: message says which).
    bool try_take(bool &held_elsewhere, std::string &message);

    // Waits for the lock. With stopping signals given (blocked by the
    // caller), a child process waits while this one takes the signals, so
    // that one of them ends the wait: interrupted is set to it and false
    // comes back. Without (an empty set), it waits here.
    bool take(const sigset_t &stopping, int &interrupted, std::string &message);

private:
    unique_fd fd_;  // the lock file, closed (the lock with it) when this goes
};

// A closed standard stream gets /dev/null: otherwise a file opened
// afterwards (the lock, the notes' copy) could take its number, and a
// message meant for standard error would go into it.
void keep_standard_streams_open();

#endif
