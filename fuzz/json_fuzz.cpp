// libFuzzer target for the host JSON generator's checking of notes. Whatever
// the note, the generator must not crash, and any text it yields must be
// one valid JSON array holding exactly that note.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include <nlohmann/json.hpp>

#include "hostplatform/host_faults.h"
#include "platform/json_gen.h"
#include "platform/slab.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string note(reinterpret_cast<const char *>(data), size);
    note.resize(note.find('\0') == std::string::npos ? note.size() : note.find('\0'));
    char *text;
    {
        kelvojson::json_gen_string generator(0, false);
        generator.gen_array_open();
        generator.gen_from_json_string(note.c_str());
        generator.gen_array_close();
        text = generator.get_result();
    }
    if (text != nullptr) {
        std::string result = text;
        if (result != "[" + note + "]" || !nlohmann::json::accept(result) ||
            nlohmann::json::parse(result).size() != 1)
            abort();
    }
    slab_cbcontext_free(text, __FILE_NAME__, __LINE__);
    if (host_slab_outstanding() != 0)
        abort();
    return 0;
}
