/* The device's configuration store: reads and writes configuration files
 * according to descriptor tables, and allocates and frees the records that
 * the tables describe. */
#ifndef PLATFORM_CONFIG_STORE_H
#define PLATFORM_CONFIG_STORE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The platform's functions are exported by its shared library, whatever
 * visibility the code that includes this header is built with. */
#pragma GCC visibility push(default)

/* Type codes of descriptor entries. */
enum {
    CONFIG_TYPE_RECORD = 2,      /* a record; nested points to its member table */
    CONFIG_TYPE_INT64 = 6,       /* a signed 64-bit integer member */
    CONFIG_TYPE_TABLE_END = 10,  /* ends a table of record entries */
    CONFIG_TYPE_STRINGLIST = 24, /* a struct stringlist * member */
};

/* Word 7 of a member entry. */
enum { CONFIG_MEMBER_STORED = 2 };

/* One descriptor entry: sixteen 32-bit words on a 32-bit target (the two
 * pointers widen with the platform's pointers). A member table ends with an
 * all-zero entry. */
struct config_desc_entry {
    const char *name;                        /* word 0: name, or null */
    uint32_t type;                           /* word 1: type code */
    const struct config_desc_entry *nested;  /* word 2: member table, or null */
    uint32_t reserved3;                      /* word 3 */
    uint32_t offset;                         /* word 4: offset within the record */
    uint32_t reserved5;                      /* word 5 */
    uint32_t size;                           /* word 6: size in bytes */
    uint32_t flags;                          /* word 7 */
    uint32_t reserved[8];                    /* words 8 to 15 */
};

/* Formatting style handed to the store before a load or save. */
struct config_bstyle {
    uint32_t words[3];
};

/* Statuses of config_varload and config_varsave. Only the low 16 bits
 * count, taken unsigned: 0 and 1 are success, anything greater is failure.
 * What tells 0 from 1, and one failure from another, is the store's own. */
enum {
    CONFIG_OK = 0,
    CONFIG_OK_LAST = 1, /* the greatest status that is success */
};

/* Sets the style of the next load or save. */
void config_setbstyle(const struct config_bstyle *style);

/* Reads the file at path and stores a newly allocated record in *record
 * (record is the address of a record pointer). A record already in *record is
 * released first on success; on failure *record is left as it was. */
int config_varload(const struct config_desc_entry *table, const char *path, void *record);

/* Writes the record *record to path atomically, so that a later
 * config_varload (in any process) yields equal members: a reader sees the
 * old file or the new one whole, never a part. 0 and 1 mean that the record
 * is saved; above 1, the save failed. */
int config_varsave(const struct config_desc_entry *table, const char *path, void *record);

/* Releases *record with the lists that it holds and sets *record to null.
 * A null *record is accepted. */
void config_varfree(const struct config_desc_entry *table, void *record);

/* Returns a new record of the size in the table's record entry, or null. */
void *config_allocstruct(const struct config_desc_entry *table);

/* Releases a record and the lists that it holds. What it returns is the
 * store's own: the library passes it on and never reads it. */
int config_freestruct(const struct config_desc_entry *table, void *record);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
