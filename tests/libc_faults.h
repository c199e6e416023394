// Faults in the C library calls that quillet makes itself: the test
// executable that links libc_faults.cpp interposes open for the stamp file,
// and fopen, fwrite and fclose for one output file. Other files pass
// untouched. It also interposes time, so that a test can set the clock, and
// the allocators: every form of operator new, and malloc, calloc, realloc
// and strdup, for the library, the host layer and the C library alike.
#ifndef TESTS_LIBC_FAULTS_H
#define TESTS_LIBC_FAULTS_H

enum libc_fault_point {
    LIBC_STAMP_OPEN_READ,   // open of the stamp file for reading fails
    LIBC_STAMP_OPEN_WRITE,  // open of the stamp file for writing fails
    LIBC_OUTPUT_OPEN,       // fopen of the output file fails
    LIBC_OUTPUT_WRITE,      // fwrite to the output file writes nothing (ENOSPC)
    LIBC_OUTPUT_CLOSE,      // fclose of the output file reports ENOSPC
    LIBC_OPERATOR_NEW,      // operator new, any form: throws std::bad_alloc (nothrow forms: null)
    LIBC_ALLOCATION,        // malloc, calloc, realloc or strdup gives null (ENOMEM)
    LIBC_FAULT_POINTS
};

// The output file that the LIBC_OUTPUT_* points watch.
void libc_fault_watch_output(const char *path);

// As host_fault_set: after `skip` calls that succeed, `times` calls fail.
void libc_fault_set(libc_fault_point point, int skip, int times);
void libc_fault_reset();  // also gives time back the real clock
unsigned long libc_calls(libc_fault_point point);

// The allocation points count (and fail) only between these two calls, so
// that they see the allocations of the operation under test and no others.
void libc_allocations_arm();
void libc_allocations_disarm();

// The blocks of malloc and its kin and of operator new that were handed out
// while armed and are not yet freed; -1 where they cannot be followed (a
// sanitizer or valgrind owns malloc). libc_blocks_forget_all stops
// following those handed out so far.
long libc_blocks_live();
void libc_blocks_forget_all();

// Null when faults at an allocation point reach the library, the host layer
// and the C library; otherwise why they cannot (a sanitizer or valgrind
// owns that allocator in this build).
const char *libc_allocation_faults_unavailable(libc_fault_point point);

// From now on time() reads seconds, for this process and the library, until
// libc_fault_reset.
void libc_clock_set(long long seconds);

#endif
