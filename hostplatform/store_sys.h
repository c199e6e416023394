// What the two modules of the store's files share (store_file.cpp, the load
// and the atomic replacement; store_turn.cpp, the savers' turn and its lock
// file): the seam through which every one of their system calls passes, so
// that a test can make any of them fail (host_faults.h); the descriptor
// owner that closes through that seam; and how a path splits into its
// directory and its name.
#ifndef HOSTPLATFORM_STORE_SYS_H
#define HOSTPLATFORM_STORE_SYS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "common/unique_fd.h"

// Closes fd through the seam: 0, or -1 when the close failed. The
// descriptor is gone either way.
int store_close(int fd);

// The store's owner of a descriptor: it closes through the seam, so that a
// test can fail that close too.
using store_fd = basic_fd<store_close>;

// ---- the seam: each one the system call of its name, or a failure with
// errno set when the test seam makes the call fail ----

int sys_open(const char *path, int flags);
int sys_openat(int dir, const char *name, int flags, mode_t mode);
int sys_open_directory(const char *path);  // for reading, close-on-exec
int sys_fstat(int fd, struct stat *info);
// What stands at name in dir itself, never what a link there names.
int sys_fstatat(int dir, const char *name, struct stat *info);
ssize_t sys_read(int fd, void *bytes, size_t count);
ssize_t sys_write(int fd, const void *bytes, size_t count);
int sys_fchmod(int fd, mode_t mode);
int sys_fsync(int fd);
int sys_fsync_directory(int fd);
// A write lock on the whole file, owned by the open file description (not
// the process), taken without waiting.
int sys_write_lock(int fd);
int sys_renameat(int dir, const char *from, const char *to);
int sys_unlinkat(int dir, const char *name, int flags = 0);

// ---- the step at which the last load or save failed ----

// The system call of the store's files that failed last in this thread,
// what it worked on, and its errno: kept for the tool's diagnosis
// (quillet/host_tool.h), since a status says only that a save failed.
// call is null when no step failed since the last forget_failed_step().
struct failed_step {
    const char *call;  // "write"
    const char *step;  // what the store was doing: "write the temporary file"
    int error;
    bool replaced;  // the new file was in place when it failed (the directory's sync)
};

// Each load and save starts with none.
void forget_failed_step();

// Keeps call, step and errno as the failed step (status CONFIG_ERR_UNSYNCED:
// after the new file was put in place); returns status (or false),
// so that a failing step reads: return step_failed("fsync", "sync the
// directory", CONFIG_ERR_UNSYNCED).
int step_failed(const char *call, const char *step, int status);
bool step_failed(const char *call, const char *step);

const failed_step &last_failed_step();

#endif
