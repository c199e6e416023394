// The tool's questions to the store (host_store.h): through the host
// layer's header for the tool where the store is ours, else a stand-in that knows nothing.
#include "host_store.h"

#ifdef QUILLET_HOST_STORE

#include <time.h>

#include <algorithm>

#include "platform/stringlist.h"
#include "quillet/host_tool.h"
#include "quillet/quillet_cfg.h"

namespace host_store {

bool known()
{
    return true;
}

unsigned long long max_bytes()
{
    return quillet_host_store_max_bytes();
}

long save_lock_wait_ms()
{
    return quillet_host_save_lock_wait_ms();
}

size_t file_size(const note_texts &notes, int64_t reported)
{
    // The record as the library would save it.
    std::vector<stringlist> nodes = list_of(notes);
    quillet record = {};
    record.reported = reported;
    record.notes = nodes.empty() ? nullptr : &nodes[0];
    return quillet_host_file_size(QUILLETCFG_struct, &record);
}

size_t marking_file_size(const file_record &exported, bool reported)
{
    file_record now = read_file_record();
    const size_t sent = exported.notes.size();
    if (now.pending() && now.notes.size() > sent && std::equal(exported.notes.begin(), exported.notes.end(), now.notes.begin()))
        return file_size(note_texts(now.notes.begin() + static_cast<long>(sent), now.notes.end()));
    // (The time of the marking: the library's clock, read here again.)
    return file_size({}, reported ? static_cast<int64_t>(time(nullptr)) : 1);
}

std::string format_problem(const char *path)
{
    size_t line = 0;
    char reason[512];
    if (quillet_host_file_problem(QUILLETCFG_struct, path, &line, reason, sizeof reason) != CONFIG_ERR_FORMAT)
        return "";
    if (line == 0)
        return reason;  // "empty"
    return "malformed at line " + std::to_string(line) + ": " + reason;
}

std::optional<failed_step> last_failed_step()
{
    const char *call = nullptr;
    const char *step = nullptr;
    int error = 0;
    int kept = quillet_host_failed_step(&call, &step, &error);
    if (kept == 0)
        return std::nullopt;
    return failed_step{call, step, error, kept == 2};
}

} // namespace host_store

#else

namespace host_store {

bool known()
{
    return false;
}

unsigned long long max_bytes()
{
    return 0;
}

long save_lock_wait_ms()
{
    return 0;
}

size_t file_size(const note_texts &, int64_t)
{
    return 0;
}

size_t marking_file_size(const file_record &, bool)
{
    return 0;
}

std::string format_problem(const char *)
{
    return "";
}

std::optional<failed_step> last_failed_step()
{
    return std::nullopt;
}

} // namespace host_store

#endif
