#include "private_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

const char prefix[] = "quillet-report-";
const size_t random_part = 6;  // mkdtemp's XXXXXX
const int deepest = 128;       // directory levels a removal goes down

std::string temporary_root()
{
    const char *tmp = getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

bool remove_entry(int dir, const char *name, dev_t device, int depth);

// Removes everything in the directory open at fd (on device: a file
// system mounted inside is never entered).
void remove_contents(int fd, dev_t device, int depth)
{
    int listing = dup(fd);
    DIR *entries = listing < 0 ? nullptr : fdopendir(listing);
    if (entries == nullptr) {
        if (listing >= 0)
            close(listing);
        return;
    }
    std::vector<std::string> names;
    while (const dirent *entry = readdir(entries)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    }
    closedir(entries);
    for (const std::string &name : names)
        remove_entry(fd, name.c_str(), device, depth + 1);
}

// Removes name in dir: a file or link as it is (a link is never followed),
// a directory with all it holds.
bool remove_entry(int dir, const char *name, dev_t device, int depth)
{
    if (unlinkat(dir, name, 0) == 0 || errno == ENOENT)
        return true;
    struct stat info;
    if (depth > deepest || fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_dev != device)
        return false;
    int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES && fchmodat(dir, name, 0700, 0) == 0)  // a sender's chmod 0
        fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    fchmod(fd, 0700);  // its entries can be removed
    remove_contents(fd, device, depth);
    close(fd);
    return unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

bool is_pattern(const char *name)
{
    size_t length = strlen(name);
    if (length != strlen(prefix) + random_part || strncmp(name, prefix, strlen(prefix)) != 0)
        return false;
    for (const char *c = name + strlen(prefix); *c; c++) {
        if (!(('a' <= *c && *c <= 'z') || ('A' <= *c && *c <= 'Z') || ('0' <= *c && *c <= '9')))
            return false;
    }
    return true;
}

} // namespace

bool private_dir::make(std::string &message)
{
    for (int attempt = 0; attempt < 10; attempt++) {
        std::string pattern = temporary_root() + "/" + prefix + std::string(random_part, 'X');
        if (mkdtemp(&pattern[0]) == nullptr) {
            message = "cannot create a private temporary directory in " + temporary_root() + ": " + strerror(errno);
            return false;
        }
        int fd = open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat held, named;
        // Between mkdtemp and the flock another report may have taken it for
        // a leftover and removed it: then it is made again.
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 &&
            lstat(pattern.c_str(), &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            path_ = pattern;
            fd_ = fd;
            return true;
        }
        if (fd >= 0)
            close(fd);
    }
    message = "cannot hold a private temporary directory in " + temporary_root();
    return false;
}

void private_dir::remove()
{
    if (fd_ < 0)
        return;
    struct stat info;
    if (fstat(fd_, &info) == 0) {
        fchmod(fd_, 0700);
        remove_contents(fd_, info.st_dev, 0);
    }
    rmdir(path_.c_str());
    close(fd_);
    fd_ = -1;
}

void remove_leftover_dirs()
{
    std::string root = temporary_root();
    int root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0)
        return;
    int listing = dup(root_fd);
    DIR *entries = listing < 0 ? nullptr : fdopendir(listing);
    std::vector<std::string> names;
    while (entries != nullptr) {
        const dirent *entry = readdir(entries);
        if (entry == nullptr)
            break;
        if (is_pattern(entry->d_name))
            names.push_back(entry->d_name);
    }
    if (entries != nullptr)
        closedir(entries);
    else if (listing >= 0)
        close(listing);
    for (const std::string &name : names) {
        struct stat info;
        if (fstatat(root_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != geteuid())
            continue;
        int fd = openat(root_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)  // its report is gone
            remove_entry(root_fd, name.c_str(), info.st_dev, 0);
        close(fd);
    }
    close(root_fd);
}
