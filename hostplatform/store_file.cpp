// The files of the host store (see store_file.h).
//
// Saving writes a new file beside the old one, syncs it and renames it over
// the old one: a reader sees the old file or the new one, never a part. The
// save is done only when the directory is synced too: until then the
// rename may be lost at a power cut.
//
// The temporary has one fixed name. Savers take turns through an
// open-file-description write lock on a lock file beside the record, held
// while they write and rename the temporary, so no two savers ever share
// it, whatever their pid namespaces, and a lock never outlives its process:
// a temporary found by the next saver is one whose writer died (killed, or
// a power cut), and it is removed before the new one is written. So a full
// flash recovers, at most one temporary ever exists, and no save has to
// scan the directory. The lock file is created 0600 and opened for
// writing: only a process that may write it can open it, so no other user
// can hold saves up (a write lock needs a descriptor open for writing, and
// nobody else can open it for reading to hold a read lock against it). A
// saver waits for its turn a bounded time, so a saver stopped in the
// middle of its save holds the others up only that long.
#include "hostplatform/store_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "hostplatform/host_faults.h"

#ifndef QUILLET_SAVE_LOCK_WAIT_MS
#define QUILLET_SAVE_LOCK_WAIT_MS 5000
#endif

const long store_save_lock_wait_ms = QUILLET_SAVE_LOCK_WAIT_MS;

// A save writes its text a buffer of this size at a time. Below the C
// library's threshold for giving a block its own mapping, so the buffer is
// taken from the heap and its pages are reused by the next save rather
// than faulted in afresh.
const size_t save_buffer_size = 64 * 1024;

namespace {

// ---- the seam: every system call of the store passes through here ----

// True when the test seam makes the call at point fail; errno is then set
// to the fault's value.
bool injected(host_fault_point point)
{
    int error;
    if (!host_fault_hit(point, &error))
        return false;
    errno = error;
    return true;
}

int sys_open(const char *path, int flags)
{
    return injected(HOST_SYS_OPEN) ? -1 : open(path, flags);
}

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

int sys_fsync_directory(int fd)
{
    return injected(HOST_SYS_DIR_SYNC) ? -1 : fsync(fd);
}

int sys_close(int fd)
{
    return injected(HOST_SYS_CLOSE) ? (close(fd), -1) : close(fd);  // the descriptor goes either way
}

// A write lock on the whole file, owned by the open file description (not
// the process), taken without waiting.
int sys_write_lock(int fd)
{
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return injected(HOST_SYS_DIR_LOCK) ? -1 : fcntl(fd, F_OFD_SETLK, &lock);
}

int sys_renameat(int dir, const char *from, const char *to)
{
    return injected(HOST_SYS_RENAME) ? -1 : renameat(dir, from, dir, to);
}

int sys_unlinkat(int dir, const char *name)
{
    return injected(HOST_SYS_UNLINK) ? -1 : unlinkat(dir, name, 0);
}

// ---- saving ----

bool write_all(int fd, const char *bytes, size_t count)
{
    while (count > 0) {
        ssize_t written = sys_write(fd, bytes, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        count -= static_cast<size_t>(written);
    }
    return true;
}

// The directory that holds path ("." when it names none), and the name of
// the file within it.
std::string directory_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);  // (npos + 1 is 0: no directory)
}

// Writes the text to the temporary as it is formatted, and refuses it once
// it passes the largest file the store reads.
class file_sink final : public text_sink {
public:
    explicit file_sink(int fd) : fd_(fd) {}

    bool take(const char *bytes, size_t count) override
    {
        written_ += count;
        too_large_ = written_ > store_max_bytes;
        return !too_large_ && write_all(fd_, bytes, count);
    }

    bool too_large() const { return too_large_; }

private:
    int fd_;
    size_t written_ = 0;
    bool too_large_ = false;
};

// With the turn taken: writes the temporary through buffer (size bytes) and
// renames it over the file. Returns CONFIG_OK, or CONFIG_ERR_TOO_LARGE or
// CONFIG_ERR_WRITE with the temporary removed and the old file untouched.
int write_and_rename(int dir, const std::string &name, const std::string &temporary, const record_text &text,
                     char *buffer, size_t size)
{
    // Left by a saver that died: remove it, so that it neither blocks the
    // exclusive create nor keeps filling the flash.
    if (sys_unlinkat(dir, temporary.c_str()) != 0 && errno != ENOENT)
        return CONFIG_ERR_WRITE;
    // Created exclusively and never through a link.
    unique_fd file(sys_openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file)
        return CONFIG_ERR_WRITE;
    file_sink sink(file.get());
    bool ok = sys_fchmod(file.get(), 0644) == 0 && text.write(sink, buffer, size) && sys_fsync(file.get()) == 0;
    ok = file.close() && ok;
    ok = ok && sys_renameat(dir, temporary.c_str(), name.c_str()) == 0;
    if (ok)
        return CONFIG_OK;
    sys_unlinkat(dir, temporary.c_str());
    return sink.too_large() ? CONFIG_ERR_TOO_LARGE : CONFIG_ERR_WRITE;
}

double monotonic_ms()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Takes the save's turn: the write lock on the lock file, tried again every
// millisecond while another saver holds it, for at most
// store_save_lock_wait_ms. False when it did not come, or the lock cannot
// be taken at all.
bool take_turn(int lock)
{
    const double deadline = monotonic_ms() + static_cast<double>(store_save_lock_wait_ms);
    for (;;) {
        if (sys_write_lock(lock) == 0)
            return true;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR)
            return false;
        if (monotonic_ms() >= deadline)
            return false;
        const timespec pause = {0, 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// Opens the lock file lock_name in dir and takes the save's turn on it:
// CONFIG_OK with lock holding it (the turn lasts while it is open), or
// CONFIG_ERR_WRITE with lock empty.
int take_save_turn(int dir, const std::string &lock_name, unique_fd &lock)
{
    // Opened for writing, never through a link, and without blocking on
    // a FIFO.
    unique_fd file(sys_openat(dir, lock_name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!file || !take_turn(file.get()))
        return CONFIG_ERR_WRITE;
    lock = std::move(file);
    return CONFIG_OK;
}

// The turn this process holds across saves (hold_save_turn), if any: the
// lock file's descriptor and the record's path as given. Plain data, so
// the layer runs no code when it is loaded or unloaded.
int held_lock = -1;
char held_path[4096];

bool turn_held_for(const char *path)
{
    return held_lock >= 0 && strcmp(held_path, path) == 0;
}

} // namespace

// ---- the held turn ----

int hold_save_turn(const char *path)
{
    if (held_lock >= 0 || strlen(path) >= sizeof held_path)
        return CONFIG_ERR_WRITE;
    unique_fd dir(sys_open_directory(directory_of(path).c_str()));
    if (!dir)
        return CONFIG_ERR_WRITE;
    unique_fd lock;
    int status = take_save_turn(dir.get(), name_of(path) + ".lock", lock);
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
}

// ---- reading ----

bool store_close(int fd)
{
    return sys_close(fd) == 0;
}

int open_for_load(const char *path, unique_fd &fd, size_t &size)
{
    // Without blocking: a FIFO at path would otherwise wait for a writer.
    unique_fd file(sys_open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file)
        return CONFIG_ERR_OPEN;
    struct stat info;
    if (sys_fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return CONFIG_ERR_OPEN;
    if (static_cast<unsigned long long>(info.st_size) > store_max_bytes)
        return CONFIG_ERR_TOO_LARGE;
    fd = std::move(file);
    size = static_cast<size_t>(info.st_size);
    return CONFIG_OK;
}

// Moves the unread rest to the front, into a larger buffer when the rest
// fills it (a line longer than the buffer) or the last read filled it, and
// reads more behind it. A read that ends short of the buffer's end with the
// file's size read in all ends the file: the file held no more when it was
// read (a file that grew or shrank meanwhile is read on to a read of
// nothing, as is one of unknown size).
bool line_reader::more()
{
    if (eof_)
        return false;
    size_t rest = static_cast<size_t>(end_ - at_);
    size_t size = size_;
    if (rest == size_)
        size = size_ * 2;
    else if (read_filled_ && size_ < grown_size)
        size = size_ * 4 < grown_size ? size_ * 4 : grown_size;
    if (size != size_) {
        std::unique_ptr<char[]> larger(new char[size]);
        memcpy(larger.get(), at_, rest);
        buffer_ = std::move(larger);
        size_ = size;
    } else {
        memmove(buffer_.get(), at_, rest);
    }
    at_ = buffer_.get();
    end_ = at_ + rest;
    ssize_t got;
    do
        got = sys_read(fd_, buffer_.get() + rest, size_ - rest);
    while (got < 0 && errno == EINTR);
    if (got <= 0) {
        eof_ = true;
        status_ = got < 0 ? CONFIG_ERR_OPEN : status_;
        return false;
    }
    read_filled_ = static_cast<size_t>(got) == size_ - rest;
    end_ += got;
    read_ += static_cast<size_t>(got);
    if (!read_filled_ && read_ == file_size_)
        eof_ = true;
    return took(static_cast<size_t>(got));  // (a file that grew while it was read is too large)
}

// ---- saving ----

int replace_file(const char *path, const record_text &text)
{
    if (text.text_bytes() > store_max_bytes)
        return CONFIG_ERR_TOO_LARGE;  // it would never load again (nor would a file that escapes make too long)
    // The names and the buffer first: nothing may throw while the turn is
    // held, or the lock would stay with this process and hold up every
    // other saver.
    const std::string directory = directory_of(path);
    const std::string name = name_of(path);
    const std::string temporary = name + ".tmp";
    const std::string lock_name = name + ".lock";
    std::unique_ptr<char[]> buffer(new char[save_buffer_size]);
    unique_fd dir(sys_open_directory(directory.c_str()));
    if (!dir)
        return CONFIG_ERR_WRITE;
    // This process's held turn lets its own save through (and stays held);
    // otherwise the save takes a turn of its own.
    unique_fd lock;
    if (!turn_held_for(path)) {
        int taken = take_save_turn(dir.get(), lock_name, lock);
        if (taken != CONFIG_OK)
            return taken;
    }
    int status = write_and_rename(dir.get(), name, temporary, text, buffer.get(), save_buffer_size);
    lock.close();  // the turn ends (if it was the save's own): closing the lock file releases its lock
    if (status != CONFIG_OK)
        return status;
    // The new file is in place, but until the directory is synced the
    // rename may not survive a power cut: not a save yet.
    if (sys_fsync_directory(dir.get()) != 0)
        return CONFIG_ERR_UNSYNCED;
    return CONFIG_OK;
}
