// Host implementation of the device's configuration store: its entry
// points, the checks of the descriptor tables it is given, and the records'
// memory. The text format lives in store_text.cpp, the files in
// store_file.cpp; a load goes entry point -> file (open, and its lines) ->
// text (parse), a save entry point -> text (measure) -> file (replace, the
// text formatted into it as it is written).
#include "platform/config_store.h"

#include <stdlib.h>

#include <new>

#include "hostplatform/host_faults.h"
#include "hostplatform/store_file.h"
#include "hostplatform/store_tables.h"
#include "hostplatform/store_text.h"
#include "platform/stringlist.h"

namespace {

size_t member_count(const config_desc_entry *table)
{
    size_t count = 0;
    for (const config_desc_entry *member = table[0].nested; !is_table_end(*member); member++)
        count++;
    return count;
}

// The store handles a record entry followed by the outer terminator, whose
// members (at most config_store_max_members) are 64-bit integers and string
// lists lying within the record.
bool table_supported(const config_desc_entry *table)
{
    const config_desc_entry &record = table[0];
    if (record.type != CONFIG_TYPE_RECORD || record.name == nullptr || record.nested == nullptr)
        return false;
    if (table[1].name != nullptr || table[1].type != CONFIG_TYPE_TABLE_END)
        return false;
    if (member_count(table) > config_store_max_members)
        return false;
    for (const config_desc_entry *member = record.nested; !is_table_end(*member); member++) {
        if (member->name == nullptr || member->offset + member->size > record.size)
            return false;
        if (member->type == CONFIG_TYPE_INT64 && member->size == sizeof(int64_t))
            continue;
        if (member->type == CONFIG_TYPE_STRINGLIST && member->size == sizeof(stringlist *))
            continue;
        return false;
    }
    return true;
}

void free_record(const config_desc_entry *table, void *record)
{
    if (record == nullptr)
        return;
    for (const config_desc_entry *member = table[0].nested; !is_table_end(*member); member++) {
        if (member->type == CONFIG_TYPE_STRINGLIST)
            stringlist_free(&member_at<stringlist *>(record, *member));
    }
    free(record);
    host_record_count(-1);
}

void *new_record(const config_desc_entry *table)
{
    void *record = calloc(1, table[0].size);
    if (record != nullptr)
        host_record_count(+1);
    return record;
}

// Loads path into a new record; on success *loaded holds it. The file is
// closed on every path, also when the reader or the parser throws
// std::bad_alloc.
int load_file(const config_desc_entry *table, const char *path, void *&loaded)
{
    store_fd fd;
    size_t size = 0;
    int status = open_for_load(path, fd, size);
    if (status != CONFIG_OK)
        return status;
    loaded = new_record(table);
    if (loaded == nullptr)
        return CONFIG_ERR_MEMORY;
    line_reader lines(fd.get(), size);
    return parse_record(table, lines, loaded);
}

} // namespace

void config_setbstyle(const config_bstyle *)
{
    // The host store has one text format; the style changes nothing.
}

int config_varload(const config_desc_entry *table, const char *path, void *record)
{
    int forced;
    if (host_fault_hit(HOST_VARLOAD_BARE, &forced))
        return forced;
    bool force = host_fault_hit(HOST_VARLOAD, &forced);

    void **slot = static_cast<void **>(record);
    int status = CONFIG_ERR_TABLE;
    if (table_supported(table)) {
        void *loaded = nullptr;
        try {
            status = load_file(table, path, loaded);
        } catch (const std::bad_alloc &) {
            status = CONFIG_ERR_MEMORY;
        }
        // The record in *slot goes only once the new one is built, and
        // stays as it was when the load fails.
        if (status > CONFIG_OK_DEFAULTED) {
            free_record(table, loaded);
        } else {
            free_record(table, *slot);
            *slot = loaded;
        }
    }
    return force ? forced : status;
}

int config_varsave(const config_desc_entry *table, const char *path, void *record)
{
    int forced;
    if (host_fault_hit(HOST_VARSAVE, &forced))
        return forced;
    void *current = *static_cast<void **>(record);
    if (!table_supported(table) || current == nullptr)
        return CONFIG_ERR_TABLE;
    try {
        record_text text(table, current);
        return replace_file(path, text);
    } catch (const std::bad_alloc &) {
        return CONFIG_ERR_MEMORY;
    }
}

void config_varfree(const config_desc_entry *table, void *record)
{
    void **slot = static_cast<void **>(record);
    free_record(table, *slot);
    *slot = nullptr;
}

void *config_allocstruct(const config_desc_entry *table)
{
    if (host_fault_hit(HOST_ALLOCSTRUCT) || !table_supported(table))
        return nullptr;
    return new_record(table);
}

int config_freestruct(const config_desc_entry *table, void *record)
{
    free_record(table, record);
    return 0;
}
