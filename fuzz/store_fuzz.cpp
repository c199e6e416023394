// libFuzzer target for the host configuration store's parser, fed from
// memory. Whatever the bytes, parsing must not crash, leak or overflow; a
// text that parses must format and parse again to equal members, and
// format again to the same text.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "hostplatform/host_faults.h"
#include "hostplatform/store_text.h"
#include "platform/config_store.h"
#include "quillet/quillet_cfg.h"

namespace {

// Members as text, to compare two records.
std::string members(const quillet *record)
{
    std::string text = std::to_string(record->reported);
    for (const stringlist *node = record->notes; node != nullptr; node = node->next)
        text += node->text != nullptr ? "|t" + std::string(node->text) : std::string("|n");
    return text;
}

// The text parsed into a new record: its status, and the record (null when
// parsing failed; it is released then).
int parse(std::string_view text, quillet *&record)
{
    record = static_cast<quillet *>(config_allocstruct(QUILLETCFG_struct));
    if (record == nullptr)
        abort();
    text_lines lines(text);
    int status = parse_record(QUILLETCFG_struct, lines, record);
    if (status > CONFIG_OK_DEFAULTED) {
        config_freestruct(QUILLETCFG_struct, record);
        record = nullptr;
    }
    return status;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quillet *record;
    if (parse(std::string_view(reinterpret_cast<const char *>(data), size), record) > CONFIG_OK_DEFAULTED)
        return 0;
    std::string text = format_record(QUILLETCFG_struct, record);
    quillet *again;
    if (parse(text, again) != CONFIG_OK || members(again) != members(record) ||
        format_record(QUILLETCFG_struct, again) != text)
        abort();
    config_freestruct(QUILLETCFG_struct, again);
    config_freestruct(QUILLETCFG_struct, record);
    if (host_records_outstanding() != 0)
        abort();
    return 0;
}
