// The files of the host store: opening a file to load with the checks it
// needs, reading it line by line, and replacing it atomically, the savers
// taking turns (store_turn.h). Its system calls, like the savers' turn's,
// are made through store_sys.h, so that a test can make any of them fail.
// The layer's one other caller of the system is host_tool.cpp: its open,
// fstat and close of the file it examines for the tool do not pass through
// the seam (its reads, by this line reader, do).
#ifndef HOSTPLATFORM_STORE_FILE_H
#define HOSTPLATFORM_STORE_FILE_H

#include <stddef.h>

#include <memory>
#include <string>
#include <string_view>

#include "hostplatform/store_status.h"
#include "hostplatform/store_sys.h"
#include "hostplatform/store_text.h"
#include "hostplatform/store_turn.h"

// Opens path to load it: a regular file of at most store_max_bytes
// (store_text.h).
// Returns CONFIG_OK with fd holding it and size its size, or CONFIG_ERR_OPEN
// (missing, unreadable, a link, not a regular file) or CONFIG_ERR_TOO_LARGE
// with fd empty. A FIFO or device at path is refused without blocking, and
// a link is never read through.
int open_for_load(const char *path, store_fd &fd, size_t &size);

// The lines of a file (see line_source), read through a buffer of at most
// 256 KiB, so a load needs little memory beyond the record itself. Given
// the file's size, the buffer holds a smaller file whole and one byte more,
// so that file takes one read: a read that stops short at exactly that size
// has found the end, without another read to see it. Without it the buffer
// starts at 16 KiB, and grows while reads fill it, so a larger file takes a
// few large reads rather than many small ones. A line longer than the
// buffer grows it as well. A failed read fails the reading with
// CONFIG_ERR_OPEN. Throws std::bad_alloc.
class line_reader final : public line_source {
public:
    static const size_t unknown_size = ~size_t(0);

    explicit line_reader(int fd, size_t file_size = unknown_size)
        : fd_(fd), file_size_(file_size), size_(first_size_for(file_size)), buffer_(new char[size_])
    {
        at_ = end_ = buffer_.get();
    }

private:
    bool more() override;

    static const size_t first_size = 16 * 1024;
    static const size_t least_size = 64;
    static const size_t grown_size = 256 * 1024;

    static size_t first_size_for(size_t file_size)
    {
        if (file_size == unknown_size)
            return first_size;
        if (file_size >= grown_size)
            return grown_size;
        return file_size + 1 > least_size ? file_size + 1 : least_size;
    }

    int fd_;
    size_t file_size_;  // as the file's fstat gave it, or unknown_size
    size_t size_;
    std::unique_ptr<char[]> buffer_;  // (not zero-filled: only read bytes are used)
    size_t read_ = 0;                 // bytes read so far
    bool read_filled_ = false;        // the last read filled the buffer
    bool eof_ = false;
};

// Writes text as the new file at path: a temporary "<path>.tmp" beside it
// is written (as the text is formatted, a buffer of 64 KiB at a time, so
// the whole text is never held), synced and closed, then renamed over
// path, and the directory is synced. Savers take turns through a write
// lock on "<path>.lock" (only a process that may write there can take it),
// so the one temporary is never shared; one left behind by a saver that
// died is removed when the exclusive create finds it. A saver waits for its turn at most
// store_save_lock_wait_ms. Returns CONFIG_OK: the new file is in place and
// synced; CONFIG_ERR_TOO_LARGE when the file would be longer than the store
// reads (the old file stays as it was: when the texts alone are too long
// nothing is written, else the temporary is removed once its writing
// passes the limit); CONFIG_ERR_WRITE when the new file could not be put in
// place, and the statuses of take_save_turn (the old file stays as it
// was); CONFIG_ERR_UNSYNCED when the new file is in place but the
// directory could not be synced. Throws std::bad_alloc, only before the
// turn is taken.
// While this process holds the turn for path (hold_save_turn), a save to
// that same path uses it instead of taking one, and leaves it held.
int replace_file(const char *path, const record_text &text);

#endif
