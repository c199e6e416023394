/* Puts a save where a tool that waits for notes could miss it: loaded into
 * the tool with LD_PRELOAD, it runs the shell command in QUILLET_BEFORE_WAIT
 * (to its end) once, right before the first call named in QUILLET_HOOK:
 * "inotify_init1" (before the watch is armed: a tool that checked the state
 * before arming would never see the save), "poll" (after the check, before
 * the wait: the watch must have queued its events), or "reporter_lock" (the
 * open of the reporter lock: after the wait woke, before the report takes
 * the lock and reads the record). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>

static void store_before(const char *call)
{
    const char *hook = getenv("QUILLET_HOOK");
    const char *command = getenv("QUILLET_BEFORE_WAIT");
    if (command == NULL || hook == NULL || strcmp(hook, call) != 0)
        return;
    char *once = strdup(command);
    unsetenv("QUILLET_BEFORE_WAIT");  /* once, and not again in the programs it starts */
    if (once == NULL || system(once) != 0)
        abort();
    free(once);
}

static void *real(const char *name)
{
    return dlsym(RTLD_NEXT, name);
}

int inotify_init1(int flags)
{
    int (*next)(int);
    *(void **)&next = real("inotify_init1");
    store_before("inotify_init1");
    return next(flags);
}

int poll(struct pollfd *fds, nfds_t count, int timeout)
{
    int (*next)(struct pollfd *, nfds_t, int);
    *(void **)&next = real("poll");
    store_before("poll");
    return next(fds, count, timeout);
}

/* The same poll, where fortified builds call it by this name. */
int __poll_chk(struct pollfd *fds, nfds_t count, int timeout, size_t size)
{
    (void)size;
    return poll(fds, count, timeout);
}

/* The reporter lock's open (its home is quillet/paths.h: written out, C). */
static int open_hooked(const char *name, const char *path, int flags, va_list more)
{
    int (*next)(const char *, int, ...);
    *(void **)&next = real(name);
    mode_t mode = (flags & O_CREAT) ? (mode_t)va_arg(more, int) : 0;
    if (strcmp(path, "/var/quillet.report.lock") == 0)
        store_before("reporter_lock");
    return next(path, flags, mode);
}

int open(const char *path, int flags, ...)
{
    va_list more;
    va_start(more, flags);
    int fd = open_hooked("open", path, flags, more);
    va_end(more);
    return fd;
}

int open64(const char *path, int flags, ...)
{
    va_list more;
    va_start(more, flags);
    int fd = open_hooked("open64", path, flags, more);
    va_end(more);
    return fd;
}
