// The files of the host store: opening a file to load with the checks it
// needs, reading it line by line, and replacing it atomically. This is the
// only part of the store that makes system calls, and each one passes
// through the test seam (host_faults.h).
#ifndef HOSTPLATFORM_STORE_FILE_H
#define HOSTPLATFORM_STORE_FILE_H

#include <stddef.h>

#include <memory>
#include <string>
#include <string_view>

#include "hostplatform/store_status.h"
#include "hostplatform/store_text.h"
#include "hostplatform/unique_fd.h"

// How long a save waits for another saver's turn to end, in milliseconds,
// before it fails. A build sets it with -DQUILLET_SAVE_LOCK_WAIT_MS=N.
extern const long store_save_lock_wait_ms;

// Opens path to load it: a regular file of at most store_max_bytes
// (store_text.h).
// Returns CONFIG_OK with fd holding it, or CONFIG_ERR_OPEN (missing,
// unreadable, not a regular file) or CONFIG_ERR_TOO_LARGE with fd empty. A
// FIFO or device at path is refused without blocking.
int open_for_load(const char *path, unique_fd &fd);

// The lines of a file (see line_source), read through a buffer of 16 KiB,
// so a load needs little memory beyond the record itself; while reads fill
// it (a larger file) it grows, up to 256 KiB, so such a file takes a few
// large reads rather than many small ones. A failed read fails the reading
// with CONFIG_ERR_OPEN. Throws std::bad_alloc.
class line_reader final : public line_source {
public:
    explicit line_reader(int fd) : fd_(fd), buffer_(new char[first_size]), size_(first_size)
    {
        at_ = end_ = buffer_.get();
    }

private:
    bool more() override;

    static const size_t first_size = 16 * 1024;
    static const size_t grown_size = 256 * 1024;

    int fd_;
    std::unique_ptr<char[]> buffer_;  // (not zero-filled: only read bytes are used)
    size_t size_;
    bool read_filled_ = false;  // the last read filled the buffer
    bool eof_ = false;
};

// Writes text as the new file at path: a temporary "<path>.tmp" beside it
// is written (as the text is formatted, a buffer of 64 KiB at a time, so
// the whole text is never held), synced and closed, then renamed over
// path, and the directory is synced. Savers take turns through a write
// lock on "<path>.lock" (only a process that may write there can take it),
// so the one temporary is never shared; one left behind by a saver that
// died is removed first. A saver waits for its turn at most
// store_save_lock_wait_ms. Returns CONFIG_OK: the new file is in place and
// synced; CONFIG_ERR_TOO_LARGE when the file would be longer than the store
// reads (the old file stays as it was: when the texts alone are too long
// nothing is written, else the temporary is removed once its writing
// passes the limit); CONFIG_ERR_WRITE when the new file could not be put in
// place, or the turn did not come within the wait (the old file stays as
// it was); CONFIG_ERR_UNSYNCED when the new file is in place but the
// directory could not be synced. Throws std::bad_alloc, only before the
// turn is taken.
int replace_file(const char *path, const record_text &text);

#endif
