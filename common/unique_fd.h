// The one owner of an open file descriptor, for the library, the host store
// and the tool: it closes the descriptor when it goes, so no early return and
// no exception (a std::bad_alloc in the middle of a load) can leak it.
//
// close_fd is how it closes: close(2) by default. The host store names its
// test seam's close here (store_fd), so that a test can fail that close too;
// the owner itself knows nothing of the store.
#ifndef COMMON_UNIQUE_FD_H
#define COMMON_UNIQUE_FD_H

#include <unistd.h>

inline int close_descriptor(int fd)
{
    return ::close(fd);
}

template <int (*close_fd)(int) = close_descriptor>
class basic_fd {
public:
    basic_fd() = default;
    explicit basic_fd(int fd) : fd_(fd) {}
    ~basic_fd() { close(); }
    basic_fd(basic_fd &&other) noexcept : fd_(other.release()) {}
    basic_fd &operator=(basic_fd &&other) noexcept
    {
        if (this != &other) {
            close();
            fd_ = other.release();
        }
        return *this;
    }
    basic_fd(const basic_fd &) = delete;
    basic_fd &operator=(const basic_fd &) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Gives the descriptor up without closing it.
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes it now, where its result matters (a file just written); true
    // when the close succeeded or there was none to close. The descriptor
    // is gone either way.
    bool close()
    {
        if (fd_ < 0)
            return true;
        return close_fd(release()) == 0;
    }

private:
    int fd_ = -1;
};

using unique_fd = basic_fd<>;

#endif
