#include "record_view.h"

#include "cli.h"
#include "diagnose.h"
#include "own_files.h"
#include "platform/config_store.h"
#include "quillet/quillet.h"
#include "quillet/stamp_read.h"

namespace {

// The style the library loads its record with (quillet.cpp).
const config_bstyle record_style = {{3, 0, 0}};

note_texts texts_of(const stringlist *list)
{
    note_texts texts;
    for (const stringlist *node = list; node != nullptr; node = node->next)
        texts.push_back(node->text ? std::optional<std::string>(node->text) : std::nullopt);
    return texts;
}

} // namespace

record_version current_version()
{
    record_version version;
    // The stamp as the library reads it (stamp_read.h): it compares the
    // same characters.
    char stamp[stamp_size] = {};
    version.stamp_exists = read_stamp(stamp);
    version.stamp = stamp;
    struct stat info;
    if (stat(config_path, &info) == 0) {
        version.file_exists = true;
        version.device = info.st_dev;
        version.inode = info.st_ino;
        version.size = info.st_size;
        version.modified = info.st_mtim;
        version.changed = info.st_ctim;
    }
    return version;
}

file_record read_file_record()
{
    file_record result;
    quillet *record = nullptr;
    config_setbstyle(&record_style);
    int status = config_varload(QUILLETCFG_struct, config_path, &record);
    if ((status & 0xffff) <= 1 && record != nullptr) {
        result.what = file_record::loaded;
        result.reported = record->reported;
        result.notes = texts_of(record->notes);
    } else if (nothing_stored_yet()) {
        result.what = file_record::unstored;
    }
    config_varfree(QUILLETCFG_struct, &record);
    return result;
}

bool library_holds(const file_record &record)
{
    const quillet *cached = QUILLETCFG_config;
    return record.what == file_record::loaded && cached != nullptr && cached->reported == record.reported &&
           texts_of(cached->notes) == record.notes;
}

record_state current_state()
{
    Quillet_ReportNeeded();  // loads the record, or leaves none
    const quillet *record = QUILLETCFG_config;
    if (record == nullptr)
        return {nothing_stored() ? record_state::unstored : record_state::unloadable, 0, 0};
    size_t notes = 0;
    for (const stringlist *node = record->notes; node != nullptr; node = node->next)
        notes++;
    if (record->reported == 0)
        return {notes > 0 ? record_state::pending : record_state::nothing, notes, 0};
    if (record->reported == 1)
        return {record_state::dropped, 0, 1};
    return {record_state::reported, 0, record->reported};
}
