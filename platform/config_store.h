/* The device's configuration store: reads and writes configuration files
 * according to descriptor tables, and allocates and frees the records that
 * the tables describe. */
#ifndef PLATFORM_CONFIG_STORE_H
#define PLATFORM_CONFIG_STORE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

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

/* Statuses of config_varload and config_varsave; only the low 16 bits count.
 * 0 and 1 are success, anything greater is failure. */
enum {
    CONFIG_OK = 0,            /* every member was read (or written) */
    CONFIG_OK_DEFAULTED = 1,  /* loaded, but members missing from the file were left zero */
    CONFIG_OK_UNSYNCED = 1,   /* (save) the new file is in place, but it may not yet survive a power cut */
    CONFIG_ERR_OPEN = 2,      /* the file could not be opened (missing, not a file) */
    CONFIG_ERR_FORMAT = 3,    /* the file is empty, truncated or malformed */
    CONFIG_ERR_MEMORY = 4,    /* memory ran out */
    CONFIG_ERR_TOO_LARGE = 5, /* the file is larger than the store reads (save: would be; nothing written) */
    CONFIG_ERR_TABLE = 6,     /* the descriptor table is not one the store handles */
    CONFIG_ERR_WRITE = 7,     /* the new file could not be written; the old one is kept */
};

/* Sets the style of the next load or save. */
void config_setbstyle(const struct config_bstyle *style);

/* Reads the file at path and stores a newly allocated record in *record
 * (record is the address of a record pointer). A record already in *record is
 * released first on success; on failure *record is left as it was. */
int config_varload(const struct config_desc_entry *table, const char *path, void *record);

/* Writes the record *record to path atomically: a reader sees the old file or
 * the new one whole, never a part. A status of 0 or 1 means that the new
 * file is in place; above 1, the old file is kept as it was. */
int config_varsave(const struct config_desc_entry *table, const char *path, void *record);

/* Releases *record with the lists that it holds and sets *record to null.
 * A null *record is accepted. */
void config_varfree(const struct config_desc_entry *table, void *record);

/* Returns a new record of the size in the table's record entry, or null. */
void *config_allocstruct(const struct config_desc_entry *table);

/* Releases a record and the lists that it holds; returns 0. */
int config_freestruct(const struct config_desc_entry *table, void *record);

#ifdef __cplusplus
}
#endif

#endif
