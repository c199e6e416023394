// A private /var for the tests and the benchmarks: the library's fixed paths
// (quillet/paths.h) must never reach the machine's real /var.
#ifndef TESTS_PRIVATE_VAR_H
#define TESTS_PRIVATE_VAR_H

// Moves this process into a mount namespace of its own with a fresh tmpfs
// of tmpfs_size (a mount option such as "512m") on /var, holding an empty
// /var/flash. Processes it starts afterwards inherit it. On failure it says
// why on standard error, naming who needs it, and returns false. Needs root
// (or a user namespace that allows mounts).
bool enter_private_var(const char *who, const char *tmpfs_size);

#endif
