/* Preloaded into the tool by tool_export_target_test.cpp: right before the
 * library opens the export's file (its one fopen), the FIFO at
 * QUILLET_TEST_SWAP_FROM is renamed to QUILLET_TEST_SWAP_TO, so the path
 * the tool checked names a FIFO by the time the file is opened; and with
 * QUILLET_TEST_RAISE set, that signal (a number) is raised, so it comes
 * during the export. */
#define _GNU_SOURCE
/* Both names are defined here, whatever the build's offset size (which
 * would rename fopen to fopen64). */
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

static void swap(void)
{
    const char *from = getenv("QUILLET_TEST_SWAP_FROM");
    const char *to = getenv("QUILLET_TEST_SWAP_TO");
    const char *sig = getenv("QUILLET_TEST_RAISE");
    if (from != NULL && to != NULL)
        rename(from, to);
    if (sig != NULL)
        raise(atoi(sig));
}

FILE *fopen(const char *path, const char *mode)
{
    FILE *(*real)(const char *, const char *);
    void *found = dlsym(RTLD_NEXT, "fopen");
    swap();
    *(void **)&real = found;
    return real(path, mode);
}

FILE *fopen64(const char *path, const char *mode)
{
    FILE *(*real)(const char *, const char *);
    void *found = dlsym(RTLD_NEXT, "fopen64");
    swap();
    *(void **)&real = found;
    return real(path, mode);
}
