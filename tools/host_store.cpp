// The tool's questions to the store (host_store.h): through the host
// layer's door where the store is ours, else a stand-in that knows nothing.
#include "host_store.h"

#ifdef QUILLET_HOST_STORE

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

size_t file_size(const note_texts &notes)
{
    // The record as the library would save it.
    std::vector<stringlist> nodes = list_of(notes);
    quillet record = {};
    record.notes = nodes.empty() ? nullptr : &nodes[0];
    return quillet_host_file_size(QUILLETCFG_struct, &record);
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

size_t file_size(const note_texts &)
{
    return 0;
}

std::string format_problem(const char *)
{
    return "";
}

} // namespace host_store

#endif
