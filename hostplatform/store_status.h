// The host store's own statuses of config_varload and config_varsave,
// within the platform's rule: 0 and 1 are success, anything greater is
// failure (platform/config_store.h).
#ifndef HOSTPLATFORM_STORE_STATUS_H
#define HOSTPLATFORM_STORE_STATUS_H

#include "platform/config_store.h"

const int CONFIG_OK_DEFAULTED = 1;  // loaded, but members missing from the file were left zero
const int CONFIG_ERR_OPEN = 2;      // the file could not be opened (missing, not a file)
const int CONFIG_ERR_FORMAT = 3;    // the file is empty, truncated or malformed
const int CONFIG_ERR_MEMORY = 4;    // memory ran out
const int CONFIG_ERR_TOO_LARGE = 5; // the file is larger than the store reads (save: would be; nothing written)
const int CONFIG_ERR_TABLE = 6;     // the descriptor table is not one the store handles
const int CONFIG_ERR_WRITE = 7;     // the new file could not be written; the old one is kept
// (save) the new file is in place, but the directory could not be synced
// after the rename, so it may not survive a power cut: the file then holds
// the old record or the new one. A failed save like every status above 1.
const int CONFIG_ERR_UNSYNCED = 8;
// (save) the savers' turn did not come within the bound: another saver
// held the lock file's lock all that time. Nothing was written.
const int CONFIG_ERR_LOCK_WAIT = 9;
// (save) the savers' lock file belongs to another user: only its owner and
// root may save. Nothing was written.
const int CONFIG_ERR_LOCK_OWNER = 10;

#endif
