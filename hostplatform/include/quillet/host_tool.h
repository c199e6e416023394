// The host layer's interface for the quillet tool: what the tool may learn of
// our store beyond the platform interface, to name the cause of a load or a
// save that failed (the store's limits, the size of a record's file, where
// a file stops being a record), and the savers' turn it holds
// (host_save_turn.h) with the store's statuses. The tool includes this one
// header of the host layer and none of its inner files. Exported by the
// host layer (and by the stand-in SDK built on its store); not installed.
// A device's store has none of it: the tool built against one says so.
#ifndef QUILLET_HOST_TOOL_H
#define QUILLET_HOST_TOOL_H

#include <stddef.h>

#include "hostplatform/store_status.h"
#include "platform/config_store.h"
#include "quillet/host_save_turn.h"

extern "C" {

#pragma GCC visibility push(default)

// The largest configuration file the store reads, and so writes, in bytes.
size_t quillet_host_store_max_bytes(void);

// The longest wait of a save for another saver's turn, in milliseconds.
long quillet_host_save_lock_wait_ms(void);

// The size of the file that holds record (a record of table) as the store
// writes it; 0 when memory ran out.
size_t quillet_host_file_size(const struct config_desc_entry *table, void *record);

// Parses the regular file at path as a record of table, as a load would,
// and returns the store's status: CONFIG_ERR_FORMAT with *line (0 for a
// text without any line) and what is wrong there in reason (cut to
// reason_size bytes with its NUL); anything else with line and reason
// untouched (CONFIG_OK: it is a record; CONFIG_ERR_OPEN: it is not a
// regular file or cannot be opened).
int quillet_host_file_problem(const struct config_desc_entry *table, const char *path, size_t *line, char *reason,
                              size_t reason_size);

// ---- the failed step of a load or a save ----

// The step of the store's files at which this thread's last load or save
// failed: the system call ("open", "write", "fsync", "rename", ...), what the
// store was doing ("write the temporary file", "sync the directory": a
// phrase after "could not"), and the call's errno. Returns 1 with them set,
// or 2 when the save failed with its new file in place (only the
// directory's sync failed: the file holds the new record, which a power cut
// may still undo); 0 with them untouched when that load or save failed at no step of the
// files (it succeeded, or was refused before one: its size, the savers'
// turn) or there was none. The strings are the store's and stay valid.
int quillet_host_failed_step(const char **call, const char **step, int *error);

// This process's last wait for the savers' turn that did not come: how
// long it waited in milliseconds (0: none did not come), and in
// *saves_meanwhile how many saves of other savers passed during it (0:
// one saver held the turn all that time).
long quillet_host_refused_turn_wait(unsigned long long *saves_meanwhile);

#pragma GCC visibility pop

}

#endif
