/* Measures the window that "quillet report" leaves between its last check
 * (the stat of the configuration file) and the rename that puts its marking
 * in place: loaded into the tool with LD_PRELOAD, it takes the time after
 * each stat of the file and after the rename, and prints the difference.
 * A save of another process whose rename lands in this window goes unseen.
 * The record's path is written out (C): its home is quillet/paths.h. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

static struct timespec checked;

static double microseconds_since(const struct timespec *then)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - then->tv_sec) * 1e6 + (double)(now.tv_nsec - then->tv_nsec) / 1e3;
}

int stat(const char *path, struct stat *info)
{
    int (*real)(const char *, struct stat *) = (int (*)(const char *, struct stat *))dlsym(RTLD_NEXT, "stat");
    int result = real(path, info);
    if (strcmp(path, "/var/flash/quillet.cfg") == 0)
        clock_gettime(CLOCK_MONOTONIC, &checked);
    return result;
}

int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    int (*real)(int, const char *, int, const char *) =
        (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
    int result = real(from_dir, from, to_dir, to);
    if (checked.tv_sec != 0 && strstr(to, "quillet.cfg") != NULL)
        fprintf(stderr, "report window: %.1f us\n", microseconds_since(&checked));
    return result;
}

int rename(const char *from, const char *to)
{
    return renameat(-100 /* AT_FDCWD */, from, -100, to);
}
