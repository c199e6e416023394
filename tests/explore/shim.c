/* The schedule explorer's shim, preloaded into every process of a scenario
 * (and so into every process they start). Before each of the process's
 * calls on /var it asks the controller for its turn (protocol.h), so that
 * the controller decides the order of every call that other processes can
 * see. /var/scratch is the scenario's own (the sender's log, TMPDIR, the
 * outputs) and is left alone.
 *
 * What would otherwise depend on real time is under the controller too:
 * the clocks stand still (an hour passes only when the controller says a
 * bounded wait has expired, because nothing else can run), a lock that is
 * held makes the caller yield rather than sleep or block, and the calls
 * that wait for other processes (sigwaitinfo, poll, a blocking waitpid)
 * become yields that the controller ends when what they wait for is there.
 *
 * Without QUILLET_EXPLORE_SOCKET in the environment it does nothing. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "protocol.h"

#define MAX_FD 1024
#define HIGH_FD 900 /* where the connection lives, out of the program's way */

static int controller = -1;          /* the connection; -1: not controlled */
static char fd_path[MAX_FD][200];    /* what a controlled descriptor is open on ("" for others) */
static char fd_on_var[MAX_FD];       /* its calls are system calls on /var */
static char fd_writes[MAX_FD];       /* it was opened for writing */
static char fd_locked[MAX_FD];       /* a lock was taken or tried on it */
static long long passed_seconds;     /* the time the controller let pass */
static int lock_was_busy;            /* the last lock tried on /var was held by another */
static char busy_lock[200];          /* its path */
static int exit_told;                /* the exit step was asked for */

/* The objects the next request reads or writes (protocol.h). */
static struct explore_access next_access[EXPLORE_MAX_ACCESSES];
static int next_accesses;

static void touch(const char *kind, const char *path, int writes)
{
    if (next_accesses < EXPLORE_MAX_ACCESSES) {
        snprintf(next_access[next_accesses].object, sizeof next_access[0].object, "%s%s", kind, path);
        next_access[next_accesses++].writes = writes;
    }
}

#define REAL(name) \
    static __typeof__(name) *real_##name; \
    if (real_##name == NULL) \
        real_##name = (__typeof__(name) *)dlsym(RTLD_NEXT, #name)

/* ---- talking to the controller ---- */

/* Sends one message and, unless it is a notice, waits for the reply.
 * When the controller is gone the process ends: it must never run on
 * uncontrolled. */
static int ask(int kind, unsigned flags, uint64_t mask, long long arg, const char *format, ...)
{
    if (controller < 0)
        return EXPLORE_GO;
    int saved = errno;
    struct explore_message message;
    memset(&message, 0, sizeof message);
    message.kind = kind;
    message.pid = getpid();
    message.ppid = getppid();
    message.flags = flags;
    message.mask = mask;
    message.arg = arg;
    message.accesses = next_accesses;
    memcpy(message.access, next_access, sizeof next_access);
    next_accesses = 0;
    va_list args;
    va_start(args, format);
    vsnprintf(message.text, sizeof message.text, format, args);
    va_end(args);
    if (send(controller, &message, sizeof message, MSG_NOSIGNAL) != (ssize_t)sizeof message)
        _exit(112);
    struct explore_answer answer = {EXPLORE_GO, 0};
    if (kind != EXPLORE_FORKED && kind != EXPLORE_EXEC && kind != EXPLORE_EXEC_FAILED && kind != EXPLORE_LOCAL) {
        if (recv(controller, &answer, sizeof answer, 0) != (ssize_t)sizeof answer)
            _exit(112);
        passed_seconds = answer.seconds;
    }
    errno = saved;
    return answer.reply;
}

static void connect_controller(void)
{
    const char *name = getenv(EXPLORE_SOCKET_ENV);
    if (name == NULL)
        return;
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path + 1, name, sizeof address.sun_path - 2);
    socklen_t length = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + strlen(address.sun_path + 1));
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (struct sockaddr *)&address, length) != 0)
        _exit(113);
    controller = (int)syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, HIGH_FD);
    syscall(SYS_close, fd);
    if (controller < 0)
        _exit(113);
    /* The scenario's name is this process's alone, not its children's. */
    const char *own = getenv(EXPLORE_NAME_ENV);
    char text[64] = "";
    if (own != NULL)
        snprintf(text, sizeof text, "%s", own);
    unsetenv(EXPLORE_NAME_ENV);
    ask(EXPLORE_HELLO, 0, 0, 0, "%s", text);
}

__attribute__((constructor)) static void start(void)
{
    connect_controller();
}

/* The end of the process is a step of its own: it releases every lock the
 * process holds (those of open file descriptions it shares with a child
 * stay, but the reduction needs to know only that it may). */
static void tell_exit(void)
{
    if (controller < 0 || exit_told)
        return;
    exit_told = 1;
    touch("lock:*", "", 1);
    ask(EXPLORE_STEP, EXPLORE_RELEASE, 0, 0, "exits");
}

__attribute__((destructor)) static void stop(void)
{
    tell_exit();
}

void _exit(int status)
{
    REAL(_exit);
    tell_exit();
    real__exit(status);
    __builtin_unreachable();
}

void _Exit(int status)
{
    _exit(status);
}

/* A call on /var made inside the C library that the shim cannot turn into
 * steps: the process ends with 114 (the controller fails the schedule),
 * rather than run uncontrolled. */
static void refuse(const char *call, const char *path)
{
    char line[300];
    int length = snprintf(line, sizeof line, "explore shim: %s on %s cannot be controlled\n", call, path);
    if (length > 0)
        syscall(SYS_write, 2, line, (size_t)length);
    syscall(SYS_exit_group, 114);
}

/* ---- which calls are on /var ---- */

static int on_var(const char *path)
{
    if (strncmp(path, "/var", 4) != 0 || (path[4] != '\0' && path[4] != '/'))
        return 0;
    return strncmp(path, "/var/scratch", 12) != 0 || (path[12] != '\0' && path[12] != '/');
}

/* The whole path of name relative to dir into full; true when it is on /var.
 * "/proc/self/fd/N" stands for the path descriptor N was opened through (the
 * tool has the library write its export through it). */
static int resolve(int dir, const char *name, char *full, size_t size)
{
    if (controller < 0 || name == NULL)
        return 0;
    const char proc_fd[] = "/proc/self/fd/";
    if (strncmp(name, proc_fd, sizeof proc_fd - 1) == 0) {
        int fd = atoi(name + sizeof proc_fd - 1);
        if (fd < 0 || fd >= MAX_FD || !fd_on_var[fd])
            return 0;
        snprintf(full, size, "%s", fd_path[fd]);
    } else if (name[0] == '/')
        snprintf(full, size, "%s", name);
    else if (dir >= 0 && dir < MAX_FD && fd_on_var[dir])
        snprintf(full, size, "%s/%s", fd_path[dir], name);
    else
        return 0;
    return on_var(full);
}

static int controlled_fd(int fd)
{
    return controller >= 0 && fd >= 0 && fd < MAX_FD && fd_path[fd][0] != '\0';
}

/* Asks for the turn of a call on descriptor fd, when it is a controlled one,
 * that reads or writes (writes) the object kind of its path. */
static void step_on_fd(int fd, unsigned flags, const char *call, const char *kind, int writes)
{
    if (controlled_fd(fd)) {
        /* What an inotify descriptor reads depends on every other step. */
        if (fd_path[fd][0] == '(')
            touch("*", "", 0);
        else
            touch(kind, fd_path[fd], writes);
        ask(EXPLORE_STEP, flags | (fd_on_var[fd] ? EXPLORE_SYSCALL : 0), 0, 0, "%s %s", call, fd_path[fd]);
    }
}

/* Tells of a call on descriptor fd that needs no turn: no other process
 * can see what it does, nor change what it finds (a sync; a mode, or the
 * status of a file that is replaced whole or only checked for its type;
 * closing a file opened for reading). It is counted all the same. */
static void local_on_fd(int fd, const char *call)
{
    if (controlled_fd(fd))
        ask(EXPLORE_LOCAL, fd_on_var[fd] ? EXPLORE_SYSCALL : 0, 0, 0, "%s %s", call, fd_path[fd]);
}

static void track(int fd, const char *path, int var, int writes)
{
    if (fd >= 0 && fd < MAX_FD) {
        snprintf(fd_path[fd], sizeof fd_path[fd], "%s", path);
        fd_on_var[fd] = (char)var;
        fd_writes[fd] = (char)writes;
        fd_locked[fd] = 0;
    }
}

static void untrack(int fd)
{
    if (fd >= 0 && fd < MAX_FD) {
        fd_path[fd][0] = '\0';
        fd_on_var[fd] = 0;
    }
}

/* ---- opening ---- */

static int open_at(int dir, const char *name, int flags, mode_t mode)
{
    REAL(openat);
    char full[200];
    int controlled = resolve(dir, name, full, sizeof full);
    if (controlled) {
        /* An open that may create writes what stands at the path: when it
         * is exclusive, or when nothing stands there (the controller looks,
         * at each state: EXPLORE_WRITES_UNLESS_THERE); else it only finds
         * what is there. One that truncates writes the contents too. */
        int creates = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
        touch("name:", full, !creates ? 0 : (flags & O_EXCL) ? 1 : EXPLORE_WRITES_UNLESS_THERE);
        if (flags & O_TRUNC)
            touch("data:", full, 1);
        ask(EXPLORE_STEP, EXPLORE_SYSCALL, 0, 0, "%s %s", creates ? "create" : "open", full);
    }
    int fd = real_openat(dir, name, flags, mode);
    if (fd >= 0) {
        if (controlled)
            track(fd, full, 1, (flags & O_ACCMODE) != O_RDONLY);
        else
            untrack(fd);
    }
    return fd;
}

static mode_t mode_of(int flags, va_list args)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

#define OPEN_WRAPPER(name) \
    int name(const char *path, int flags, ...) \
    { \
        va_list args; \
        va_start(args, flags); \
        mode_t mode = mode_of(flags, args); \
        va_end(args); \
        return open_at(AT_FDCWD, path, flags, mode); \
    }
#define OPENAT_WRAPPER(name) \
    int name(int dir, const char *path, int flags, ...) \
    { \
        va_list args; \
        va_start(args, flags); \
        mode_t mode = mode_of(flags, args); \
        va_end(args); \
        return open_at(dir, path, flags, mode); \
    }
OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)
/* What _FORTIFY_SOURCE makes of open when its flags are not constant. */
int __open_2(const char *path, int flags) { return open_at(AT_FDCWD, path, flags, 0); }
int __open64_2(const char *path, int flags) { return open_at(AT_FDCWD, path, flags, 0); }
int __openat_2(int dir, const char *path, int flags) { return open_at(dir, path, flags, 0); }
int __openat64_2(int dir, const char *path, int flags) { return open_at(dir, path, flags, 0); }

int inotify_init1(int flags)
{
    REAL(inotify_init1);
    if (controller >= 0)
        ask(EXPLORE_STEP, 0, 0, 0, "inotify_init");
    int fd = real_inotify_init1(flags);
    if (fd >= 0 && controller >= 0)
        track(fd, "(inotify)", 0, 0);  /* its reads are steps: what they see depends on the order */
    return fd;
}

int inotify_init(void) { return inotify_init1(0); }

int inotify_add_watch(int fd, const char *path, uint32_t mask)
{
    REAL(inotify_add_watch);
    char full[200];
    if (resolve(AT_FDCWD, path, full, sizeof full)) {
        touch("*", "", 0);  /* the events it queues depend on every other step */
        ask(EXPLORE_STEP, EXPLORE_SYSCALL, 0, 0, "inotify_add_watch %s", full);
    }
    return real_inotify_add_watch(fd, path, mask);
}

/* ---- calls on a path ---- */

/* A call on a path: it reads what stands there, and the file's status
 * (reads); or it changes what stands there (changes_name), or the file's
 * status (changes_data). */
enum path_call { reads, changes_name, changes_data };

static void step_on_path(int dir, const char *path, const char *call, enum path_call what)
{
    char full[200];
    if (resolve(dir, path, full, sizeof full)) {
        touch("name:", full, what == changes_name);
        touch("data:", full, what == changes_data);
        ask(EXPLORE_STEP, EXPLORE_SYSCALL, 0, 0, "%s %s", call, full);
    }
}

int fstatat(int dir, const char *path, struct stat *info, int flags)
{
    REAL(fstatat);
    if (path[0] == '\0' && (flags & AT_EMPTY_PATH))
        local_on_fd(dir, "fstat");
    else
        step_on_path(dir, path, "stat", reads);
    return real_fstatat(dir, path, info, flags);
}

int fstatat64(int dir, const char *path, struct stat64 *info, int flags)
{
    return fstatat(dir, path, (struct stat *)info, flags);
}

int stat(const char *path, struct stat *info) { return fstatat(AT_FDCWD, path, info, 0); }
int stat64(const char *path, struct stat64 *info) { return fstatat(AT_FDCWD, path, (struct stat *)info, 0); }
int lstat(const char *path, struct stat *info) { return fstatat(AT_FDCWD, path, info, AT_SYMLINK_NOFOLLOW); }
int lstat64(const char *path, struct stat64 *info)
{
    return fstatat(AT_FDCWD, path, (struct stat *)info, AT_SYMLINK_NOFOLLOW);
}

int fstat(int fd, struct stat *info)
{
    REAL(fstat);
    local_on_fd(fd, "fstat");
    return real_fstat(fd, info);
}

int fstat64(int fd, struct stat64 *info) { return fstat(fd, (struct stat *)info); }

int statx(int dir, const char *path, int flags, unsigned int mask, struct statx *info)
{
    REAL(statx);
    if (path[0] == '\0' && (flags & AT_EMPTY_PATH))
        step_on_fd(dir, 0, "statx", "data:", 0);
    else
        step_on_path(dir, path, "statx", reads);
    return real_statx(dir, path, flags, mask, info);
}

int faccessat(int dir, const char *path, int mode, int flags)
{
    REAL(faccessat);
    step_on_path(dir, path, "access", reads);
    return real_faccessat(dir, path, mode, flags);
}

int access(const char *path, int mode) { return faccessat(AT_FDCWD, path, mode, 0); }

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags)
{
    REAL(renameat2);
    char full_from[200], full_to[200];
    int a = resolve(from_dir, from, full_from, sizeof full_from);
    int b = resolve(to_dir, to, full_to, sizeof full_to);
    if (a)
        touch("name:", full_from, 1);
    if (b)
        touch("name:", full_to, 1);
    if (a || b)
        ask(EXPLORE_STEP, EXPLORE_SYSCALL, 0, 0, "rename %s %s", a ? full_from : from, b ? full_to : to);
    return real_renameat2(from_dir, from, to_dir, to, flags);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    return renameat2(from_dir, from, to_dir, to, 0);
}

int rename(const char *from, const char *to) { return renameat2(AT_FDCWD, from, AT_FDCWD, to, 0); }

int unlinkat(int dir, const char *path, int flags)
{
    REAL(unlinkat);
    step_on_path(dir, path, flags & AT_REMOVEDIR ? "rmdir" : "unlink", changes_name);
    return real_unlinkat(dir, path, flags);
}

int unlink(const char *path) { return unlinkat(AT_FDCWD, path, 0); }
int rmdir(const char *path) { return unlinkat(AT_FDCWD, path, AT_REMOVEDIR); }

int mkdirat(int dir, const char *path, mode_t mode)
{
    REAL(mkdirat);
    step_on_path(dir, path, "mkdir", changes_name);
    return real_mkdirat(dir, path, mode);
}

int mkdir(const char *path, mode_t mode) { return mkdirat(AT_FDCWD, path, mode); }

int fchmodat(int dir, const char *path, mode_t mode, int flags)
{
    REAL(fchmodat);
    step_on_path(dir, path, "chmod", changes_data);
    return real_fchmodat(dir, path, mode, flags);
}

int chmod(const char *path, mode_t mode) { return fchmodat(AT_FDCWD, path, mode, 0); }

ssize_t readlinkat(int dir, const char *path, char *target, size_t size)
{
    REAL(readlinkat);
    step_on_path(dir, path, "readlink", reads);
    return real_readlinkat(dir, path, target, size);
}

ssize_t readlink(const char *path, char *target, size_t size)
{
    return readlinkat(AT_FDCWD, path, target, size);
}

/* realpath of a path on /var, one readlink a component as the C library's
 * own makes them, but each through the wrapper above: a step. */
static char *realpath_by_steps(const char *path, char *resolved)
{
    char done[PATH_MAX] = "";
    char rest[2 * PATH_MAX];
    if (snprintf(rest, sizeof rest, "%s", path) >= (int)sizeof rest) {
        errno = ENAMETOOLONG;
        return NULL;
    }
    if (path[0] != '/' && getcwd(done, sizeof done) == NULL)
        return NULL;
    if (strcmp(done, "/") == 0)
        done[0] = '\0';
    int links = 0;
    char *next = rest;
    while (*next != '\0') {
        while (*next == '/')
            next++;
        char *end = strchr(next, '/');
        size_t length = end != NULL ? (size_t)(end - next) : strlen(next);
        char part[PATH_MAX];
        if (length >= sizeof part) {
            errno = ENAMETOOLONG;
            return NULL;
        }
        memcpy(part, next, length);
        part[length] = '\0';
        next += length;
        if (length == 0 || strcmp(part, ".") == 0)
            continue;
        if (strcmp(part, "..") == 0) {
            char *slash = strrchr(done, '/');
            if (slash != NULL)
                *slash = '\0';
            continue;
        }
        char candidate[PATH_MAX];
        if (snprintf(candidate, sizeof candidate, "%s/%s", done, part) >= (int)sizeof candidate) {
            errno = ENAMETOOLONG;
            return NULL;
        }
        char target[PATH_MAX];
        ssize_t got = readlink(candidate, target, sizeof target - 1);
        if (got < 0 && errno != EINVAL)
            return NULL;
        if (got < 0) {
            memcpy(done, candidate, sizeof done);
            continue;
        }
        if (++links > 40) {
            errno = ELOOP;
            return NULL;
        }
        target[got] = '\0';
        char spliced[2 * PATH_MAX];
        if (snprintf(spliced, sizeof spliced, "%s%s", target, next) >= (int)sizeof spliced) {
            errno = ENAMETOOLONG;
            return NULL;
        }
        memcpy(rest, spliced, sizeof rest);
        next = rest;
        if (target[0] == '/')
            done[0] = '\0';
    }
    if (done[0] == '\0')
        snprintf(done, sizeof done, "/");
    if (resolved == NULL)
        return strdup(done);
    memcpy(resolved, done, strlen(done) + 1);
    return resolved;
}

char *realpath(const char *path, char *resolved)
{
    REAL(realpath);
    char full[PATH_MAX + 200] = "";
    if (controller >= 0 && path != NULL) {
        char here[PATH_MAX];
        if (path[0] == '/')
            snprintf(full, sizeof full, "%s", path);
        else if (getcwd(here, sizeof here) != NULL)
            snprintf(full, sizeof full, "%s/%s", here, path);
        if (strncmp(full, "/var", 4) == 0 && (full[4] == '\0' || full[4] == '/') &&
            !(strncmp(full, "/var/scratch", 12) == 0 && (full[12] == '\0' || full[12] == '/')))
            return realpath_by_steps(path, resolved);
    }
    return real_realpath(path, resolved);
}

int statvfs(const char *path, struct statvfs *info)
{
    REAL(statvfs);
    step_on_path(AT_FDCWD, path, "statvfs", reads);
    return real_statvfs(path, info);
}

int statvfs64(const char *path, struct statvfs64 *info)
{
    REAL(statvfs64);
    step_on_path(AT_FDCWD, path, "statvfs", reads);
    return real_statvfs64(path, info);
}

/* A stream on a file on /var: its descriptor is opened through open_at, and
 * the stream does every read, write and close through the wrappers below
 * (fopencookie), so each of its system calls is a step. */
static ssize_t stream_read(void *cookie, char *bytes, size_t count)
{
    return read((int)(intptr_t)cookie, bytes, count);
}

static ssize_t stream_write(void *cookie, const char *bytes, size_t count)
{
    return write((int)(intptr_t)cookie, bytes, count);
}

static int stream_seek(void *cookie, off64_t *offset, int whence)
{
    off64_t at = lseek64((int)(intptr_t)cookie, *offset, whence);
    if (at < 0)
        return -1;
    *offset = at;
    return 0;
}

static int stream_close(void *cookie)
{
    return close((int)(intptr_t)cookie);
}

static FILE *open_stream(const char *path, const char *mode, FILE *(*real_open)(const char *, const char *))
{
    char full[200];
    if (!resolve(AT_FDCWD, path, full, sizeof full))
        return real_open(path, mode);
    int flags = mode[0] == 'r' ? O_RDONLY : mode[0] == 'w' ? O_WRONLY | O_CREAT | O_TRUNC : O_WRONLY | O_CREAT | O_APPEND;
    for (const char *m = mode + 1; *m != '\0' && *m != ','; m++) {
        if (*m == '+')
            flags = (flags & ~O_ACCMODE) | O_RDWR;
        else if (*m == 'e')
            flags |= O_CLOEXEC;
        else if (*m == 'x')
            flags |= O_EXCL;
    }
    int fd = open_at(AT_FDCWD, path, flags, 0666);
    if (fd < 0)
        return NULL;
    cookie_io_functions_t functions = {stream_read, stream_write, stream_seek, stream_close};
    FILE *stream = fopencookie((void *)(intptr_t)fd, mode, functions);
    if (stream == NULL)
        close(fd);
    return stream;
}

FILE *fopen(const char *path, const char *mode)
{
    REAL(fopen);
    return open_stream(path, mode, real_fopen);
}

FILE *fopen64(const char *path, const char *mode)
{
    REAL(fopen64);
    return open_stream(path, mode, real_fopen64);
}

FILE *fdopen(int fd, const char *mode)
{
    REAL(fdopen);
    if (controlled_fd(fd) && fd_on_var[fd])
        refuse("fdopen", fd_path[fd]);
    return real_fdopen(fd, mode);
}

DIR *opendir(const char *path)
{
    REAL(opendir);
    char full[200];
    if (resolve(AT_FDCWD, path, full, sizeof full))
        refuse("opendir", full);
    return real_opendir(path);
}

DIR *fdopendir(int fd)
{
    REAL(fdopendir);
    if (controlled_fd(fd) && fd_on_var[fd])
        refuse("fdopendir", fd_path[fd]);
    return real_fdopendir(fd);
}

/* A hint to the kernel about one's own reading: nobody else sees it. */
int posix_fadvise(int fd, off_t offset, off_t length, int advice)
{
    REAL(posix_fadvise);
    local_on_fd(fd, "fadvise");
    return real_posix_fadvise(fd, offset, length, advice);
}

int posix_fadvise64(int fd, off64_t offset, off64_t length, int advice)
{
    REAL(posix_fadvise64);
    local_on_fd(fd, "fadvise");
    return real_posix_fadvise64(fd, offset, length, advice);
}

/* Copies in the kernel (cp's): a read of one file and a write of the other. */
ssize_t copy_file_range(int in, off64_t *in_at, int out, off64_t *out_at, size_t count, unsigned int flags)
{
    REAL(copy_file_range);
    if (controlled_fd(in) || controlled_fd(out)) {
        if (controlled_fd(in))
            touch("data:", fd_path[in], 0);
        if (controlled_fd(out))
            touch("data:", fd_path[out], 1);
        ask(EXPLORE_STEP, (controlled_fd(in) && fd_on_var[in]) || (controlled_fd(out) && fd_on_var[out]) ? EXPLORE_SYSCALL : 0,
            0, 0, "copy_file_range %s %s", controlled_fd(in) ? fd_path[in] : "-", controlled_fd(out) ? fd_path[out] : "-");
    }
    return real_copy_file_range(in, in_at, out, out_at, count, flags);
}

off_t lseek(int fd, off_t offset, int whence)
{
    REAL(lseek);
    local_on_fd(fd, "lseek");
    return real_lseek(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence)
{
    REAL(lseek64);
    local_on_fd(fd, "lseek");
    return real_lseek64(fd, offset, whence);
}

/* ---- calls on a descriptor opened on /var ---- */

ssize_t read(int fd, void *bytes, size_t count)
{
    REAL(read);
    step_on_fd(fd, 0, "read", "data:", 0);
    return real_read(fd, bytes, count);
}

ssize_t __read_chk(int fd, void *bytes, size_t count, size_t size)
{
    (void)size;
    return read(fd, bytes, count);
}

ssize_t write(int fd, const void *bytes, size_t count)
{
    REAL(write);
    step_on_fd(fd, 0, "write", "data:", 1);
    return real_write(fd, bytes, count);
}

ssize_t pread(int fd, void *bytes, size_t count, off_t offset)
{
    REAL(pread);
    step_on_fd(fd, 0, "pread", "data:", 0);
    return real_pread(fd, bytes, count, offset);
}

ssize_t pread64(int fd, void *bytes, size_t count, off64_t offset)
{
    REAL(pread64);
    step_on_fd(fd, 0, "pread", "data:", 0);
    return real_pread64(fd, bytes, count, offset);
}

ssize_t pwrite(int fd, const void *bytes, size_t count, off_t offset)
{
    REAL(pwrite);
    step_on_fd(fd, 0, "pwrite", "data:", 1);
    return real_pwrite(fd, bytes, count, offset);
}

ssize_t pwrite64(int fd, const void *bytes, size_t count, off64_t offset)
{
    REAL(pwrite64);
    step_on_fd(fd, 0, "pwrite", "data:", 1);
    return real_pwrite64(fd, bytes, count, offset);
}

int close(int fd)
{
    REAL(close);
    if (controller >= 0 && fd == controller) {
        errno = EBADF;  /* the connection is not the program's to close */
        return -1;
    }
    /* Closing a descriptor that could hold a lock releases it: a write of
     * the lock. One opened for reading only and never locked changes
     * nothing another process can see. */
    if (controlled_fd(fd) && !fd_writes[fd] && !fd_locked[fd])
        local_on_fd(fd, "close");
    else
        step_on_fd(fd, EXPLORE_RELEASE, "close", "lock:", 1);
    untrack(fd);
    return real_close(fd);
}

int fsync(int fd)
{
    REAL(fsync);
    local_on_fd(fd, "fsync");
    return real_fsync(fd);
}

int fdatasync(int fd)
{
    REAL(fdatasync);
    local_on_fd(fd, "fdatasync");
    return real_fdatasync(fd);
}

int fchmod(int fd, mode_t mode)
{
    REAL(fchmod);
    local_on_fd(fd, "fchmod");
    return real_fchmod(fd, mode);
}

int ftruncate(int fd, off_t length)
{
    REAL(ftruncate);
    step_on_fd(fd, 0, "ftruncate", "data:", 1);
    return real_ftruncate(fd, length);
}

int ftruncate64(int fd, off64_t length)
{
    REAL(ftruncate64);
    step_on_fd(fd, 0, "ftruncate", "data:", 1);
    return real_ftruncate64(fd, length);
}

int flock(int fd, int operation)
{
    REAL(flock);
    if (controlled_fd(fd))
        fd_locked[fd] = 1;
    step_on_fd(fd, (operation & LOCK_UN) ? EXPLORE_RELEASE : 0, "flock", "lock:", 1);
    return real_flock(fd, operation);
}

/* A lock on a controlled descriptor: a blocking one becomes tries and
 * yields, so that a held lock is a yield, never a wait in the kernel. */
static int fcntl_call(int fd, int command, void *arg)
{
    REAL(fcntl);
    if (!controlled_fd(fd))
        return real_fcntl(fd, command, arg);
    int waits = command == F_SETLKW || command == F_OFD_SETLKW;
    int locks = waits || command == F_SETLK || command == F_OFD_SETLK;
    int probes = command == F_GETLK || command == F_OFD_GETLK;
    int once = command == F_SETLKW ? F_SETLK : command == F_OFD_SETLKW ? F_OFD_SETLK : command;
    unsigned release = locks && ((struct flock *)arg)->l_type == F_UNLCK ? EXPLORE_RELEASE : 0;
    if (!locks && !probes) {  /* the descriptor's own flags: nobody else's business */
        local_on_fd(fd, "fcntl");
        return real_fcntl(fd, command, arg);
    }
    fd_locked[fd] = 1;
    for (;;) {
        step_on_fd(fd, release, locks ? "lock" : "lock probe", "lock:", locks);
        int result = real_fcntl(fd, once, arg);
        int busy = locks && result != 0 && (errno == EAGAIN || errno == EACCES);
        lock_was_busy = busy;
        if (busy)
            snprintf(busy_lock, sizeof busy_lock, "%s", fd_path[fd]);
        if (!waits || !busy)
            return result;
        touch("lock:", fd_path[fd], 0);
        ask(EXPLORE_YIELD_LOCK, 0, 0, 0, "waits for the lock on %s", fd_path[fd]);
    }
}

int fcntl(int fd, int command, ...)
{
    va_list args;
    va_start(args, command);
    void *arg = va_arg(args, void *);
    va_end(args);
    return fcntl_call(fd, command, arg);
}

int fcntl64(int fd, int command, ...)
{
    va_list args;
    va_start(args, command);
    void *arg = va_arg(args, void *);
    va_end(args);
    return fcntl_call(fd, command, arg);
}

/* ---- the clocks: they stand still ---- */

int clock_gettime(clockid_t clock, struct timespec *now)
{
    REAL(clock_gettime);
    if (controller < 0)
        return real_clock_gettime(clock, now);
    const long long epoch = 1800000000LL;  /* the wall clock of every schedule */
    switch (clock) {
    case CLOCK_REALTIME:
    case CLOCK_REALTIME_COARSE:
        now->tv_sec = epoch + passed_seconds;
        now->tv_nsec = 0;
        return 0;
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_COARSE:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_BOOTTIME:
        now->tv_sec = 1000 + passed_seconds;
        now->tv_nsec = 0;
        return 0;
    default:
        return real_clock_gettime(clock, now);
    }
}

time_t time(time_t *result)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (result != NULL)
        *result = now.tv_sec;
    return now.tv_sec;
}

int gettimeofday(struct timeval *restrict now, void *restrict zone)
{
    (void)zone;
    struct timespec at;
    clock_gettime(CLOCK_REALTIME, &at);
    now->tv_sec = at.tv_sec;
    now->tv_usec = 0;
    return 0;
}

/* A sleep is a yield: after a held lock, until another process may have
 * released it; otherwise until another process did anything. When nothing
 * else can run, the controller lets an hour pass. */
static void sleep_as_yield(void)
{
    int kind = lock_was_busy ? EXPLORE_YIELD_LOCK : EXPLORE_YIELD_ANY;
    touch(lock_was_busy ? "lock:" : "*", lock_was_busy ? busy_lock : "", 0);
    ask(kind, EXPLORE_MAY_EXPIRE, 0, 0, lock_was_busy ? "sleeps: a lock is held" : "sleeps");
}

int nanosleep(const struct timespec *length, struct timespec *left)
{
    REAL(nanosleep);
    if (controller < 0)
        return real_nanosleep(length, left);
    sleep_as_yield();
    return 0;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *length, struct timespec *left)
{
    REAL(clock_nanosleep);
    if (controller < 0)
        return real_clock_nanosleep(clock, flags, length, left);
    sleep_as_yield();
    return 0;
}

int usleep(useconds_t length)
{
    struct timespec pause = {length / 1000000, (long)(length % 1000000) * 1000};
    return nanosleep(&pause, NULL);
}

unsigned int sleep(unsigned int seconds)
{
    struct timespec pause = {seconds, 0};
    nanosleep(&pause, NULL);
    return 0;
}

/* ---- the calls that wait for other processes ---- */

static uint64_t signal_mask(const sigset_t *set)
{
    uint64_t mask = 0;
    for (int sig = 1; sig <= 64; sig++) {
        if (sigismember(set, sig) == 1)
            mask |= 1ull << (sig - 1);
    }
    return mask;
}

int sigtimedwait(const sigset_t *set, siginfo_t *info, const struct timespec *limit)
{
    REAL(sigtimedwait);
    const struct timespec none = {0, 0};
    if (controller < 0 || (limit != NULL && limit->tv_sec == 0 && limit->tv_nsec == 0))
        return real_sigtimedwait(set, info, limit);
    for (;;) {
        int sig = real_sigtimedwait(set, info, &none);
        if (sig >= 0 || errno != EAGAIN)
            return sig;
        if (ask(EXPLORE_YIELD_SIGNAL, limit ? EXPLORE_MAY_EXPIRE : 0, signal_mask(set), 0, "waits for a signal") ==
            EXPLORE_EXPIRED) {
            errno = EAGAIN;
            return -1;
        }
    }
}

int sigwaitinfo(const sigset_t *set, siginfo_t *info) { return sigtimedwait(set, info, NULL); }

int sigwait(const sigset_t *set, int *sig)
{
    int got = sigtimedwait(set, NULL, NULL);
    if (got < 0)
        return errno;
    *sig = got;
    return 0;
}

int poll(struct pollfd *fds, nfds_t count, int timeout)
{
    REAL(poll);
    if (controller < 0)
        return real_poll(fds, count, timeout);
    /* A poll of a controlled descriptor (inotify's) is a step: what it
     * finds depends on every other step. */
    const char *watched = NULL;
    for (nfds_t i = 0; i < count; i++)
        if (controlled_fd(fds[i].fd))
            watched = fd_path[fds[i].fd];
    for (;;) {
        if (watched != NULL) {
            touch("*", "", 0);
            ask(EXPLORE_STEP, 0, 0, 0, "poll %s", watched);
        }
        int ready = real_poll(fds, count, 0);
        if (ready != 0 || timeout == 0)
            return ready;
        touch("*", "", 0);
        if (ask(EXPLORE_YIELD_ANY, timeout > 0 ? EXPLORE_MAY_EXPIRE : 0, 0, 0, "polls") == EXPLORE_EXPIRED)
            return 0;
    }
}

pid_t wait4(pid_t pid, int *status, int options, struct rusage *usage)
{
    REAL(wait4);
    if (controller < 0 || (options & WNOHANG))
        return real_wait4(pid, status, options, usage);
    for (;;) {
        pid_t ended = real_wait4(pid, status, options | WNOHANG, usage);
        if (ended != 0)
            return ended;
        ask(EXPLORE_YIELD_CHILD, 0, 0, pid, "waits for child %d", (int)pid);
    }
}

pid_t waitpid(pid_t pid, int *status, int options) { return wait4(pid, status, options, NULL); }
pid_t wait(int *status) { return wait4(-1, status, 0, NULL); }

/* ---- new processes and programs ---- */

pid_t fork(void)
{
    REAL(fork);
    pid_t child = real_fork();
    if (child == 0 && controller >= 0) {
        syscall(SYS_close, controller);  /* the parent's; this process gets its own */
        controller = -1;
        connect_controller();
    } else if (child > 0) {
        ask(EXPLORE_FORKED, 0, 0, child, "fork");
    }
    return child;
}

/* vfork's child runs the shim's code, so it gets memory of its own (a
 * fork); but as vfork's caller this process goes on only once the child
 * has started its program or ended, which a pipe closed on exec tells. The
 * child makes no step of its own before that (it keeps no connection to
 * the controller; its program makes its own as it starts), so the
 * schedule does not depend on how soon its program starts. A child that
 * ended without starting one is not announced. */
pid_t vfork(void)
{
    REAL(fork);
    int started[2];
    if (syscall(SYS_pipe2, started, O_CLOEXEC) != 0)
        return -1;
    pid_t child = real_fork();
    if (child == 0) {
        syscall(SYS_close, started[0]);
        if (controller >= 0)
            syscall(SYS_close, controller);
        controller = -1;
        return 0;
    }
    syscall(SYS_close, started[1]);
    if (child > 0) {
        char byte;
        while (syscall(SYS_read, started[0], &byte, 1) < 0 && errno == EINTR)
            ;
        siginfo_t info;
        memset(&info, 0, sizeof info);
        if (syscall(SYS_waitid, P_PID, child, &info, WEXITED | WNOHANG | WNOWAIT, NULL) != 0 || info.si_pid != child)
            ask(EXPLORE_FORKED, 0, 0, child, "vfork");
    }
    syscall(SYS_close, started[0]);
    return child;
}

int posix_spawn(pid_t *child, const char *path, const posix_spawn_file_actions_t *actions,
                const posix_spawnattr_t *attributes, char *const argv[], char *const envp[])
{
    REAL(posix_spawn);
    int error = real_posix_spawn(child, path, actions, attributes, argv, envp);
    if (error == 0)
        ask(EXPLORE_FORKED, 0, 0, *child, "spawn %s", path);
    return error;
}

int posix_spawnp(pid_t *child, const char *file, const posix_spawn_file_actions_t *actions,
                 const posix_spawnattr_t *attributes, char *const argv[], char *const envp[])
{
    REAL(posix_spawnp);
    int error = real_posix_spawnp(child, file, actions, attributes, argv, envp);
    if (error == 0)
        ask(EXPLORE_FORKED, 0, 0, *child, "spawn %s", file);
    return error;
}

int execve(const char *path, char *const argv[], char *const envp[])
{
    REAL(execve);
    ask(EXPLORE_EXEC, 0, 0, 0, "exec %s", path);
    int result = real_execve(path, argv, envp);
    ask(EXPLORE_EXEC_FAILED, 0, 0, 0, "exec failed");
    return result;
}

int execvpe(const char *file, char *const argv[], char *const envp[])
{
    REAL(execvpe);
    ask(EXPLORE_EXEC, 0, 0, 0, "exec %s", file);
    int result = real_execvpe(file, argv, envp);
    ask(EXPLORE_EXEC_FAILED, 0, 0, 0, "exec failed");
    return result;
}

int execv(const char *path, char *const argv[]) { return execve(path, argv, environ); }
int execvp(const char *file, char *const argv[]) { return execvpe(file, argv, environ); }

/* For a long-lived caller of the scenario: returns once every other process
 * of the scenario has ended, so that its last view can be compared with the
 * file (explore_caller.cpp finds it with dlsym). */
void quillet_explore_alone(void)
{
    ask(EXPLORE_YIELD_ALONE, 0, 0, 0, "waits until it is alone");
}
