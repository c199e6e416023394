// How the change stamp is read: one rule for the library, which compares it
// before it trusts its cached record, and for the tool, which looks for
// saves. Not installed.
#ifndef QUILLET_STAMP_READ_H
#define QUILLET_STAMP_READ_H

#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quillet/paths.h"

// The size of a stamp buffer: a stamp is at most 43 characters, and readers
// compare at most the first 63.
constexpr size_t stamp_size = 64;

// Flags of every open of the stamp file: never blocking (a FIFO there would
// wait for ever), never through a symbolic link.
constexpr int stamp_flags = O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

// Reads the first line of the stamp file (at most 63 characters, a newline
// kept) into buffer, which holds stamp_size characters, and ends it with a
// NUL. A file that cannot be opened, or is not a regular file, leaves
// buffer as it was and gives false; one that yields no line (empty, or a
// read error) empties it. A huge file is never read whole.
inline bool read_stamp(char *buffer)
{
    int fd = open(stamp_path, O_RDONLY | stamp_flags);
    if (fd < 0)
        return false;
    struct stat info;
    bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ssize_t got = regular ? read(fd, buffer, stamp_size - 1) : 0;
    close(fd);  // (the one close: nothing above leaves early once it is open)
    if (!regular)
        return false;
    size_t length = got > 0 ? static_cast<size_t>(got) : 0;
    const char *newline = static_cast<const char *>(memchr(buffer, '\n', length));
    if (newline != nullptr)
        length = static_cast<size_t>(newline - buffer) + 1;
    buffer[length] = '\0';
    return true;
}

#endif
