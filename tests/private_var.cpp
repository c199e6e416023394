/*
 * One short-circuit chain gives the process its own mounts, then covers /var; the first failure
 * skips the rest, and steps already done stay.
 */
#include "private_var.h"

#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>

bool enter_private_var(const char *who, const char *tmpfs_size)
{
    // For "512m" this gives "size=512m,mode=0755".
    const std::string options = std::string("size=") + tmpfs_size + ",mode=0755";
    // Mounts made here must not propagate back to the machine's namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/var", "tmpfs", 0, options.c_str()) != 0 || mkdir("/var/flash", 0755) != 0) {
        // No newline here: perror(nullptr) finishes the line with the errno text.
        fprintf(stderr, "%s need a private /var (run as root, where mount namespaces are allowed): ", who);
        perror(nullptr);
        return false;
    }
    return true;
}
