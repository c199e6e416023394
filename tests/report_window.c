/* Measures the window of "quillet report" between the last check and the
 * rename that puts its marking in place: loaded into the tool with
 * LD_PRELOAD, it takes the time when the savers' turn is sought (the open
 * of the savers' lock), and prints at the marking's rename how long ago that
 * was. The span holds every step of the window a build without a held turn
 * leaves (its last read of the file, the marking's wait for the turn, the
 * writing, sync and rename of its file): built against a device's store, a
 * save of another process whose rename lands in it goes unseen. With our
 * host store, the report holds the turn across the span, so none can land.
 * The paths are written out (C): their home is quillet/paths.h. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static struct timespec sought;

static double microseconds_since(const struct timespec *then)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - then->tv_sec) * 1e6 + (double)(now.tv_nsec - then->tv_nsec) / 1e3;
}

static void *real(const char *name)
{
    return dlsym(RTLD_NEXT, name);
}

static int openat_timed(const char *name, int dir, const char *path, int flags, va_list more)
{
    int (*next)(int, const char *, int, ...);
    *(void **)&next = real(name);
    mode_t mode = (flags & O_CREAT) ? (mode_t)va_arg(more, int) : 0;
    const char *slash = strrchr(path, '/');
    if (strcmp(slash ? slash + 1 : path, "quillet.cfg.lock") == 0)
        clock_gettime(CLOCK_MONOTONIC, &sought);
    return next(dir, path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...)
{
    va_list more;
    va_start(more, flags);
    int fd = openat_timed("openat", dir, path, flags, more);
    va_end(more);
    return fd;
}

int openat64(int dir, const char *path, int flags, ...)
{
    va_list more;
    va_start(more, flags);
    int fd = openat_timed("openat64", dir, path, flags, more);
    va_end(more);
    return fd;
}

int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    int (*next)(int, const char *, int, const char *);
    *(void **)&next = real("renameat");
    int result = next(from_dir, from, to_dir, to);
    if (sought.tv_sec != 0 && strcmp(to, "quillet.cfg") == 0)
        fprintf(stderr, "report window: %.1f us\n", microseconds_since(&sought));
    return result;
}
