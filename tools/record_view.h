// What the tool sees of the record from outside the library: which version
// of the files is in place, the record as its file holds it, and the report
// state as the library has it.
#ifndef TOOLS_RECORD_VIEW_H
#define TOOLS_RECORD_VIEW_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/stringlist.h"

// The stamp's text and the configuration file's identity. Every save puts a
// new file in place and rewrites the stamp; but a new file may take the
// inode and the times of the one it replaced (a file system reuses inode
// numbers, and may keep whole seconds only), so an equal identity tells of
// the same record only where no other process can save meanwhile.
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

// The texts of a list of notes, in order; nullopt stands for a node without
// a text.
using note_texts = std::vector<std::optional<std::string>>;

// The notes as a list for the library or the store to read: the nodes live
// in the vector, their texts are those of notes, which must outlive it.
// (Empty for no notes: the list is then null.)
std::vector<stringlist> list_of(const note_texts &notes);

// True in the state "nothing stored" of a new device: no configuration
// file yet, in a directory that is there.
bool nothing_stored();

// The record as the configuration file holds it, read through the store
// (never the library's cached record): unstored when there is no file yet
// (a new device), unloadable when it does not load.
struct file_record {
    enum kind { unloadable, unstored, loaded } what = unloadable;
    int64_t reported = 0;
    note_texts notes;

    bool pending() const { return what == loaded && reported == 0 && !notes.empty(); }
    bool operator==(const file_record &other) const
    {
        return what == other.what && reported == other.reported && notes == other.notes;
    }
};

file_record read_file_record();

// The notes of the library's cached record (none when it holds none).
note_texts library_notes();

// Whether the library's cached record holds what record holds.
bool library_holds(const file_record &record);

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
