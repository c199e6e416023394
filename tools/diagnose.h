// Why a load or a save of the record failed. The library says only that it
// failed; the tool then looks at what it can see from outside: the
// directory, the file, the file system, and (where it knows the store,
// host_store.h) the store's limits and the line where the file stops
// making sense.
#ifndef TOOLS_DIAGNOSE_H
#define TOOLS_DIAGNOSE_H

#include <stddef.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/monotonic_clock.h"

// The whole message for a record that could not be loaded:
// "the configuration /var/flash/quillet.cfg could not be loaded: CAUSE".
std::string load_failure();

// The cause of a failed save and what the file holds after it, in one
// phrase: "/var/flash is on a read-only file system; nothing was changed";
// where the tool sees no cause, that the file holds the old record or the
// new one (after_failed_save). record_bytes: the size of the record's file
// after the save (host_store::file_size), or 0 when it is not known; save_ms:
// how long the failed save took (monotonic_ms before and after), which
// tells a savers' turn that did not come within the store's bound.
std::string save_failure(size_t record_bytes, long long save_ms);
// The same, with the size measured only once the store has been asked
// which step failed (record_bytes may read the record again, which would
// start a new load).
std::string save_failure(const std::function<size_t()> &record_bytes, long long save_ms);


#endif
