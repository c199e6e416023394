/*
 * Compares a proposed output path with a fixed table of files in two ways. Device and inode find
 * an existing file under whatever name it has; resolved names also find one that does not exist
 * yet. The first table entry that matches gives the message.
 */
#include "own_files.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "reporter_lock.h"

namespace {

struct own_file {
    const char *path;
    const char *what;
};

const own_file own_files[] = {
    {config_path, "the record"},
    {stamp_path, "the change stamp"},
    {reporter_lock_path, "the reporter lock"},
};

std::string parent_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The absolute path that path stands for: symbolic links followed (also one
// whose target does not exist yet), "." and ".." gone. Falls back to path
// itself when a directory on the way cannot be resolved.
std::string resolved(std::string path)
{
    // Bounded, because links can form a circle. lstat looks at the link itself, so a dangling one
    // is followed too.
    for (int hops = 0; hops < 40; hops++) {
        struct stat info;
        if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            break;
        char target[PATH_MAX];
        ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
        if (length <= 0)
            break;
        std::string next(target, static_cast<size_t>(length));
        // A relative target counts from the link's directory: /tmp/out pointing to ../etc/x
        // becomes /tmp/../etc/x, which realpath tidies below.
        path = next[0] == '/' ? next : parent_of(path) + "/" + next;
    }
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) != nullptr)
        return real;
    // realpath needs the file to exist, so for a missing one the directory is resolved and the
    // last name put back.
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (realpath(parent_of(path).c_str(), real) == nullptr)
        return path;
    return std::string(real) + (std::string(real) == "/" ? "" : "/") + name;
}

} // namespace

std::string own_file_problem(const std::string &path)
{
    struct stat target;
    bool exists = stat(path.c_str(), &target) == 0;
    std::string where = resolved(path);
    for (const own_file &own : own_files) {
        struct stat info;
        // target is filled only when exists is true, so that test comes first.
        bool same = exists && stat(own.path, &info) == 0 && info.st_dev == target.st_dev && info.st_ino == target.st_ino;
        if (same || where == resolved(own.path))
            return path + " is " + own.what + " (" + own.path + "); the tool never writes its output there";
    }
    return "";
}
