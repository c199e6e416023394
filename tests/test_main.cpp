// Every test binary starts here. Before any test runs, the process moves
// into a mount namespace of its own with a fresh tmpfs on /var, so the
// library's fixed paths /var/flash/quillet.cfg and /var/quillet.change never
// reach the machine's real /var. Peers started by a test inherit it.
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/var", "tmpfs", 0, "size=512m,mode=0755") != 0 || mkdir("/var/flash", 0755) != 0) {
        perror("tests need a private /var (run as root, where mount namespaces are allowed)");
        return 2;
    }
    return RUN_ALL_TESTS();
}
