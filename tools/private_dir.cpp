#include "private_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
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
    unique_fd listing(dup(fd));
    DIR *entries = listing ? fdopendir(listing.get()) : nullptr;
    if (entries == nullptr)
        return;
    listing.release();  // the listing's now, closed by closedir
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
    unique_fd fd(openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && errno == EACCES && fchmodat(dir, name, 0700, 0) == 0)  // a sender's chmod 0
        fd = unique_fd(openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return false;
    fchmod(fd.get(), 0700);  // its entries can be removed
    remove_contents(fd.get(), device, depth);
    fd.close();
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
        unique_fd fd(open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat held, named;
        // Between mkdtemp and the flock another report may have taken it for
        // a leftover and removed it: then it is made again.
        if (fd && flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && fstat(fd.get(), &held) == 0 &&
            lstat(pattern.c_str(), &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            path_ = pattern;
            fd_ = std::move(fd);
            return true;
        }
    }
    message = "cannot hold a private temporary directory in " + temporary_root();
    return false;
}

void private_dir::remove()
{
    if (!fd_)
        return;
    struct stat info;
    if (fstat(fd_.get(), &info) == 0) {
        fchmod(fd_.get(), 0700);
        remove_contents(fd_.get(), info.st_dev, 0);
    }
    rmdir(path_.c_str());
    fd_.close();
}

void remove_leftover_dirs()
{
    std::string root = temporary_root();
    unique_fd root_fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd)
        return;
    unique_fd listing(dup(root_fd.get()));
    DIR *entries = listing ? fdopendir(listing.get()) : nullptr;
    if (entries != nullptr)
        listing.release();  // the listing's now, closed by closedir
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
    for (const std::string &name : names) {
        struct stat info;
        if (fstatat(root_fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != geteuid())
            continue;
        unique_fd fd(openat(root_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd && flock(fd.get(), LOCK_EX | LOCK_NB) == 0)  // its report is gone
            remove_entry(root_fd.get(), name.c_str(), info.st_dev, 0);
    }
}
