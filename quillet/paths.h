// Where quillet's files are: the one home of their paths, for the library,
// the tool, the tests, the benchmarks and the board harness (the shell
// scripts of board/ and tests/ write them out). Not installed.
#ifndef QUILLET_PATHS_H
#define QUILLET_PATHS_H

// The flash directory, which holds the record and the store's files.
constexpr char flash_dir[] = "/var/flash";
// The record, written and read by the configuration store.
constexpr char config_path[] = "/var/flash/quillet.cfg";
// The host store's savers' lock; the store derives it from the record's path.
constexpr char config_lock_path[] = "/var/flash/quillet.cfg.lock";
// The host store's temporary during a save, derived from the record's path too.
constexpr char config_temporary_path[] = "/var/flash/quillet.cfg.tmp";
// The directory of the change stamp and the tool's reporter lock.
constexpr char stamp_dir[] = "/var";
// The change stamp, written after every save.
constexpr char stamp_path[] = "/var/quillet.change";
// The tool's reporter lock: one report (or add) at a time.
constexpr char reporter_lock_path[] = "/var/quillet.report.lock";

// The name of path's file in its directory: what follows the last slash.
constexpr const char *file_name_of(const char *path)
{
    const char *name = path;
    for (const char *at = path; *at != '\0'; at++) {
        if (*at == '/')
            name = at + 1;
    }
    return name;
}

#endif
