// What the tool knows of the store beneath the library, for the diagnosis
// of a failed load or save (diagnose.h). Where the store is ours it asks
// the store itself, through the host layer's header for the tool (quillet/host_tool.h);
// built against a device's store a stand-in knows nothing: known() is
// false, and every answer says "not known".
#ifndef TOOLS_HOST_STORE_H
#define TOOLS_HOST_STORE_H

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>

#include "record_view.h"

namespace host_store {

// Whether the tool knows the store (the answers below mean something).
bool known();

// The largest configuration file the store reads and writes, in bytes.
unsigned long long max_bytes();

// How long a save waits for another saver's turn before it fails, in ms.
long save_lock_wait_ms();

// The size of the configuration file that holds notes and reported, as
// the store writes it (a note without a text is nullopt); 0 when not known.
size_t file_size(const note_texts &notes, int64_t reported = 0);

// The size of the file a report's marking saves, after the send of
// exported (reported: marked reported, else dropped): the exported notes
// discarded, and those added after them since, read from the file now,
// kept pending. 0 when not known.
size_t marking_file_size(const file_record &exported, bool reported);

// Where the file at path stops being a record: "malformed at line N: WHAT"
// or "empty"; "" when it is a record, or cannot be read, or not known.
std::string format_problem(const char *path);

// The step of the store's files at which this process's last load or save
// failed (quillet/host_tool.h): its system call, what the store was doing
// ("write the temporary file"), the call's errno, and whether the new file
// was already in place (only the directory's sync failed).
struct failed_step {
    std::string call;
    std::string step;
    int error = 0;
    bool replaced = false;
};

// That step; nullopt when the last load or save failed at none (or
// succeeded), or when not known.
std::optional<failed_step> last_failed_step();

} // namespace host_store

#endif
