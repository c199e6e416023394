// What the tool knows of the store beneath the library, for the diagnosis
// of a failed load or save (diagnose.h). Where the store is ours it asks
// the store itself, through the host layer's door (quillet/host_tool.h);
// built against a device's store a stand-in knows nothing: known() is
// false, and every answer says "not known".
#ifndef TOOLS_HOST_STORE_H
#define TOOLS_HOST_STORE_H

#include <stddef.h>

#include <string>

#include "record_view.h"

namespace host_store {

// Whether the tool knows the store (the answers below mean something).
bool known();

// The largest configuration file the store reads and writes, in bytes.
unsigned long long max_bytes();

// How long a save waits for another saver's turn before it fails, in ms.
long save_lock_wait_ms();

// The size of the configuration file that holds notes (and reported 0), as
// the store writes it (a note without a text is nullopt); 0 when not known.
size_t file_size(const note_texts &notes);

// Where the file at path stops being a record: "malformed at line N: WHAT"
// or "empty"; "" when it is a record, or cannot be read, or not known.
std::string format_problem(const char *path);

} // namespace host_store

#endif
