// The causes of failed loads and saves (see diagnose.h). Each check looks,
// never changes: nothing here writes a file.
//
// Where the tool knows the store (host_store.h), it asks the store to
// re-read a file that does not load, to name the line where it stops
// making sense, and which of its system calls failed a save or a load,
// with its errno: the diagnosis is the store's own verdict.
#include "diagnose.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "common/unique_fd.h"
#include "host_store.h"
#include "quillet/paths.h"
#include "save_turn.h"

namespace {

// What the file holds after a failed save whose cause the tool cannot see:
// the store may have put the new file in place before its final sync failed.
const char after_failed_save[] = "the file holds the old record or, if only the final sync failed, the new one";

std::string with_reason(const std::string &what, int error)
{
    return what + " (" + strerror(error) + ")";
}

// "a directory", "a FIFO", ...: what stands at a path instead of a file.
const char *kind_of(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISLNK(mode))
        return "a symbolic link";
    return S_ISREG(mode) ? "a regular file" : "of an unknown kind";
}

// Why /var/flash itself cannot hold the record; "" when it is a directory.
std::string directory_problem()
{
    struct stat info;
    if (stat(flash_dir, &info) != 0)
        return errno == ENOENT ? "the directory /var/flash does not exist"
                               : with_reason("/var/flash cannot be reached", errno);
    if (!S_ISDIR(info.st_mode))
        return std::string("/var/flash is ") + kind_of(info.st_mode) + ", not a directory";
    return "";
}

// "user 0 (root)"
std::string user_named(uid_t uid)
{
    const passwd *entry = getpwuid(uid);
    return "user " + std::to_string(uid) + (entry != nullptr ? std::string(" (") + entry->pw_name + ")" : "");
}

// Whether some process holds a lock on the savers' lock file now.
bool lock_held_now()
{
    unique_fd lock(open(config_lock_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    return lock && fcntl(lock.get(), F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// Why the store did not give this process the savers' turn; "" when the
// lock file shows no cause. save_ms: how long the failed save took.
std::string lock_problem(long long save_ms)
{
    const std::string lock = config_lock_path;
    struct stat info;
    if (lstat(config_lock_path, &info) != 0)
        return "";
    if (!S_ISREG(info.st_mode))
        return lock + " is " + kind_of(info.st_mode) + ", which the store cannot replace";
    if (info.st_uid != geteuid() && geteuid() != 0)
        return "the savers' lock file " + lock + " belongs to " + user_named(info.st_uid) +
               ": only its owner and root may save";
    // Both: a save that waited the bound for a lock still held. (A slow save
    // alone may have failed after its rename; a lock taken after the
    // failure proves nothing.)
    if (!queued_savers_cause().empty())
        return "the save " + queued_savers_cause();
    if (save_ms >= host_store::save_lock_wait_ms() && lock_held_now())
        return "another process held the savers' lock on " + lock + " past the bound of " +
               std::to_string(host_store::save_lock_wait_ms()) + " ms";
    return "";
}

// "the store could not read the configuration file (read: Input/output
// error)"; of a save (saved): "the store's save of /var/flash/quillet.cfg
// could not write the temporary file (write: ...)".
std::string step_words(const host_store::failed_step &failed, bool saved)
{
    return (saved ? std::string("the store's save of ") + config_path : std::string("the store")) + " could not " +
           failed.step + " (" + failed.call + ": " + strerror(failed.error) + ")";
}

// Why the file at config_path does not load, as far as the tool can see;
// failed: the step of the store's files at which the load failed, if any.
std::string file_problem(const std::optional<host_store::failed_step> &failed)
{
    struct stat link;
    if (lstat(config_path, &link) != 0) {
        if (errno == ENOENT)
            return "it does not exist";
        return with_reason("/var/flash cannot be searched", errno);
    }
    struct stat info;
    if (S_ISLNK(link.st_mode)) {
        if (stat(config_path, &info) != 0 && errno == ENOENT)
            return "it is a symbolic link to a file that does not exist";
        return "it is a symbolic link, which the store never reads through";
    }
    info = link;
    if (!S_ISREG(info.st_mode))
        return std::string("it is ") + kind_of(info.st_mode) + ", not a regular file";
    if (!unique_fd(open(config_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC)))  // (opened only to see that it can be)
        return with_reason("it cannot be opened", errno);
    if (!host_store::known())
        return "the store refused it: it may be malformed or too large, or memory ran out";
    const unsigned long long limit = host_store::max_bytes();
    if (static_cast<unsigned long long>(info.st_size) > limit)
        return "it is " + std::to_string(info.st_size) + " bytes, larger than the store's limit of " +
               std::to_string(limit) + " bytes";
    std::string format = host_store::format_problem(config_path);
    if (!format.empty())
        return "it is " + format;
    if (failed)
        return step_words(*failed, false);
    return "the store gave no cause that the tool can see (out of memory?)";
}

} // namespace

std::string load_failure()
{
    // Asked first: the tool's own look at the file may read it again.
    std::optional<host_store::failed_step> failed = host_store::last_failed_step();
    std::string cause = directory_problem();
    if (cause.empty())
        cause = file_problem(failed);
    return std::string("the configuration ") + config_path + " could not be loaded: " + cause;
}

namespace {

// Whether /var/flash (as statvfs saw it) lacks the space for a record of
// record_bytes (0: not known), or its inodes: then the words that say so,
// else "". short_of: the store's write ran out of space, so the file
// system is full whatever the figures (they count blocks, not the file
// system's own needs).
std::string space_problem(const struct statvfs &fs, size_t record_bytes, bool short_of)
{
    unsigned long long unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    unsigned long long free_bytes = static_cast<unsigned long long>(fs.f_bavail) * unit;
    unsigned long long needed = unit ? (record_bytes + unit - 1) / unit * unit : record_bytes;
    // (A file system that counts no inodes, as UBIFS, says f_files 0.)
    if (fs.f_files != 0 && fs.f_favail == 0)
        return "no space left on /var/flash (no free inodes)";
    if (!short_of && free_bytes != 0 && free_bytes >= needed)
        return "";
    std::string figures = std::to_string(free_bytes) + " bytes free";
    if (record_bytes != 0)
        figures += ", the record needs " + std::to_string(record_bytes);
    return "no space left on /var/flash (" + figures + ")";
}

// The cause of a failed save when the tool can see it: then the store
// failed before the new file was in place, so nothing changed. "" else.
std::string visible_save_problem(size_t record_bytes, long long save_ms)
{
    std::string cause = directory_problem();
    if (!cause.empty())
        return cause;
    struct statvfs fs;
    bool have_fs = statvfs(flash_dir, &fs) == 0;
    int unwritable = access(flash_dir, W_OK | X_OK) == 0 ? 0 : errno;
    if ((have_fs && (fs.f_flag & ST_RDONLY)) || unwritable == EROFS)
        return "/var/flash is on a read-only file system";
    if (unwritable != 0)
        return with_reason("/var/flash is not writable", unwritable);
    struct stat info;
    if (lstat(config_path, &info) == 0 && S_ISDIR(info.st_mode))
        return std::string(config_path) + " is a directory, which the store cannot replace";
    if (host_store::known()) {
        const unsigned long long limit = host_store::max_bytes();
        if (record_bytes > limit)
            return "the record would be " + std::to_string(record_bytes) + " bytes, more than the store's limit of " +
                   std::to_string(limit) + " bytes";
        cause = lock_problem(save_ms);
        if (!cause.empty())
            return cause;
    }
    return have_fs ? space_problem(fs, record_bytes, false) : "";
}

// The cause of a save that failed at a step of the store's files, from the
// call's errno; "" when the step holds none more telling than its own words.
std::string step_problem(const host_store::failed_step &failed, size_t record_bytes)
{
    switch (failed.error) {
    case ENOSPC: {
        struct statvfs fs;
        std::string cause = statvfs(flash_dir, &fs) == 0 ? space_problem(fs, record_bytes, true) : "";
        return cause.empty() ? "no space left on /var/flash" : cause;
    }
    case EROFS:
        return "/var/flash is on a read-only file system";
    case EACCES:
    case EPERM:
        // Creating, removing or renaming a name in the directory.
        if (failed.call == "open" || failed.call == "unlink" || failed.call == "rename") {
            std::string cause = directory_problem();
            return cause.empty() ? with_reason("/var/flash is not writable", failed.error) : cause;
        }
        return "";
    case EISDIR:
        if (failed.call == "rename")
            return std::string(config_path) + " is a directory, which the store cannot replace";
        return "";
    case ENOENT:
    case ENOTDIR:
        return directory_problem();
    default:
        return "";
    }
}

} // namespace

std::string save_failure(size_t record_bytes, long long save_ms)
{
    return save_failure([record_bytes] { return record_bytes; }, save_ms);
}

std::string save_failure(const std::function<size_t()> &measure, long long save_ms)
{
    std::optional<host_store::failed_step> failed = host_store::last_failed_step();
    const size_t record_bytes = measure();
    if (failed && failed->replaced)
        return "the new record is in place, but " + step_words(*failed, true) + ": a power cut may still undo it";
    if (failed) {
        std::string cause = step_problem(*failed, record_bytes);
        return (cause.empty() ? step_words(*failed, true) : cause) + "; nothing was changed";
    }
    std::string cause = visible_save_problem(record_bytes, save_ms);
    if (!cause.empty())
        return cause + "; nothing was changed";
    return std::string("the store gave no cause that the tool can see (out of memory?); ") + after_failed_save;
}
