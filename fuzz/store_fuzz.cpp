// libFuzzer target for the host configuration store's parser. Whatever the
// bytes, loading must not crash, leak or overflow; a file that loads must
// save and load again to equal members.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "hostplatform/host_faults.h"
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int input = memfd_create("quillet-fuzz", 0);
    static std::string input_path = "/proc/self/fd/" + std::to_string(input);
    static std::string save_dir = [] {
        std::string dir = "/dev/shm/quillet-fuzz-" + std::to_string(getpid());
        mkdir(dir.c_str(), 0700);
        return dir;
    }();
    static std::string save_path = save_dir + "/quillet.cfg";

    if (ftruncate(input, 0) != 0 || pwrite(input, data, size, 0) != static_cast<ssize_t>(size))
        abort();
    quillet *record = nullptr;
    int status = config_varload(QUILLETCFG_struct, input_path.c_str(), &record);
    if ((status & 0xffff) > 1) {
        if (record != nullptr)
            abort();  // a failed load leaves nothing behind
        return 0;
    }
    if (config_varsave(QUILLETCFG_struct, save_path.c_str(), &record) != 0)
        abort();
    quillet *again = nullptr;
    if (config_varload(QUILLETCFG_struct, save_path.c_str(), &again) != 0 || members(again) != members(record))
        abort();
    config_varfree(QUILLETCFG_struct, &again);
    config_varfree(QUILLETCFG_struct, &record);
    if (host_records_outstanding() != 0)
        abort();
    return 0;
}
