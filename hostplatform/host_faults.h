/* Test seam of the host platform layer: counts the platform calls that the
 * library makes and lets a test make chosen calls fail. Only the layer's
 * test variant has it (built with QUILLET_HOST_FAULTS, linked by tests,
 * benchmarks, fuzz targets and the board's harness); in the shipped layer
 * every point is a constant "no fault" and none of the functions below
 * exists. The library itself knows nothing of it. */
#ifndef HOSTPLATFORM_HOST_FAULTS_H
#define HOSTPLATFORM_HOST_FAULTS_H

#include "hostplatform/store_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)  /* the test variant exports the seam */

enum host_fault_point {
    HOST_VARLOAD,         /* load runs, then returns value as its status */
    HOST_VARLOAD_BARE,    /* returns value without loading anything */
    HOST_VARSAVE,         /* save writes nothing and returns value */
    HOST_ALLOCSTRUCT,     /* returns null */
    HOST_STRINGLIST_COPY, /* returns null */
    HOST_GEN_CONSTRUCT,   /* the generator's steps throw std::runtime_error */
    HOST_GEN_ARRAY_OPEN,
    HOST_GEN_VALUE,
    HOST_GEN_ARRAY_CLOSE,
    HOST_GEN_RESULT,
    HOST_GEN_NO_RESULT,   /* get_result returns null */
    /* The store's system calls: each fails with value as its errno. */
    HOST_SYS_OPEN,        /* open of the file to load, or of the save's lock file or new temporary */
    HOST_SYS_FSTAT,       /* of the file to load, or of the save's lock file (open, or at its path) */
    HOST_SYS_READ,
    HOST_SYS_WRITE,       /* of the new temporary */
    HOST_SYS_FCHMOD,
    HOST_SYS_FSYNC,       /* of the new temporary */
    HOST_SYS_CLOSE,       /* of any file or directory the store opened */
    HOST_SYS_RENAME,
    HOST_SYS_UNLINK,      /* of a stale temporary, or of one that failed */
    HOST_SYS_DIR_OPEN,    /* of the file's directory, to save */
    HOST_SYS_DIR_LOCK,    /* the save's write lock on its lock file (each try) */
    HOST_SYS_DIR_SYNC,
    HOST_FAULT_POINTS
};

/* From now on, the call at point fails after `skip` calls that succeed, for
 * `times` calls (times < 0: every call after that). value is the status
 * that a failing load or save returns. */
void host_fault_set(enum host_fault_point point, int skip, int times, int value);

/* Calls observer at every call of a point, before the call is made (null:
 * none). Tests use it to see the order of the store's system calls, or to
 * hold a process at a chosen step. host_fault_reset leaves it in place. */
void host_fault_observe(void (*observer)(enum host_fault_point point));

/* Stops every fault and resets every counter. */
void host_fault_reset(void);

/* Calls made at point since the last reset (failed ones included). */
unsigned long host_calls(enum host_fault_point point);

/* Slab allocations not yet released. */
long host_slab_outstanding(void);

/* Records allocated by the store and not yet released. */
long host_records_outstanding(void);

#pragma GCC visibility pop

#ifdef __cplusplus
}

/* For the host platform's own files: counts a call at point and says whether
 * it is to fail; *value receives the fault's value. */
#ifdef QUILLET_HOST_FAULTS
bool host_fault_hit(host_fault_point point, int *value = nullptr);
void host_record_count(long change);
#else
inline bool host_fault_hit(host_fault_point, int * = nullptr) { return false; }
inline void host_record_count(long) {}
#endif
#endif

#endif
