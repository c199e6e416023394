#include "own_files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "common/path_parts.h"
#include "json_temporary.h"
#include "quillet/quillet.h"

namespace {

struct own_file {
    const char *path;
    const char *what;
    const char *why;  // what output there would do, when what does not say it
};

const own_file own_files[] = {
    {config_path, "the record", nullptr},
    {config_temporary_path, "the store's temporary", "which a save under way renames over the record"},
    {config_lock_path, "the savers' lock", nullptr},
    {stamp_path, "the change stamp", nullptr},
    {reporter_lock_path, "the reporter lock", nullptr},
};

std::string refusal(const std::string &path, const own_file &own)
{
    return path + " is " + own.what + " (" + own.path + ")" + (own.why ? std::string(", ") + own.why : "") +
           "; the tool never writes its output there";
}

const char *kind_of(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

std::string not_regular(const std::string &path, mode_t mode)
{
    return path + " is " + kind_of(mode) + "; an export goes only into a regular file";
}

// The absolute path that path stands for: symbolic links followed (also one
// whose target does not exist yet), "." and ".." gone. Falls back to path
// itself when a directory on the way cannot be resolved.
std::string resolved(std::string path)
{
    for (int hops = 0; hops < 40; hops++) {
        struct stat info;
        if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            break;
        char target[PATH_MAX];
        ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
        if (length <= 0)
            break;
        std::string next(target, static_cast<size_t>(length));
        path = next[0] == '/' ? next : directory_of(path) + "/" + next;
    }
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) != nullptr)
        return real;
    std::string name = name_of(path);
    if (realpath(directory_of(path).c_str(), real) == nullptr)
        return path;
    return std::string(real) + (std::string(real) == "/" ? "" : "/") + name;
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The own file that the open file (info) is, or null.
const own_file *own_file_at(const struct stat &info)
{
    for (const own_file &own : own_files) {
        struct stat theirs;
        if (stat(own.path, &theirs) == 0 && same_file(theirs, info))
            return &own;
    }
    return nullptr;
}

// The own file that name in the directory dir (its status) would be, or
// null: the same directory, however it was reached (a bind mount too).
const own_file *own_file_named(const struct stat &dir, const std::string &name)
{
    for (const own_file &own : own_files) {
        struct stat theirs;
        if (name == file_name_of(own.path) && stat(directory_of(own.path).c_str(), &theirs) == 0 &&
            same_file(theirs, dir))
            return &own;
    }
    return nullptr;
}

bool pwrite_all(int fd, const char *bytes, size_t size, off_t at)
{
    while (size > 0) {
        ssize_t written = pwrite(fd, bytes, size, at);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        size -= static_cast<size_t>(written);
        at += written;
    }
    return true;
}

// Tries of the open: a file made at the path between the look for one and
// the exclusive create is looked at again.
const int open_tries = 5;

} // namespace

std::string own_file_problem(const std::string &path)
{
    struct stat target;
    bool exists = stat(path.c_str(), &target) == 0;
    std::string where = resolved(path);
    for (const own_file &own : own_files) {
        struct stat info;
        bool same = exists && stat(own.path, &info) == 0 && same_file(info, target);
        if (same || where == resolved(own.path))
            return refusal(path, own);
    }
    if (exists && !S_ISREG(target.st_mode))
        return not_regular(path, target.st_mode);
    return "";
}

int export_target::open(const std::string &path, std::string &message)
{
    path_ = path;
    if (message = own_file_problem(path); !message.empty())
        return exit_usage;
    for (int tries = 1; tries <= open_tries; tries++) {
        // A file that is there: opened as it is, never blocking (a FIFO put
        // there meanwhile fails with ENXIO, or opens and is refused below),
        // never truncated before it is known to be free to use.
        fd_ = unique_fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (fd_) {
            struct stat info;
            if (fstat(fd_.get(), &info) != 0) {
                message = "cannot open " + path + " for writing: " + strerror(errno);
                return exit_output;
            }
            const own_file *own = own_file_at(info);
            if (own != nullptr || !S_ISREG(info.st_mode)) {
                fd_.close();
                message = own != nullptr ? refusal(path, *own) : not_regular(path, info.st_mode);
                return exit_usage;
            }
            return exit_ok;
        }
        if (errno == ENXIO || errno == EISDIR) {  // a FIFO without a reader, a socket, a directory
            int error = errno;
            struct stat info;
            if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
                message = not_regular(path, info.st_mode);
                return exit_usage;
            }
            message = "cannot open " + path + " for writing: " + strerror(error);
            return exit_output;
        }
        if (errno != ENOENT)
            break;

        // None there: made exclusively under the name the path resolves to,
        // in that directory as it is open here, so that it is never one of
        // the own files, however the path reaches it.
        std::string where = resolved(path);
        unique_fd dir(::open(directory_of(where).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat dir_info;
        if (!dir || fstat(dir.get(), &dir_info) != 0)
            break;
        if (const own_file *own = own_file_named(dir_info, name_of(where))) {
            message = refusal(path, *own);
            return exit_usage;
        }
        fd_ = unique_fd(openat(dir.get(), name_of(where).c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
        if (fd_)
            return exit_ok;
        if (errno != EEXIST)
            break;
    }
    message = "cannot open " + path + " for writing: " + strerror(errno);
    return exit_output;
}

int export_target::export_notes()
{
    if (access("/proc/self/fd", X_OK) == 0)
        return Quillet_GetJson(("/proc/self/fd/" + std::to_string(fd_.get())).c_str());

    const char *tmp = getenv("TMPDIR");
    std::string dir = tmp && *tmp ? tmp : "/tmp";
    json_temporary temporary;
    if (!temporary.make(dir))
        return -1;
    int result = Quillet_GetJson(temporary.path().c_str());
    temporary.exported();
    if (result != 0)
        return result;
    if (ftruncate(fd_.get(), 0) != 0)
        return -5;
    char buffer[65536];
    off_t copied = 0;
    for (;;) {
        ssize_t got = pread(temporary.fd(), buffer, sizeof buffer, copied);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -5;
        if (got == 0)
            return 0;
        if (!pwrite_all(fd_.get(), buffer, static_cast<size_t>(got), copied))
            return -5;
        copied += got;
    }
}

bool export_target::write_whole(const std::string &text)
{
    return ftruncate(fd_.get(), 0) == 0 && pwrite_all(fd_.get(), text.data(), text.size(), 0);
}
