// libFuzzer target for the tool's check of notes against the generator:
// whatever the note, the tool refuses it exactly when the generator cannot
// put it into an array, never throws, and gives a one-line reason.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "platform/json_gen.h"
#include "platform/slab.h"
#include "tools/note_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Notes are C strings: the tool refuses a NUL on standard input, and
    // arguments cannot hold one.
    std::string note(reinterpret_cast<const char *>(data), size);
    note.resize(note.find('\0') == std::string::npos ? note.size() : note.find('\0'));
    std::string problem = note_problem(note);
    char *text;
    {
        kelvojson::json_gen_string generator(0, false);
        generator.gen_array_open();
        generator.gen_from_json_string(note.c_str());
        generator.gen_array_close();
        text = generator.get_result();
    }
    bool generator_accepts = text != nullptr;
    slab_cbcontext_free(text, __FILE_NAME__, __LINE__);
    if (problem.empty() != generator_accepts)
        abort();
    if (!problem.empty() && problem.find('\n') != std::string::npos)
        abort();
    return 0;
}
