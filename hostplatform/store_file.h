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
#include "hostplatform/unique_fd.h"

// The largest file the store reads, and so the largest it writes. A build
// sets it with -DQUILLET_STORE_MAX_BYTES=N.
extern const size_t store_max_bytes;

// How long a save waits for another saver's turn to end, in milliseconds,
// before it fails. A build sets it with -DQUILLET_SAVE_LOCK_WAIT_MS=N.
extern const long store_save_lock_wait_ms;

// Opens path to load it: a regular file of at most store_max_bytes.
// Returns CONFIG_OK with fd holding it, or CONFIG_ERR_OPEN (missing,
// unreadable, not a regular file) or CONFIG_ERR_TOO_LARGE with fd empty. A
// FIFO or device at path is refused without blocking.
int open_for_load(const char *path, unique_fd &fd);

// Reads a file line by line through a buffer of 16 KiB, so a load needs
// little memory beyond the record itself; while reads fill it (a larger
// file) it grows, up to 256 KiB, so such a file takes a few large reads
// rather than many small ones. Blank lines and comment lines ('#' after the
// indentation) are skipped. Every line must end with '\n'; a last line
// without one reads as the end of the file. A NUL byte anywhere fails the
// read (a text file holds none), so no line handed out holds one. Throws
// std::bad_alloc.
class line_reader {
public:
    explicit line_reader(int fd) : fd_(fd), buffer_(new char[first_size]), size_(first_size) {}

    // The next line, without its indentation; false at the end of the file
    // or when reading failed (status() then says why).
    bool next(std::string_view &line);

    // True when the file holds no further line.
    bool at_end();

    // CONFIG_OK, or why reading failed (CONFIG_ERR_FORMAT: a NUL byte).
    int status() const { return status_; }

private:
    bool next_raw(std::string_view &line);
    bool fill();

    static const size_t first_size = 16 * 1024;
    static const size_t grown_size = 256 * 1024;

    int fd_;
    std::unique_ptr<char[]> buffer_;  // (not zero-filled: only read bytes are used)
    size_t size_;
    size_t start_ = 0;   // first unread byte
    size_t filled_ = 0;  // end of the bytes read
    size_t total_ = 0;
    bool read_filled_ = false;  // the last read filled the buffer
    bool eof_ = false;
    int status_ = CONFIG_OK;
};

// Writes text as the new file at path: a temporary "<path>.tmp" beside it
// is written, synced and closed, then renamed over path, and the directory
// is synced. Savers take turns through a write lock on "<path>.lock" (only
// a process that may write there can take it), so the one temporary is
// never shared; one left behind by a saver that died is removed first. A
// saver waits for its turn at most store_save_lock_wait_ms. Returns
// CONFIG_OK: the new file is in place and synced; CONFIG_ERR_TOO_LARGE when
// text is longer than the store would read (nothing written);
// CONFIG_ERR_WRITE when the new file could not be put in place, or the turn
// did not come within the wait (the old file stays as it was);
// CONFIG_ERR_UNSYNCED when the new file is in place but the directory
// could not be synced.
int replace_file(const char *path, const std::string &text);

#endif
