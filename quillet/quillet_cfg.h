/* The one persistent record of quillet, its descriptor tables and the entry
 * points that allocate and free a record through the configuration store. */
#ifndef QUILLET_QUILLET_CFG_H
#define QUILLET_QUILLET_CFG_H

#include <stdint.h>

/* Found beside this header where it is installed (quillet/platform/), and
 * through the include path in the build, where a device build may take them
 * from the device's SDK. */
#include "platform/config_store.h"
#include "platform/stringlist.h"

#ifdef __cplusplus
#define QUILLET_ALIGN8 alignas(8)
#else
#define QUILLET_ALIGN8 _Alignas(8)
#endif

#if defined(QUILLET_BUILDING)
#define QUILLET_EXPORT __attribute__((visibility("default")))
#else
#define QUILLET_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The record. Aligned for its 64-bit member, so that every 32-bit target lays
 * it out alike: reported at 0, notes at 8, 16 bytes in all. */
struct quillet {
    /* 0: no report made for the current notes; 1: the notes were dropped
     * without a report; otherwise the time of the report (Unix seconds). */
    QUILLET_ALIGN8 int64_t reported;
    /* The notes, each a complete JSON text, in the caller's order; null when
     * there are none. Owned by the record. */
    struct stringlist *notes;
};

/* The descriptor table of the record: its record entry and a terminator. */
QUILLET_EXPORT extern const struct config_desc_entry QUILLETCFG_struct[2];

/* The address of QUILLETCFG_struct[0]. */
QUILLET_EXPORT extern const struct config_desc_entry *QUILLETCFG_quillet_struct;

/* This process's cached record, or null until the first successful load or
 * Quillet_SetNotes. Owned by the library. */
QUILLET_EXPORT extern struct quillet *QUILLETCFG_config;

/* Returns a new record from config_allocstruct, or null. */
QUILLET_EXPORT struct quillet *QUILLETCFG_quillet_alloc(void);

/* Releases a record and its notes through config_freestruct; returns its
 * result (0 with the host store). */
QUILLET_EXPORT int QUILLETCFG_quillet_free(struct quillet *record);

#ifdef __cplusplus
}
#endif

#endif
