/* Puts another process's whole save right after a tool lets go of the
 * savers' turn: loaded with LD_PRELOAD, it runs the shell command in
 * QUILLET_AFTER_TURN (to its end) once, right after the Nth release
 * (QUILLET_AFTER_TURN_RELEASE, 1 when unset) of a write lock the process
 * took on the savers' lock file (QUILLET_TURN_PATH):
 * the close of the descriptor that holds it, or its unlock
 * (tool_report_faults_test.cpp). A save let in there lands after whatever
 * the process saved with the turn held, and before anything it saves after. */
#define _GNU_SOURCE
/* The calls are defined here by their own names, whatever the build's
 * offset and time sizes (which would rename open to open64, fcntl to
 * fcntl64 or __fcntl_time64). Only the lock's type is read, and it comes
 * first in every layout. */
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int lock_file_fd = -1;  /* the last descriptor opened on the lock file */
static int locked_fd = -1;     /* the one holding the write lock */

/* Whether path names the lock file (by its whole path, or by its name in
 * a directory opened beforehand). */
static int is_lock_file(const char *path)
{
    const char *lock = getenv("QUILLET_TURN_PATH");
    if (lock == NULL || path == NULL)
        return 0;
    const char *name = strrchr(lock, '/');
    return strcmp(path, lock) == 0 || (name != NULL && strcmp(path, name + 1) == 0);
}

static void after_release(void)
{
    static int releases = 0;
    const char *command = getenv("QUILLET_AFTER_TURN");
    const char *nth = getenv("QUILLET_AFTER_TURN_RELEASE");
    locked_fd = -1;
    if (command == NULL || ++releases < (nth != NULL ? atoi(nth) : 1))
        return;
    char *once = strdup(command);
    /* once, and not in the programs it starts */
    unsetenv("QUILLET_AFTER_TURN");
    unsetenv("LD_PRELOAD");
    if (once == NULL || system(once) != 0)
        abort();
    free(once);
}

static mode_t mode_of(int flags, va_list arguments)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(arguments, mode_t) : 0;
}

#define SHIM_OPEN(name)                                          \
    int name(const char *path, int flags, ...)                   \
    {                                                            \
        va_list arguments;                                       \
        va_start(arguments, flags);                              \
        mode_t mode = mode_of(flags, arguments);                 \
        va_end(arguments);                                       \
        int (*next)(const char *, int, ...);                     \
        *(void **)&next = dlsym(RTLD_NEXT, #name);               \
        int fd = next(path, flags, mode);                        \
        if (fd >= 0 && is_lock_file(path))                       \
            lock_file_fd = fd;                                   \
        return fd;                                               \
    }

#define SHIM_OPENAT(name)                                        \
    int name(int dir, const char *path, int flags, ...)          \
    {                                                            \
        va_list arguments;                                       \
        va_start(arguments, flags);                              \
        mode_t mode = mode_of(flags, arguments);                 \
        va_end(arguments);                                       \
        int (*next)(int, const char *, int, ...);                \
        *(void **)&next = dlsym(RTLD_NEXT, #name);               \
        int fd = next(dir, path, flags, mode);                   \
        if (fd >= 0 && is_lock_file(path))                       \
            lock_file_fd = fd;                                   \
        return fd;                                               \
    }

SHIM_OPEN(open)
SHIM_OPEN(open64)
SHIM_OPENAT(openat)
SHIM_OPENAT(openat64)

static int is_set_lock(int command)
{
    return command == F_OFD_SETLK || command == F_OFD_SETLKW || command == F_SETLK || command == F_SETLKW;
}

/* fcntl's third argument is an int or a pointer; both fit an intptr_t. */
#define SHIM_FCNTL(name)                                                       \
    int name(int fd, int command, ...)                                         \
    {                                                                          \
        va_list arguments;                                                     \
        va_start(arguments, command);                                          \
        intptr_t argument = va_arg(arguments, intptr_t);                       \
        va_end(arguments);                                                     \
        int (*next)(int, int, ...);                                            \
        *(void **)&next = dlsym(RTLD_NEXT, #name);                             \
        int result = next(fd, command, argument);                              \
        if (result == 0 && is_set_lock(command) && argument != 0) {            \
            short type = *(const short *)argument;                            \
            if (type == F_WRLCK && fd == lock_file_fd)                         \
                locked_fd = fd;                                                \
            else if (type == F_UNLCK && fd == locked_fd)                       \
                after_release();                                               \
        }                                                                      \
        return result;                                                         \
    }

SHIM_FCNTL(fcntl)
SHIM_FCNTL(fcntl64)
SHIM_FCNTL(__fcntl_time64)  /* a 32-bit build's fcntl with 64-bit times */

int close(int fd)
{
    int (*next)(int);
    *(void **)&next = dlsym(RTLD_NEXT, "close");
    int result = next(fd);
    if (fd == lock_file_fd)
        lock_file_fd = -1;
    if (fd >= 0 && fd == locked_fd)
        after_release();
    return result;
}
