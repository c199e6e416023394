// How the change stamp is read: one rule for the library, which compares it
// before it trusts its cached record, and for the tool, which looks for
// saves. Not installed.
#ifndef QUILLET_STAMP_READ_H
#define QUILLET_STAMP_READ_H

#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include "quillet/paths.h"

// The size of a stamp buffer: a stamp is at most 43 characters, and readers
// compare at most the first 63.
constexpr size_t stamp_size = 64;

// Flags of every open of the stamp file: never blocking (a FIFO there would
// wait for ever), never through a symbolic link, never taking a terminal
// for the process's own.
constexpr int stamp_flags = O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

// Reads the stamp from fd, open on the stamp file: its first line (at most
// 63 characters, a newline kept) into buffer, which holds stamp_size
// characters, ended with a NUL. One read: a huge file is never read whole.
// A failed read (a directory, a FIFO whose writer has written nothing)
// leaves buffer as it was and gives false; a read that gives nothing (an
// empty file, a FIFO without a writer) empties it.
inline bool read_stamp_from(int fd, char *buffer)
{
    char text[stamp_size];
    ssize_t got = read(fd, text, stamp_size - 1);
    if (got < 0)
        return false;
    size_t length = static_cast<size_t>(got);
    const char *newline = static_cast<const char *>(memchr(text, '\n', length));
    if (newline != nullptr)
        length = static_cast<size_t>(newline - text) + 1;
    memcpy(buffer, text, length);
    buffer[length] = '\0';
    return true;
}

// Reads the stamp file into buffer (read_stamp_from): an open, one read and
// a close. A file that cannot be opened (missing, a link) or read leaves
// buffer as it was and gives false.
inline bool read_stamp(char *buffer)
{
    int fd = open(stamp_path, O_RDONLY | stamp_flags);
    if (fd < 0)
        return false;
    bool found = read_stamp_from(fd, buffer);
    close(fd);
    return found;
}

#endif
