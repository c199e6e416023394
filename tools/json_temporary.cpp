#include "json_temporary.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// The signals that end the tool by default: blocked while the temporary
// has a name, so that none leaves it behind.
sigset_t ending_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
        sigaddset(&set, sig);
    return set;
}

} // namespace

bool json_temporary::make(const std::string &dir)
{
    fd_ = unique_fd(open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    bool proc = access("/proc/self/fd", X_OK) == 0;
    if (fd_ && proc) {
        path_ = "/proc/self/fd/" + std::to_string(fd_.get());
        return true;
    }
    fd_.close();
    named_ = dir + "/quillet-json-XXXXXX";
    sigset_t ending = ending_signals();
    sigprocmask(SIG_BLOCK, &ending, &mask_);
    blocked_ = true;
    fd_ = unique_fd(mkostemp(&named_[0], O_CLOEXEC));
    if (!fd_) {
        int error = errno;
        named_.clear();
        unblock();
        errno = error;
        return false;
    }
    path_ = named_;
    if (proc) {
        path_ = "/proc/self/fd/" + std::to_string(fd_.get());
        unname();
    }
    return true;
}

void json_temporary::unname()
{
    if (!named_.empty())
        unlink(named_.c_str());
    named_.clear();
    unblock();
}

void json_temporary::unblock()
{
    if (blocked_)
        sigprocmask(SIG_SETMASK, &mask_, nullptr);  // a pending signal ends the tool now
    blocked_ = false;
}
