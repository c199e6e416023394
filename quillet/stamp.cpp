// The change stamp's file (see stamp.h).
#include "quillet/stamp.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "quillet/paths.h"

namespace {

// The stamp's mode, whatever the umask of the process that creates it:
// others must read it to see saves, and must not write it, or they could
// pass an old stamp off as new.
const mode_t stamp_mode = 0644;

// Whether fd is open on a regular file; its status goes to info.
bool is_regular(const unique_fd &fd, struct stat *info)
{
    return fd && fstat(fd.get(), info) == 0 && S_ISREG(info->st_mode);
}

// Removes what stands at the stamp path when it is not a regular file (a
// link, a FIFO, a device, an empty directory). False when there is nothing
// to remove or it cannot be removed.
bool remove_odd_stamp()
{
    struct stat info;
    if (lstat(stamp_path, &info) != 0 || S_ISREG(info.st_mode))
        return false;
    int removed = S_ISDIR(info.st_mode) ? rmdir(stamp_path) : unlink(stamp_path);
    return removed == 0 || errno == ENOENT;
}

// Opens the stamp file for reading and writing, not truncated, with
// extra_flags; for writing alone when this process may write it but not
// read it.
unique_fd open_stamp(int extra_flags)
{
    unique_fd fd(open(stamp_path, O_RDWR | stamp_flags | extra_flags, stamp_mode));
    if (!fd && errno == EACCES)
        fd = unique_fd(open(stamp_path, O_WRONLY | stamp_flags | (extra_flags & ~O_CREAT), stamp_mode));
    return fd;
}

// Opens the stamp file to rewrite it, with the stamp's mode. Anything else
// at its path is replaced: removed, and a regular file created in its
// place. An empty descriptor when no stamp can be written.
unique_fd open_stamp_for_writing()
{
    unique_fd fd = open_stamp(O_CREAT);
    struct stat info;
    if (!is_regular(fd, &info)) {
        fd.close();
        if (!remove_odd_stamp())
            return fd;
        fd = open_stamp(O_CREAT | O_EXCL);
        if (!fd && errno == EEXIST)  // another saver created it meanwhile
            fd = open_stamp(0);
        if (!is_regular(fd, &info)) {
            fd.close();
            return fd;
        }
    }
    if ((info.st_mode & 07777) != stamp_mode)
        fchmod(fd.get(), stamp_mode);  // a mode the umask gave, or somebody set
    return fd;
}

// read_stamp_from, giving the count of bytes the read gave (-1 when it
// failed).
ssize_t read_stamp_bytes(int fd, char *buffer)
{
    char text[stamp_size];
    ssize_t got = read(fd, text, stamp_size - 1);
    if (got < 0)
        return got;
    size_t length = static_cast<size_t>(got);
    const char *newline = static_cast<const char *>(memchr(text, '\n', length));
    if (newline != nullptr)
        length = static_cast<size_t>(newline - text) + 1;
    memcpy(buffer, text, length);
    buffer[length] = '\0';
    return got;
}

} // namespace

bool read_stamp_from(int fd, char *buffer)
{
    return read_stamp_bytes(fd, buffer) >= 0;
}

bool read_change_stamp(char *buffer)
{
    unique_fd fd(open(stamp_path, O_RDONLY | stamp_flags));
    if (!fd)
        return false;
    return read_stamp_from(fd.get(), buffer);
}

// The new stamp is written over the old one, so a reader meanwhile sees
// the old stamp, the new one, or a mix that differs from both. The file is
// then cut to the stamp's length only when it may be longer: when the
// stamp replaced was longer, or the read did not tell its length (a
// regular file's read from its start gives all of a file shorter than the
// read asks for).
void write_change_stamp(unsigned int &counter, char *written, char *replaced)
{
    unique_fd fd = open_stamp_for_writing();
    if (!fd) {
        read_change_stamp(replaced);
        return;
    }
    int pid = getpid();
    long long now = time(nullptr);
    unsigned int n = counter++;
    char stamp[stamp_size] = {};
    int length = snprintf(stamp, sizeof stamp, "%d-%lld-%u", pid, now, n);
    ssize_t old_length = read_stamp_bytes(fd.get(), replaced);
    bool whole = pwrite(fd.get(), stamp, static_cast<size_t>(length), 0) == length &&
                 ((old_length >= 0 && old_length <= length) || ftruncate(fd.get(), length) == 0);
    fd.close();
    // What was written, not what is read back: a stamp another process
    // writes right after ours must still count as a change.
    if (whole)
        memcpy(written, stamp, stamp_size);
}
