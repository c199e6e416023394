/*
 * Opens the lock file and takes a write lock on the whole of it, at once or by waiting; a separate
 * helper fills closed standard streams. open must have succeeded before try_take or take, which
 * both work on fd_. take first tries without waiting, and only when the lock is held elsewhere
 * does it block here or fork a child to block in its place.
 */
#include "reporter_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int lock_file(int fd, int command)
{
    // Zeroed start and length cover the whole file whatever its size; open file description locks
    // also require l_pid to be 0.
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    int result;
    do
        result = fcntl(fd, command, &whole);
    while (result != 0 && errno == EINTR);
    return result;
}

std::string lock_failure(const char *what)
{
    // Reads errno, so it has to be called before anything else can change it.
    return std::string("cannot ") + what + " the reporter lock " + reporter_lock_path + ": " + strerror(errno);
}

} // namespace

bool reporter_lock::open(std::string &message)
{
    // Never through a link, and never blocking on a FIFO put in its place.
    fd_ = unique_fd(::open(reporter_lock_path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd_) {
        message = lock_failure("open");
        return false;
    }
    struct stat info;
    if (fstat(fd_.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        errno = EINVAL;
        message = std::string("cannot use the reporter lock ") + reporter_lock_path + ": not a regular file";
        return false;
    }
    // The mode given to open counts only at creation, so an existing file with 0644 (044 left
    // after the mask) is narrowed here.
    if ((info.st_mode & 077) != 0 && info.st_uid == geteuid())
        fchmod(fd_.get(), 0600);  // made readable by hand: nobody else may hold it up
    return true;
}

bool reporter_lock::try_take(bool &held_elsewhere, std::string &message)
{
    held_elsewhere = false;
    if (lock_file(fd_.get(), F_OFD_SETLK) == 0)
        return true;
    // fcntl may report a conflicting lock with either value; message stays untouched then.
    if (errno == EAGAIN || errno == EACCES)
        held_elsewhere = true;
    else
        message = lock_failure("take");
    return false;
}

bool reporter_lock::take(const sigset_t &stopping, int &interrupted, std::string &message)
{
    interrupted = 0;
    bool busy = false;
    if (try_take(busy, message))
        return true;
    if (!busy)
        return false;
    if (sigisemptyset(&stopping)) {
        if (lock_file(fd_.get(), F_OFD_SETLKW) == 0)
            return true;
        message = lock_failure("take");
        return false;
    }

    // The child shares this open file description, so the lock it takes is
    // this process's too, and stays when the child has ended.
    pid_t child = fork();
    if (child < 0) {
        message = lock_failure("wait for");
        return false;
    }
    if (child == 0) {
        // Otherwise a child outliving its parent could go on to take the lock and hold it until it
        // exits.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        _exit(lock_file(fd_.get(), F_OFD_SETLKW) == 0 ? 0 : 1);
    }
    sigset_t waiting = stopping;
    // SIGCHLD must be blocked by the caller too, so that an end between waitpid and sigwaitinfo
    // stays pending.
    sigaddset(&waiting, SIGCHLD);
    for (;;) {
        int status;
        pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                return true;
            // The child's exit code carries no errno, so a general one stands in for the message.
            errno = EIO;
            message = lock_failure("take");
            return false;
        }
        int sig = sigwaitinfo(&waiting, nullptr);
        if (sig > 0 && sig != SIGCHLD) {
            kill(child, SIGKILL);
            // Reaped before returning, so its copy of the descriptor is gone and no zombie is
            // left.
            waitpid(child, &status, 0);
            interrupted = sig;
            return false;
        }
    }
}

void keep_standard_streams_open()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // open gives the lowest free number, and going upwards the lower ones are already
            // filled, so this normally lands on fd itself.
            int null = ::open("/dev/null", O_RDWR);
            if (null >= 0 && null != fd)
                close(null);  // fd was opened meanwhile after all
        }
    }
}
