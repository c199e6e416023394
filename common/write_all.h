// Writing the whole of a buffer to a descriptor, for the host store and the
// tool: write(2) may write less than it was given (a signal, a full pipe),
// so the rest follows until all is written or a call fails.
//
// write_fd is how it writes: write(2) by default. The host store names its
// test seam's write here, so that a test can fail that write too.
#ifndef COMMON_WRITE_ALL_H
#define COMMON_WRITE_ALL_H

#include <errno.h>
#include <stddef.h>
#include <unistd.h>

inline ssize_t write_descriptor(int fd, const void *bytes, size_t count)
{
    return ::write(fd, bytes, count);
}

// Writes count bytes to fd; false with errno set when a call fails (or
// writes nothing).
template <ssize_t (*write_fd)(int, const void *, size_t) = write_descriptor>
bool write_all(int fd, const char *bytes, size_t count)
{
    while (count > 0) {
        ssize_t written = write_fd(fd, bytes, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        count -= static_cast<size_t>(written);
    }
    return true;
}

#endif
