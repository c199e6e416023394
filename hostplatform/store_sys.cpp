// The seam of the store's files and the split of a path (see store_sys.h).
#include "hostplatform/store_sys.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "hostplatform/host_faults.h"
#include "hostplatform/store_status.h"

namespace {

// True when the test seam makes the call at point fail; errno is then set
// to the fault's value.
bool injected(host_fault_point point)
{
    // Read only after a hit, so without an injected fault errno stays as the real call leaves it.
    int error;
    if (!host_fault_hit(point, &error))
        return false;
    errno = error;
    return true;
}

} // namespace

int store_close(int fd)
{
    return injected(HOST_SYS_CLOSE) ? (close(fd), -1) : close(fd);  // the descriptor goes either way
}

int sys_open(const char *path, int flags)
{
    return injected(HOST_SYS_OPEN) ? -1 : open(path, flags);
}

// The umask can narrow mode at creation, which is why write_and_rename sets 0644 again with
// sys_fchmod.
int sys_openat(int dir, const char *name, int flags, mode_t mode)
{
    return injected(HOST_SYS_OPEN) ? -1 : openat(dir, name, flags, mode);
}

int sys_open_directory(const char *path)
{
    return injected(HOST_SYS_DIR_OPEN) ? -1 : open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int sys_fstat(int fd, struct stat *info)
{
    return injected(HOST_SYS_FSTAT) ? -1 : fstat(fd, info);
}

// A link at name is reported as the link itself, not as its target.
int sys_fstatat(int dir, const char *name, struct stat *info)
{
    return injected(HOST_SYS_FSTAT) ? -1 : fstatat(dir, name, info, AT_SYMLINK_NOFOLLOW);
}

ssize_t sys_read(int fd, void *bytes, size_t count)
{
    return injected(HOST_SYS_READ) ? -1 : read(fd, bytes, count);
}

ssize_t sys_write(int fd, const void *bytes, size_t count)
{
    return injected(HOST_SYS_WRITE) ? -1 : write(fd, bytes, count);
}

int sys_fchmod(int fd, mode_t mode)
{
    return injected(HOST_SYS_FCHMOD) ? -1 : fchmod(fd, mode);
}

int sys_fsync(int fd)
{
    return injected(HOST_SYS_FSYNC) ? -1 : fsync(fd);
}

// Has a fault point apart from sys_fsync's, so a failure can be injected after the rename, where
// replace_file returns CONFIG_ERR_UNSYNCED.
int sys_fsync_directory(int fd)
{
    return injected(HOST_SYS_DIR_SYNC) ? -1 : fsync(fd);
}

int sys_write_lock(int fd)
{
    // Zeroed, so l_start and l_len of 0 cover the whole file, and l_pid is 0 as open file
    // description locks require.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // Does not wait: a conflicting lock makes it fail at once. The lock belongs to the open file
    // description, so closing its last descriptor releases it.
    return injected(HOST_SYS_DIR_LOCK) ? -1 : fcntl(fd, F_OFD_SETLK, &lock);
}

int sys_renameat(int dir, const char *from, const char *to)
{
    return injected(HOST_SYS_RENAME) ? -1 : renameat(dir, from, dir, to);
}

int sys_unlinkat(int dir, const char *name, int flags)
{
    return injected(HOST_SYS_UNLINK) ? -1 : unlinkat(dir, name, flags);
}

namespace {

// Per thread: two threads' saves never mix their steps. (Trivial, so the
// thread needs nothing at its end.)
thread_local failed_step last_step = {};

} // namespace

void forget_failed_step()
{
    last_step.call = nullptr;
}

int step_failed(const char *call, const char *step, int status)
{
    last_step = {call, step, errno, status == CONFIG_ERR_UNSYNCED};
    return status;
}

bool step_failed(const char *call, const char *step)
{
    last_step = {call, step, errno, false};
    return false;
}

const failed_step &last_failed_step()
{
    return last_step;
}
