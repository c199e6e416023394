// A save that fails, through the store's seam, in either of the two ways a
// failed save can leave the configuration file: the old file kept, or the
// new file put in place and only a later step (the final sync) failing.
#ifndef TESTS_FAILED_SAVE_H
#define TESTS_FAILED_SAVE_H

#include "hostplatform/host_faults.h"
#include "platform/config_store.h"
#include "support.h"

namespace failed_save {

// Any status whose low 16 bits are above 1 is a failed save.
const int status = 7;

inline bool writing_in_place;

// Before the failing call, writes the record it was given (the cache's),
// as the store would have put it in place.
inline void write_then_fail(host_fault_point point)
{
    if (point != HOST_VARSAVE || writing_in_place)
        return;
    writing_in_place = true;
    config_varsave(QUILLETCFG_struct, config_file, &QUILLETCFG_config);
    writing_in_place = false;
}

// The next save fails; with new_file_in_place its record is in the file
// nonetheless.
inline void next(bool new_file_in_place)
{
    if (new_file_in_place) {
        host_fault_observe(write_then_fail);
        host_fault_set(HOST_VARSAVE, 1, 1, status);  // the inner save succeeds, the outer fails
    } else {
        host_fault_set(HOST_VARSAVE, 0, 1, status);
    }
}

} // namespace failed_save

#endif
