// What a test puts at one of the library's two paths in place of a regular
// file (a FIFO, a link to a file, a directory, a character device), how to
// tell that it is still there, and a fixture that makes a test blocking on
// a FIFO fail instead of hanging the suite. Each path's tests keep their
// cases in one table (library_stamp_path_test.cpp, store_config_path_test.cpp).
#ifndef TESTS_SPECIAL_FILES_H
#define TESTS_SPECIAL_FILES_H

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.h"

namespace {

class NoHang : public testing::Test {
protected:
    void SetUp() override { alarm(60); }
    void TearDown() override { alarm(0); }
};

inline void make_fifo(const char *path) { ASSERT_EQ(mkfifo(path, 0644), 0); }

// The link's target, /var/target, holds "precious".
inline void make_link_to_a_file(const char *path)
{
    write_file("/var/target", "precious");
    ASSERT_EQ(symlink("/var/target", path), 0);
}

inline void make_directory(const char *path) { ASSERT_EQ(mkdir(path, 0755), 0); }

inline void make_device(const char *path) { ASSERT_EQ(mknod(path, S_IFCHR | 0666, makedev(1, 5)), 0); }

inline bool is_fifo(const char *path)
{
    struct stat info;
    return lstat(path, &info) == 0 && S_ISFIFO(info.st_mode);
}

inline bool is_link_to_target(const char *path)
{
    struct stat info;
    return lstat(path, &info) == 0 && S_ISLNK(info.st_mode) && read_file("/var/target") == "precious";
}

inline bool is_device(const char *path)
{
    struct stat info;
    return lstat(path, &info) == 0 && S_ISCHR(info.st_mode);
}

inline bool is_directory(const char *path)
{
    struct stat info;
    return lstat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

#endif
