// Interposes open and fopen (and open64 and fopen64, which 32-bit builds
// with 64-bit file offsets call), fwrite and fclose, and time (and
// __time64, which 32-bit builds with 64-bit time call). Neither <stdio.h>,
// <fcntl.h>, <time.h> nor a C++ header that pulls them in is included here:
// they rename these functions on such builds, and this file must define
// both names.
#include "libc_faults.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <string.h>

extern "C" {
struct _IO_FILE;
typedef struct _IO_FILE FILE;
}

namespace {

struct plan {
    int skip;
    int times;
};

plan plans[LIBC_FAULT_POINTS];
unsigned long calls[LIBC_FAULT_POINTS];
char output_path[4096];
FILE *output_file;
bool clock_set;
long long clock_seconds;

bool hit(libc_fault_point point)
{
    calls[point]++;
    plan &p = plans[point];
    if (p.times == 0)
        return false;
    if (p.skip > 0) {
        p.skip--;
        return false;
    }
    if (p.times > 0)
        p.times--;
    return true;
}

template <typename F>
F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using fopen_fn = FILE *(*)(const char *, const char *);

FILE *open_file(const char *name, const char *path, const char *mode)
{
    static fopen_fn real_fopen = real<fopen_fn>("fopen");
    static fopen_fn real_fopen64 = real<fopen_fn>("fopen64");
    fopen_fn open = strcmp(name, "fopen") == 0 ? real_fopen : real_fopen64;
    bool output = path != nullptr && output_path[0] != '\0' && strcmp(output_path, path) == 0;
    if (output && hit(LIBC_OUTPUT_OPEN)) {
        errno = EACCES;
        return nullptr;
    }
    FILE *file = open(path, mode);
    if (output)
        output_file = file;
    return file;
}

using open_fn = int (*)(const char *, int, ...);

// The stamp file is opened with open(2): for reading, or for writing.
int open_descriptor(const char *name, const char *path, int flags, unsigned int mode)
{
    static open_fn real_open = real<open_fn>("open");
    static open_fn real_open64 = real<open_fn>("open64");
    const int access_mode = 3;  // O_ACCMODE
    if (path != nullptr && strcmp(path, "/var/quillet.change") == 0) {
        if (hit((flags & access_mode) == 0 ? LIBC_STAMP_OPEN_READ : LIBC_STAMP_OPEN_WRITE)) {
            errno = EACCES;
            return -1;
        }
    }
    return (strcmp(name, "open") == 0 ? real_open : real_open64)(path, flags, mode);
}

// The mode argument, present when the file may be created (O_CREAT or
// O_TMPFILE, whose bits are the same on x86 and ARM).
unsigned int mode_of(int flags, va_list arguments)
{
    const int creates = 0100 | 020000000;
    return (flags & creates) != 0 ? va_arg(arguments, unsigned int) : 0;
}

} // namespace

extern "C" int open(const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    unsigned int mode = mode_of(flags, arguments);
    va_end(arguments);
    return open_descriptor("open", path, flags, mode);
}

extern "C" int open64(const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    unsigned int mode = mode_of(flags, arguments);
    va_end(arguments);
    return open_descriptor("open64", path, flags, mode);
}

void libc_fault_watch_output(const char *path)
{
    strncpy(output_path, path, sizeof output_path - 1);
}

void libc_fault_set(libc_fault_point point, int skip, int times)
{
    plans[point] = plan{skip, times};
}

void libc_fault_reset()
{
    memset(plans, 0, sizeof plans);
    memset(calls, 0, sizeof calls);
    clock_set = false;
}

unsigned long libc_calls(libc_fault_point point)
{
    return calls[point];
}

void libc_clock_set(long long seconds)
{
    clock_seconds = seconds;
    clock_set = true;
}

extern "C" FILE *fopen(const char *path, const char *mode)
{
    return open_file("fopen", path, mode);
}

extern "C" FILE *fopen64(const char *path, const char *mode)
{
    return open_file("fopen64", path, mode);
}

extern "C" size_t fwrite(const void *data, size_t size, size_t count, FILE *file)
{
    static auto real_fwrite = real<size_t (*)(const void *, size_t, size_t, FILE *)>("fwrite");
    if (output_file != nullptr && file == output_file && hit(LIBC_OUTPUT_WRITE)) {
        errno = ENOSPC;
        return 0;
    }
    return real_fwrite(data, size, count, file);
}

extern "C" int fclose(FILE *file)
{
    static auto real_fclose = real<int (*)(FILE *)>("fclose");
    bool output = output_file != nullptr && file == output_file;
    if (output)
        output_file = nullptr;
    int result = real_fclose(file);
    if (output && hit(LIBC_OUTPUT_CLOSE)) {
        errno = ENOSPC;
        return -1;  // EOF
    }
    return result;
}

// time with the C library's own time_t: long, 32 bits on 32-bit ARM and 64
// on the host.
extern "C" long time(long *out)
{
    static auto real_time = real<long (*)(long *)>("time");
    if (!clock_set)
        return real_time(out);
    long now = static_cast<long>(clock_seconds);
    if (out != nullptr)
        *out = now;
    return now;
}

// time with a 64-bit time_t on 32-bit builds (absent on the host's C
// library, and then never called).
extern "C" long long __time64(long long *out)
{
    static auto real_time64 = real<long long (*)(long long *)>("__time64");
    if (!clock_set)
        return real_time64(out);
    if (out != nullptr)
        *out = clock_seconds;
    return clock_seconds;
}
