// What the tool sees of the record from outside the library: which version
// of the files is in place, and the report state as the library has it.
#ifndef TOOLS_RECORD_VIEW_H
#define TOOLS_RECORD_VIEW_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include <string>

// The stamp's text and the configuration file's identity. Every save puts a
// new file in place (a new inode and times) and rewrites the stamp, so two
// equal versions mean that no save completed its rename in between.
struct record_version {
    bool stamp_exists = false;
    std::string stamp;
    bool file_exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified = {};
    struct timespec changed = {};
};

record_version current_version();

// Whether a and b hold the same configuration file: no save put a new one
// in place in between. The stamp is left out: a saver writes it after its
// rename, and a failed save writes one too, so a stamp that changed while
// the file did not tells of no other record.
bool same_version(const record_version &a, const record_version &b);

struct record_state {
    // unstored: no configuration file yet (a new device), which holds
    // nothing to report like a record without notes (nothing).
    enum kind { unloadable, unstored, nothing, pending, dropped, reported } what;
    size_t notes;
    int64_t when;  // reported: the time; dropped: 1
};

// The state through the library (it reloads when another process saved).
record_state current_state();

// The state as status shows it, for every state but unloadable (whose
// cause the caller tells): its line, "pending: 2 notes to report", and its
// JSON object (status --json, and a line of watch --json).
std::string state_words(const record_state &state);
std::string state_json(const record_state &state);
// The object of a record that cannot be loaded: {"state":"unknown","error":message}.
std::string unknown_state_json(const std::string &message);

// A time as a local date, "2026-12-22 18:40:49 CET"; the seconds when the
// system cannot convert it.
std::string local_time(int64_t seconds);

#endif
