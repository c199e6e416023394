// The one owner of a file descriptor of the host store: it closes the
// descriptor when it goes, so no early return and no exception (a
// std::bad_alloc in the middle of a load) can leak it. Closing goes through
// the store's test seam like every other system call of the store.
#ifndef HOSTPLATFORM_UNIQUE_FD_H
#define HOSTPLATFORM_UNIQUE_FD_H

// Closes fd through the seam; false when the close failed (the descriptor
// is gone either way). Defined in store_file.cpp.
bool store_close(int fd);

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { close(); }
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept
    {
        if (this != &other) {
            close();
            fd_ = other.release();
        }
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;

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
    // when there was none to close.
    bool close()
    {
        if (fd_ < 0)
            return true;
        return store_close(release());
    }

private:
    int fd_ = -1;
};

#endif
