// Waiting for the record to change: inotify watches on the directories of
// the stamp and of the configuration file (both files are replaced, not
// written in place). Armed before the state is read, so that no save in
// between goes unseen: its events wait in the queue.
#ifndef TOOLS_RECORD_WATCH_H
#define TOOLS_RECORD_WATCH_H

#include <string>

#include "common/unique_fd.h"

class record_watch {
public:
    record_watch() = default;
    record_watch(const record_watch &) = delete;
    record_watch &operator=(const record_watch &) = delete;

    // Sets the watches up; on failure says why in message.
    bool arm(std::string &message);

    // Waits until the record may have changed (1), or until deadline
    // (0; see deadline_after), or fails (-1, with message).
    int wait(double deadline, std::string &message);

private:
    unique_fd fd_;  // the inotify instance; its watches go with it
    int stamp_dir_ = -1;
    int config_dir_ = -1;
};

// Reads a whole number of seconds (0 or more); false when text is none.
bool parse_seconds(const char *text, long &seconds);

// The deadline seconds from now, for wait (-1 for seconds < 0: none).
double deadline_after(long seconds);
bool deadline_passed(double deadline);

// Waits until a report is pending: 0 when one is (at once when it already
// is), 1 when the deadline passed first, exit_no_config when the record
// cannot be watched (message says why).
int wait_until_pending(double deadline, std::string &message);

#endif
