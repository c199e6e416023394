/* Puts another process's whole save right before a library's stamp write:
 * loaded with LD_PRELOAD, it runs the shell command in
 * QUILLET_BEFORE_STAMP_WRITE (to its end) once, right before the first open
 * for writing of the path in QUILLET_STAMP_PATH, the stamp file
 * (store_race_test.cpp). */
#define _GNU_SOURCE
/* The calls are defined here by their own names, whatever the build's
 * offset size (which would rename open to open64). */
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

static void before_open(const char *path, int flags)
{
    const char *command = getenv("QUILLET_BEFORE_STAMP_WRITE");
    const char *stamp = getenv("QUILLET_STAMP_PATH");
    if (command == NULL || stamp == NULL || (flags & O_ACCMODE) == O_RDONLY || strcmp(path, stamp) != 0)
        return;
    char *once = strdup(command);
    unsetenv("QUILLET_BEFORE_STAMP_WRITE");  /* once, and not in the programs it starts */
    if (once == NULL || system(once) != 0)
        abort();
    free(once);
}

/* The mode is there only when the open may create the file. */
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
        before_open(path, flags);                                \
        int (*next)(const char *, int, ...);                     \
        *(void **)&next = dlsym(RTLD_NEXT, #name);               \
        return next(path, flags, mode);                          \
    }

#define SHIM_OPENAT(name)                                        \
    int name(int dir, const char *path, int flags, ...)          \
    {                                                            \
        va_list arguments;                                       \
        va_start(arguments, flags);                              \
        mode_t mode = mode_of(flags, arguments);                 \
        va_end(arguments);                                       \
        before_open(path, flags);                                \
        int (*next)(int, const char *, int, ...);                \
        *(void **)&next = dlsym(RTLD_NEXT, #name);               \
        return next(dir, path, flags, mode);                     \
    }

SHIM_OPEN(open)
SHIM_OPEN(open64)
SHIM_OPENAT(openat)
SHIM_OPENAT(openat64)
