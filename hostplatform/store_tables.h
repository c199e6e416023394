// What the three modules of the host store share about descriptor tables: how
// a member table ends and where a member lies within its record.
#ifndef HOSTPLATFORM_STORE_TABLES_H
#define HOSTPLATFORM_STORE_TABLES_H

#include <stddef.h>

#include "platform/config_store.h"

// The most members a record may have (the parser keeps a flag for each).
const size_t config_store_max_members = 64;

inline bool is_table_end(const config_desc_entry &entry)
{
    return entry.name == nullptr && entry.type == 0;
}

template <typename T>
T &member_at(void *record, const config_desc_entry &member)
{
    return *reinterpret_cast<T *>(static_cast<char *>(record) + member.offset);
}

#endif
