#include "record_view.h"

#include "cli.h"
#include "diagnose.h"
#include "quillet/quillet.h"
#include "quillet/stamp_read.h"

namespace {

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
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

bool same_version(const record_version &a, const record_version &b)
{
    return a.file_exists == b.file_exists && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           same_time(a.modified, b.modified) && same_time(a.changed, b.changed);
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
