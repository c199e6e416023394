// The savers' turn (see store_turn.h).
//
// The temporary of a save has one fixed name. Savers take turns through an
// open-file-description write lock on a lock file beside the record, held
// while they write and rename the temporary, so no two savers ever share
// it, whatever their pid namespaces, and a lock never outlives its process.
// The lock file is created 0600 and opened for writing: only a process
// that may write it can open it, so no other user can hold saves up (a
// write lock needs a descriptor open for writing, and nobody else can open
// it for reading to hold a read lock against it). A looser mode is set
// back to 0600 by the next saver (only the file's owner and root can), and
// anything but a regular file at its path (a link, a directory, a FIFO) is
// replaced before the saver waits; a regular lock file is never replaced,
// since a saver may hold its turn on it. A saver waits for its turn a
// bounded time, so a saver stopped in the middle of its save holds the
// others up only that long; it sleeps between its tries, longer each time
// up to a bound, so a long wait costs few wake-ups (a lock that blocks
// would need a timer signal, which a library may not take from its
// caller). The lock file also holds the count of saves, bumped by each
// save with its turn held, so that a holder of the turn can tell whether
// any save came between two of its looks, and whether each only appended.
#include "hostplatform/store_turn.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <utility>

#include "common/monotonic_clock.h"
#include "common/path_parts.h"
#include "hostplatform/store_status.h"

// (Its one default is the build's: hostplatform/CMakeLists.txt.)
#ifndef QUILLET_SAVE_LOCK_WAIT_MS
#error "QUILLET_SAVE_LOCK_WAIT_MS is set by the build"
#endif

const long store_save_lock_wait_ms = QUILLET_SAVE_LOCK_WAIT_MS;

namespace {

// The count of saves the lock file holds: "SAVES APPENDS\n", both 20
// digits wide, so that every bump writes the same bytes over the last. A
// lock file without it (new, or of an older store) counts from nothing.
const size_t count_bytes = 42;

bool read_count(int lock, unsigned long long &saves, unsigned long long &appends)
{
    char text[count_bytes + 1];
    ssize_t got = pread(lock, text, count_bytes, 0);
    saves = appends = 0;
    if (got < 0)
        return false;
    if (got != static_cast<ssize_t>(count_bytes) || text[count_bytes - 1] != '\n')
        return true;
    text[count_bytes] = '\0';
    unsigned long long s = 0, a = 0;
    int used = 0;
    if (sscanf(text, "%20llu %20llu\n%n", &s, &a, &used) == 2 && used == static_cast<int>(count_bytes)) {
        saves = s;
        appends = a;
    }
    return true;
}

// The refused wait of this process's last save or held turn (store_turn.h).
turn_wait refused_wait = {0, 0};

// The longest pause between two tries of the lock while a saver waits:
// the waits double from 1 ms up to it, so a saver waiting a second tries
// about 25 times (not a thousand), and the turn that ends is taken at most
// this late.
const long longest_pause_ms = 50;

// Waits for the save's turn: the write lock on the lock file, tried again
// after pauses that double up to longest_pause_ms while another saver holds
// it, for at most store_save_lock_wait_ms. CONFIG_OK, CONFIG_ERR_LOCK_WAIT
// when it did not come (refused_wait says how long it waited and how many
// saves of others passed meanwhile), CONFIG_ERR_WRITE when the lock cannot
// be taken at all.
int wait_for_turn(int lock)
{
    refused_wait = {0, 0};
    const double started = static_cast<double>(monotonic_ms());
    const double deadline = started + static_cast<double>(store_save_lock_wait_ms);
    unsigned long long saves_before = 0, appends = 0;
    bool counted = false;
    long pause_ms = 1;
    for (;;) {
        if (sys_write_lock(lock) == 0)
            return CONFIG_OK;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR)
            return CONFIG_ERR_WRITE;
        if (!counted) {
            read_count(lock, saves_before, appends);
            counted = true;
        }
        const double now = static_cast<double>(monotonic_ms());
        if (now >= deadline) {
            unsigned long long saves_after = saves_before;
            read_count(lock, saves_after, appends);
            refused_wait.waited_ms = static_cast<long>(now - started);
            refused_wait.saves_meanwhile = saves_after > saves_before ? saves_after - saves_before : 0;
            return CONFIG_ERR_LOCK_WAIT;
        }
        double pause = static_cast<double>(pause_ms);
        if (pause > deadline - now)
            pause = deadline - now;  // the last try at the deadline
        const long nanoseconds = static_cast<long>(pause * 1e6);
        const timespec wait = {nanoseconds / 1000000000L, nanoseconds % 1000000000L};
        nanosleep(&wait, nullptr);
        pause_ms = pause_ms * 2 < longest_pause_ms ? pause_ms * 2 : longest_pause_ms;
    }
}

// Flags of every open of the lock file: for writing (a write lock needs
// it) and reading (its count of saves), never through a link, never
// blocking on a FIFO.
const int lock_flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
const mode_t lock_mode = 0600;

// Whether fd is open on a regular file (its status goes to info): 1, 0
// when not, -1 when it cannot be told.
int is_regular(const store_fd &fd, struct stat &info)
{
    if (!fd)
        return 0;
    return sys_fstat(fd.get(), &info) != 0 ? -1 : S_ISREG(info.st_mode);
}

// Whether an open of the lock file failed on what stands there: a link
// (ELOOP), a directory (EISDIR), a FIFO without a reader or a socket
// (ENXIO). No saver could hold a turn on any of them.
bool failed_on_odd_file(int error)
{
    return error == ELOOP || error == EISDIR || error == ENXIO;
}

// Removes what stands at name in dir when it is not a regular file (a
// link, a FIFO, a socket, a device, an empty directory). A regular file is
// left: another saver may just have put it there and hold its turn on it.
bool remove_odd_file(int dir, const char *name)
{
    struct stat info;
    if (sys_fstatat(dir, name, &info) != 0)
        return errno == ENOENT;
    if (S_ISREG(info.st_mode))
        return true;
    return sys_unlinkat(dir, name, S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT;
}

// The status of a lock file that cannot be opened for writing: another
// user's (only its owner and root may save), or any other failure.
int unopenable(int dir, const char *name, int error)
{
    struct stat info;
    if ((error == EACCES || error == EPERM) && sys_fstatat(dir, name, &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_uid != geteuid())
        return CONFIG_ERR_LOCK_OWNER;
    return CONFIG_ERR_WRITE;
}

// The turn this process holds across saves (hold_save_turn), if any: the
// lock file's descriptor and the record's path as given. Plain data, so
// the layer runs no code when it is loaded or unloaded.
int held_lock = -1;
char held_path[4096];
// The next save under the held turn only appends notes (next_save_appends).
bool next_appends = false;

} // namespace

bool turn_held_for(const char *path)
{
    return held_lock >= 0 && strcmp(held_path, path) == 0;
}

int hold_save_turn(const char *path)
{
    if (held_lock >= 0 || strlen(path) >= sizeof held_path)
        return CONFIG_ERR_WRITE;
    store_fd dir(sys_open_directory(directory_of(path).c_str()));
    if (!dir)
        return CONFIG_ERR_WRITE;
    store_fd lock;
    int status = take_save_turn(dir.get(), name_of(path), lock);
    if (status != CONFIG_OK)
        return status;
    strcpy(held_path, path);
    held_lock = lock.release();
    return CONFIG_OK;
}

void release_save_turn()
{
    if (held_lock < 0)
        return;
    store_close(held_lock);  // closing the lock file releases its lock
    held_lock = -1;
    held_path[0] = '\0';
    next_appends = false;
}

void next_save_appends()
{
    next_appends = held_lock >= 0;
}

int count_save(const store_fd &own)
{
    const int lock = own ? own.get() : held_lock;
    const bool appends = !own && next_appends;
    next_appends = false;
    if (lock < 0)
        return CONFIG_ERR_WRITE;
    unsigned long long saves = 0, appended = 0;
    if (!read_count(lock, saves, appended))
        return CONFIG_ERR_WRITE;
    char text[count_bytes + 1];
    snprintf(text, sizeof text, "%020llu %020llu\n", saves + 1, appended + (appends ? 1 : 0));
    return pwrite(lock, text, count_bytes, 0) == static_cast<ssize_t>(count_bytes) ? CONFIG_OK : CONFIG_ERR_WRITE;
}

int held_save_count(save_count &count)
{
    struct stat info;
    if (held_lock < 0 || sys_fstat(held_lock, &info) != 0 || !read_count(held_lock, count.saves, count.appends))
        return CONFIG_ERR_WRITE;
    count.device = info.st_dev;
    count.inode = info.st_ino;
    return CONFIG_OK;
}

turn_wait last_refused_wait()
{
    return refused_wait;
}

int take_save_turn(int dir, const std::string &record_name, store_fd &lock)
{
    const std::string lock_name = record_name + ".lock";
    const char *name = lock_name.c_str();
    store_fd fd(sys_openat(dir, name, lock_flags | O_CREAT, lock_mode));
    int error = errno;
    struct stat info;
    int regular = is_regular(fd, info);
    if (regular < 0)
        return CONFIG_ERR_WRITE;
    if (!regular) {
        // Something other than a regular file stands there: it is replaced
        // (removed, and a regular file created exclusively in its place)
        // before the save waits for anyone.
        if (!fd && !failed_on_odd_file(error))
            return unopenable(dir, name, error);
        fd.close();
        if (!remove_odd_file(dir, name))
            return CONFIG_ERR_WRITE;
        fd = store_fd(sys_openat(dir, name, lock_flags | O_CREAT | O_EXCL, lock_mode));
        if (!fd && errno == EEXIST)  // another saver created it meanwhile
            fd = store_fd(sys_openat(dir, name, lock_flags, 0));
        error = errno;
        if (!fd)
            return unopenable(dir, name, error);
        if (is_regular(fd, info) != 1)
            return CONFIG_ERR_WRITE;
    }
    // A looser mode would let others open it and take locks that hold saves
    // up; only its owner and root can set it.
    if ((info.st_mode & 07777) != lock_mode && sys_fchmod(fd.get(), lock_mode) != 0)
        return errno == EPERM ? CONFIG_ERR_LOCK_OWNER : CONFIG_ERR_WRITE;
    int status = wait_for_turn(fd.get());
    if (status == CONFIG_OK)
        lock = std::move(fd);
    return status;
}

