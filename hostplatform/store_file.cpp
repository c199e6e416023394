// The files of the host store (see store_file.h): the load and the atomic
// replacement.
//
// Saving writes a new file beside the old one, syncs it and renames it over
// the old one: a reader sees the old file or the new one, never a part. The
// save is done only when the directory is synced too: until then the
// rename may be lost at a power cut.
//
// The temporary has one fixed name, and savers take turns to write it
// (store_turn.h), so a temporary found by the next saver is one whose
// writer died (killed, or a power cut), and it is removed when the new
// one's exclusive create finds it. So a full flash recovers, at most one
// temporary ever exists, and no save has to scan the directory.
#include "hostplatform/store_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <utility>

#include "common/path_parts.h"
#include "common/write_all.h"
#include "hostplatform/store_turn.h"

// A save writes its text a buffer of this size at a time. Below the C
// library's threshold for giving a block its own mapping, so the buffer is
// taken from the heap and its pages are reused by the next save rather
// than faulted in afresh.
const size_t save_buffer_size = 64 * 1024;

namespace {

// Writes the text to the temporary as it is formatted, and refuses it once
// it passes the largest file the store reads.
class file_sink final : public text_sink {
public:
    explicit file_sink(int fd) : fd_(fd) {}

    bool take(const char *bytes, size_t count) override
    {
        written_ += count;
        too_large_ = written_ > store_max_bytes;
        if (too_large_)
            return false;
        if (!write_all<sys_write>(fd_, bytes, count))
            return step_failed("write", "write the temporary file");
        return true;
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
    // Created exclusively and never through a link. One that stands there
    // already was left by a saver that died (or is a link planted there):
    // it is removed, so that it neither blocks the create nor keeps filling
    // the flash, and the create is tried once more. So a save that finds no
    // temporary, the usual case, makes no call to look for one.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    store_fd file(sys_openat(dir, temporary.c_str(), flags, 0644));
    if (!file && errno == EEXIST) {
        if (sys_unlinkat(dir, temporary.c_str()) != 0 && errno != ENOENT)
            return step_failed("unlink", "remove the temporary file a saver left", CONFIG_ERR_WRITE);
        file = store_fd(sys_openat(dir, temporary.c_str(), flags, 0644));
    }
    if (!file)
        return step_failed("open", "create the temporary file", CONFIG_ERR_WRITE);
    file_sink sink(file.get());
    // The mode whatever the umask: the create's mode passes through it.
    // Each failing step is kept with its errno (store_sys.h); the write's
    // by the sink.
    bool ok = (sys_fchmod(file.get(), 0644) == 0 || step_failed("fchmod", "set the temporary file's mode")) &&
              text.write(sink, buffer, size) &&
              (sys_fsync(file.get()) == 0 || step_failed("fsync", "sync the temporary file"));
    ok = (file.close() || (ok && step_failed("close", "close the temporary file"))) && ok;
    ok = ok && (sys_renameat(dir, temporary.c_str(), name.c_str()) == 0 ||
                step_failed("rename", "rename the temporary file over the configuration file"));
    if (ok)
        return CONFIG_OK;
    sys_unlinkat(dir, temporary.c_str());
    return sink.too_large() ? CONFIG_ERR_TOO_LARGE : CONFIG_ERR_WRITE;
}

} // namespace

// ---- reading ----

int open_for_load(const char *path, store_fd &fd, size_t &size)
{
    // Without blocking: a FIFO at path would otherwise wait for a writer.
    // Never through a link: it could name a file anyone writes.
    forget_failed_step();
    store_fd file(sys_open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file)
        return step_failed("open", "open the configuration file", CONFIG_ERR_OPEN);
    struct stat info;
    if (sys_fstat(file.get(), &info) != 0)
        return step_failed("fstat", "see what the configuration file is", CONFIG_ERR_OPEN);
    if (!S_ISREG(info.st_mode))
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
        status_ = got < 0 ? step_failed("read", "read the configuration file", CONFIG_ERR_OPEN) : status_;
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
    forget_failed_step();
    if (text.text_bytes() > store_max_bytes)
        return CONFIG_ERR_TOO_LARGE;  // it would never load again (nor would a file that escapes make too long)
    // The names and the buffer first: nothing may throw while the turn is
    // held, or the lock would stay with this process and hold up every
    // other saver.
    const std::string directory = directory_of(path);
    const std::string name = name_of(path);
    const std::string temporary = name + ".tmp";
    std::unique_ptr<char[]> buffer(new char[save_buffer_size]);
    store_fd dir(sys_open_directory(directory.c_str()));
    if (!dir)
        return step_failed("open", "open the directory", CONFIG_ERR_WRITE);
    // This process's held turn lets its own save through (and stays held);
    // otherwise the save takes a turn of its own.
    store_fd lock;
    if (!turn_held_for(path)) {
        int taken = take_save_turn(dir.get(), name, lock);
        if (taken != CONFIG_OK)
            return taken;
    }
    int status = count_save(lock);  // (store_turn.h: a report's marking sees every save)
    if (status == CONFIG_OK)
        status = write_and_rename(dir.get(), name, temporary, text, buffer.get(), save_buffer_size);
    lock.close();  // the turn ends (if it was the save's own): closing the lock file releases its lock
    if (status != CONFIG_OK)
        return status;
    // The new file is in place, but until the directory is synced the
    // rename may not survive a power cut: not a save yet.
    if (sys_fsync_directory(dir.get()) != 0)
        return step_failed("fsync", "sync the directory", CONFIG_ERR_UNSYNCED);
    return CONFIG_OK;
}
