// The record's descriptor tables and its alloc and free entry points.
#include "quillet/quillet_cfg.h"

#include <stddef.h>

static_assert(alignof(quillet) == 8, "the record is aligned for its 64-bit member");

namespace {

// Members of the record, in order; the all-zero entry ends the table.
alignas(8) const config_desc_entry quillet_members[3] = {
    {"reported", CONFIG_TYPE_INT64, nullptr, 0, offsetof(quillet, reported), 0,
     sizeof(quillet::reported), CONFIG_MEMBER_STORED, {}},
    {"notes", CONFIG_TYPE_STRINGLIST, nullptr, 0, offsetof(quillet, notes), 0,
     sizeof(quillet::notes), CONFIG_MEMBER_STORED, {}},
    {},
};

} // namespace

alignas(8) const config_desc_entry QUILLETCFG_struct[2] = {
    {"quillet", CONFIG_TYPE_RECORD, quillet_members, 0, 0, 0, sizeof(quillet), 0, {}},
    {nullptr, CONFIG_TYPE_TABLE_END, nullptr, 0, 0, 0, 0, 0, {}},
};

const config_desc_entry *QUILLETCFG_quillet_struct = &QUILLETCFG_struct[0];

quillet *QUILLETCFG_config = nullptr;

quillet *QUILLETCFG_quillet_alloc(void)
{
    return static_cast<quillet *>(config_allocstruct(QUILLETCFG_struct));
}

int QUILLETCFG_quillet_free(quillet *record)
{
    return config_freestruct(QUILLETCFG_struct, record);
}
