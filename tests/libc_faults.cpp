// Interposes open and fopen (and open64 and fopen64, which 32-bit builds
// with 64-bit file offsets call), fwrite and fclose, and time (and
// __time64, which 32-bit builds with 64-bit time call). Neither <stdio.h>,
// <fcntl.h>, <time.h> nor a C++ header that pulls them in is included here:
// they rename these functions on such builds, and this file must define
// both names.
//
// It also replaces every form of operator new and delete, and interposes
// malloc, calloc, realloc and strdup. An executable's definitions take the
// place of the C library's and libstdc++'s for every shared object, so the
// library, the host layer and the C library itself (fopen's buffer) all
// allocate through here. The blocks come from the C library's own
// allocator (__libc_malloc and its kin), which never calls back into these.
// Under AddressSanitizer and valgrind that allocator belongs to the checker,
// which must see every block it is later asked to free: there malloc is
// left alone, and operator new takes its blocks from the checker's malloc.
#include "libc_faults.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "quillet/paths.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUILLET_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLET_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(QUILLET_ADDRESS_SANITIZER) || defined(QUILLET_UNDER_VALGRIND)
#define QUILLET_MALLOC_FAULTS 0
#else
#define QUILLET_MALLOC_FAULTS 1
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *block);
}
#endif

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
bool allocations_armed;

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
    if (path != nullptr && strcmp(path, stamp_path) == 0) {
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
    allocations_armed = false;
}

void libc_allocations_arm()
{
    allocations_armed = true;
}


void libc_allocations_disarm()
{
    allocations_armed = false;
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

// ---- allocations ----

namespace {

bool allocation_fails(libc_fault_point point)
{
    return allocations_armed && hit(point);
}

// The blocks handed out while armed and not yet freed: what the operation
// under test allocated and still holds. Few are live at a time, so a short
// array serves. Followed only where this file interposes free as well.
const size_t live_capacity = 4096;
void *live_blocks[live_capacity];
size_t live_count;
bool live_overflow;

void *remember(void *block)
{
    if (QUILLET_MALLOC_FAULTS && block != nullptr && allocations_armed) {
        if (live_count < live_capacity)
            live_blocks[live_count++] = block;
        else
            live_overflow = true;
    }
    return block;
}

[[maybe_unused]] void forget(void *block)
{
    if (block == nullptr)
        return;
    for (size_t i = live_count; i-- > 0;) {
        if (live_blocks[i] == block) {
            live_blocks[i] = live_blocks[--live_count];
            return;
        }
    }
}

// Blocks for operator new, from the allocator beneath malloc (so that a
// failing malloc never shows as a failing operator new too).
void *raw_block(size_t size, size_t alignment)
{
#if QUILLET_MALLOC_FAULTS
    return alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__ ? __libc_memalign(alignment, size) : __libc_malloc(size);
#else
    if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__)
        return malloc(size);
    void *block = nullptr;
    return posix_memalign(&block, alignment, size) == 0 ? block : nullptr;
#endif
}

// Every form of operator new comes here once (none calls another, so each
// counts as one call).
void *new_block(size_t size, size_t alignment, bool nothrow)
{
    if (allocation_fails(LIBC_OPERATOR_NEW)) {
        if (nothrow)
            return nullptr;
        throw std::bad_alloc();
    }
    for (;;) {
        void *block = raw_block(size == 0 ? 1 : size, alignment);
        if (block != nullptr)
            return remember(block);
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            if (nothrow)
                return nullptr;
            throw std::bad_alloc();
        }
        try {
            handler();
        } catch (...) {
            if (nothrow)
                return nullptr;
            throw;
        }
    }
}

size_t alignment_of(std::align_val_t alignment)
{
    return static_cast<size_t>(alignment);
}

} // namespace

void *operator new(size_t size)
{
    return new_block(size, 0, false);
}

void *operator new[](size_t size)
{
    return new_block(size, 0, false);
}

void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    return new_block(size, 0, true);
}

void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    return new_block(size, 0, true);
}

void *operator new(size_t size, std::align_val_t alignment)
{
    return new_block(size, alignment_of(alignment), false);
}

void *operator new[](size_t size, std::align_val_t alignment)
{
    return new_block(size, alignment_of(alignment), false);
}

void *operator new(size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept
{
    return new_block(size, alignment_of(alignment), true);
}

void *operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept
{
    return new_block(size, alignment_of(alignment), true);
}

// Every block of operator new goes back with free (both are the same
// allocator's), whatever the form of delete.
void operator delete(void *block) noexcept
{
    free(block);
}

void operator delete[](void *block) noexcept
{
    free(block);
}

void operator delete(void *block, const std::nothrow_t &) noexcept
{
    free(block);
}

void operator delete[](void *block, const std::nothrow_t &) noexcept
{
    free(block);
}

void operator delete(void *block, size_t) noexcept
{
    free(block);
}

void operator delete[](void *block, size_t) noexcept
{
    free(block);
}

void operator delete(void *block, std::align_val_t) noexcept
{
    free(block);
}

void operator delete[](void *block, std::align_val_t) noexcept
{
    free(block);
}

void operator delete(void *block, std::align_val_t, const std::nothrow_t &) noexcept
{
    free(block);
}

void operator delete[](void *block, std::align_val_t, const std::nothrow_t &) noexcept
{
    free(block);
}

void operator delete(void *block, size_t, std::align_val_t) noexcept
{
    free(block);
}

void operator delete[](void *block, size_t, std::align_val_t) noexcept
{
    free(block);
}

#if QUILLET_MALLOC_FAULTS

// Every block here is one of the C library's own (so is every block of
// operator new): free hands each back to it.

extern "C" void *malloc(size_t size) noexcept
{
    if (allocation_fails(LIBC_ALLOCATION)) {
        errno = ENOMEM;
        return nullptr;
    }
    return remember(__libc_malloc(size));
}

extern "C" void *calloc(size_t count, size_t size) noexcept
{
    if (allocation_fails(LIBC_ALLOCATION)) {
        errno = ENOMEM;
        return nullptr;
    }
    return remember(__libc_calloc(count, size));
}

// A realloc that fails leaves the block as it was.
extern "C" void *realloc(void *block, size_t size) noexcept
{
    if (allocation_fails(LIBC_ALLOCATION)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *moved = __libc_realloc(block, size);
    if (moved != nullptr || size == 0)
        forget(block);  // (a size of 0 frees it)
    return remember(moved);
}

extern "C" void free(void *block) noexcept
{
    forget(block);
    __libc_free(block);
}

// The C library's strdup calls malloc; this one takes its block directly,
// so that one strdup counts as one allocation.
extern "C" char *strdup(const char *text) noexcept
{
    if (allocation_fails(LIBC_ALLOCATION)) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t size = strlen(text) + 1;
    char *copy = static_cast<char *>(__libc_malloc(size));
    if (copy != nullptr)
        memcpy(copy, text, size);
    return static_cast<char *>(remember(copy));
}

#endif

void libc_blocks_forget_all()
{
    live_count = 0;
    live_overflow = false;
}

long libc_blocks_live()
{
#if QUILLET_MALLOC_FAULTS
    return live_overflow ? -1 : static_cast<long>(live_count);
#else
    return -1;
#endif
}

const char *libc_allocation_faults_unavailable(libc_fault_point point)
{
    if (point == LIBC_ALLOCATION) {
#if defined(QUILLET_ADDRESS_SANITIZER)
        return "malloc belongs to AddressSanitizer in this build, which must see every block it frees";
#elif defined(QUILLET_UNDER_VALGRIND)
        return "malloc belongs to valgrind in this build, which must see every block it frees";
#endif
    }
    // Called as other shared objects call it, through the dynamic linker:
    // a checker that took the allocator over shows here.
    const char *name = point == LIBC_ALLOCATION ? "malloc" : sizeof(size_t) == 8 ? "_Znwm" : "_Znwj";
    auto allocate = reinterpret_cast<void *(*)(size_t)>(dlsym(RTLD_DEFAULT, name));
    if (allocate == nullptr)
        return "the allocator cannot be found";
    const plan saved_plan = plans[point];
    const unsigned long saved_calls = calls[point];
    libc_fault_set(point, 0, 1);
    libc_allocations_arm();
    void *block = nullptr;
    bool failed;
    try {
        block = allocate(16);
        failed = block == nullptr;
    } catch (const std::bad_alloc &) {
        failed = true;
    }
    libc_allocations_disarm();
    plans[point] = saved_plan;
    calls[point] = saved_calls;
    if (point == LIBC_OPERATOR_NEW)
        ::operator delete(block);  // (whosever operator new it was)
    else
        free(block);
    if (failed)
        return nullptr;
#if defined(QUILLET_UNDER_VALGRIND)
    return "valgrind puts its own allocator in place of this executable's in this build";
#else
    return "the allocator is not this executable's (a checker replaced it)";
#endif
}
