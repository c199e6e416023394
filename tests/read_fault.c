/* Preloaded into the tool by tool_json_stdout_test.cpp: a read of a regular file
 * that has no name (an unlinked temporary) fails with EIO from the offset
 * in QUILLET_TEST_READ_FAULT_AFTER on. Every other read passes untouched.
 * By tool_diagnose_test.cpp: with QUILLET_TEST_DIR_SYNC_FAULT set, an fsync
 * of a directory (the store's final sync) fails with EIO. */
#define _GNU_SOURCE
/* Both calls are defined here by their own names, whatever the build's
 * offset size (which would rename pread to pread64). */
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static int faulty(int fd, long long offset)
{
    const char *after = getenv("QUILLET_TEST_READ_FAULT_AFTER");
    struct stat info;
    if (after != NULL && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 0 &&
        offset >= atoll(after)) {
        errno = EIO;
        return 1;
    }
    return 0;
}

/* The next definition of name (a function pointer kept in an object). */
static void *next(const char *name)
{
    return dlsym(RTLD_NEXT, name);
}

ssize_t read(int fd, void *buffer, size_t count)
{
    ssize_t (*real)(int, void *, size_t);
    void *found = next("read");
    memcpy(&real, &found, sizeof real);
    return faulty(fd, lseek(fd, 0, SEEK_CUR)) ? -1 : real(fd, buffer, count);
}

ssize_t pread(int fd, void *buffer, size_t count, off_t offset)
{
    ssize_t (*real)(int, void *, size_t, off_t);
    void *found = next("pread");
    memcpy(&real, &found, sizeof real);
    return faulty(fd, offset) ? -1 : real(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void *buffer, size_t count, off64_t offset)
{
    ssize_t (*real)(int, void *, size_t, off64_t);
    void *found = next("pread64");
    memcpy(&real, &found, sizeof real);
    return faulty(fd, offset) ? -1 : real(fd, buffer, count, offset);
}

int fsync(int fd)
{
    int (*real)(int);
    void *found = next("fsync");
    memcpy(&real, &found, sizeof real);
    struct stat info;
    if (getenv("QUILLET_TEST_DIR_SYNC_FAULT") != NULL && fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}
