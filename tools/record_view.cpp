/*
 * Reads the record along two separate paths and turns the result into words or JSON.
 * read_file_record loads a fresh copy from the configuration file through the store, while
 * library_notes, library_holds and current_state look at the library's cached QUILLETCFG_config.
 * Where note texts are kept or compared, texts_of copies them first, so the result outlives a
 * record that is freed or reloaded. state_words and state_json only format a record_state they are
 * given and load nothing.
 */
#include "record_view.h"

#include <errno.h>
#include <stdio.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include "quillet/paths.h"
#include "platform/config_store.h"
#include "quillet/quillet.h"
#include "quillet/record_store.h"
#include "quillet/stamp.h"

namespace {

// A node without text keeps its place as nullopt, so positions match the list and a missing text
// stays distinct from an empty one.
note_texts texts_of(const stringlist *list)
{
    note_texts texts;
    for (const stringlist *node = list; node != nullptr; node = node->next)
        texts.push_back(node->text ? std::optional<std::string>(node->text) : std::nullopt);
    return texts;
}

// The local broken-down time of seconds; false when it has none.
bool local_parts(int64_t seconds, struct tm &parts)
{
    time_t when = static_cast<time_t>(seconds);
    // The cast back catches a time_t too narrow for the value, which would otherwise be shown as
    // another date.
    return static_cast<int64_t>(when) == seconds && localtime_r(&when, &parts) != nullptr;
}

} // namespace

std::vector<stringlist> list_of(const note_texts &notes)
{
    // The vector gets its full size first: growing it later could move the nodes and leave the
    // next pointers dangling.
    std::vector<stringlist> nodes(notes.size());
    for (size_t i = 0; i < notes.size(); i++) {
        nodes[i].text = notes[i] ? const_cast<char *>(notes[i]->c_str()) : nullptr;
        nodes[i].next = i + 1 < notes.size() ? &nodes[i + 1] : nullptr;
    }
    return nodes;
}

bool nothing_stored()
{
    struct stat info;
    // ENOENT alone would also come from a missing directory, so flash_dir is checked too. With
    // lstat, a dangling link at config_path counts as a file that is there.
    return lstat(config_path, &info) != 0 && errno == ENOENT && stat(flash_dir, &info) == 0 &&
           S_ISDIR(info.st_mode);
}

std::string local_time(int64_t seconds)
{
    struct tm parts;
    char text[64];
    if (!local_parts(seconds, parts) || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &parts) == 0)
        return std::to_string(seconds);
    return text;
}

// seconds as an RFC 3339 date and time with the local offset
// ("2026-12-22T18:40:49+01:00"); null outside the years 0 to 9999, which
// the format cannot write.
namespace {

nlohmann::json rfc3339_time(int64_t seconds)
{
    struct tm parts;
    // tm_year counts from 1900, so the bounds -1900 and 8099 are the years 0 and 9999.
    if (!local_parts(seconds, parts) || parts.tm_year < -1900 || parts.tm_year > 9999 - 1900)
        return nullptr;
    long offset = parts.tm_gmtoff / 60;  // minutes east of UTC
    char sign = offset < 0 ? '-' : '+';
    // The sign comes off before the division: -5400 seconds is -90 minutes and prints as -01:30,
    // where dividing -90 itself would give negative hours and minutes.
    offset = offset < 0 ? -offset : offset;
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", parts.tm_year + 1900, parts.tm_mon + 1,
             parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, sign, offset / 60, offset % 60);
    return std::string(text);
}

nlohmann::json state_object(const record_state &state)
{
    switch (state.what) {
    case record_state::pending:
        return {{"state", "pending"}, {"notes", state.notes}};
    case record_state::dropped:
        return {{"state", "dropped"}};
    case record_state::reported:
        return {{"state", "reported"}, {"reported", state.when}, {"reported_at", rfc3339_time(state.when)}};
    // unstored ends up here and reads as "nothing", although state_words tells the two apart.
    default:
        return {{"state", "nothing"}};
    }
}

} // namespace

std::string state_words(const record_state &state)
{
    switch (state.what) {
    case record_state::pending:
        return "pending: " + std::to_string(state.notes) + (state.notes == 1 ? " note" : " notes") + " to report";
    case record_state::unstored:
        return "nothing stored";
    case record_state::dropped:
        return "dropped: the last notes were discarded without a report";
    case record_state::reported:
        return "reported at " + local_time(state.when);
    default:
        return "nothing to report";
    }
}

// status --json: one object, always with "state", its members in the
// order of their names (see quillet(1)).
//   {"notes":N,"state":"pending"}
//   {"state":"nothing"}                       no notes to report (also nothing stored yet)
//   {"state":"dropped"}
//   {"reported":SECONDS,"reported_at":"RFC 3339","state":"reported"}
//   {"error":MESSAGE,"state":"unknown"}       the record could not be loaded
std::string state_json(const record_state &state)
{
    return state_object(state).dump();
}

std::string unknown_state_json(const std::string &message)
{
    return nlohmann::json{{"state", "unknown"}, {"error", message}}.dump();
}

record_version current_version()
{
    record_version version;
    // The stamp as the library reads it (stamp.h): it compares the
    // same characters.
    char stamp[stamp_size] = {};
    version.stamp_exists = read_change_stamp(stamp);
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
    config_setbstyle(&quillet_record_style);
    int status = config_varload(QUILLETCFG_struct, config_path, &record);
    // A load that succeeds but yields no record does not count as loaded: with a file in place,
    // the result keeps its default, unloadable.
    if (!store_failed(status) && record != nullptr) {
        result.what = file_record::loaded;
        result.reported = record->reported;
        result.notes = texts_of(record->notes);
    } else if (nothing_stored()) {
        result.what = file_record::unstored;
    }
    config_varfree(QUILLETCFG_struct, &record);
    return result;
}

note_texts library_notes()
{
    const quillet *cached = QUILLETCFG_config;
    return cached != nullptr ? texts_of(cached->notes) : note_texts();
}

bool library_holds(const file_record &record)
{
    const quillet *cached = QUILLETCFG_config;
    // The notes must agree in number, order and text; a missing text matches only a missing text.
    return record.what == file_record::loaded && cached != nullptr && cached->reported == record.reported &&
           texts_of(cached->notes) == record.notes;
}

record_state current_state()
{
    Quillet_ReportNeeded();  // loads the record, or leaves none
    // Fetched after the call above, which may replace the cached record; a pointer taken earlier
    // could be stale.
    const quillet *record = QUILLETCFG_config;
    if (record == nullptr)
        return {nothing_stored() ? record_state::unstored : record_state::unloadable, 0, 0};
    size_t notes = 0;
    for (const stringlist *node = record->notes; node != nullptr; node = node->next)
        notes++;
    // reported carries three meanings: 0 is not reported yet, 1 is dropped, any other value is the
    // time. Two notes with reported 0 give pending with a count of 2; with reported 1 they give
    // dropped with a count of 0.
    if (record->reported == 0)
        return {notes > 0 ? record_state::pending : record_state::nothing, notes, 0};
    if (record->reported == 1)
        return {record_state::dropped, 0, 1};
    return {record_state::reported, 0, record->reported};
}
