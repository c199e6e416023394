// libFuzzer target for the tool's check of notes against the generator:
// whatever the note, the tool refuses it exactly when the generator cannot
// put it into an array, never throws, and gives a one-line reason.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "generate.h"
#include "tools/note_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Notes are C strings: the tool refuses a NUL on standard input, and
    // arguments cannot hold one.
    std::string note = note_of(data, size);
    std::string problem = note_problem(note);
    bool generator_accepts = generated_array(note).has_value();
    if (problem.empty() != generator_accepts)
        abort();
    if (!problem.empty() && problem.find('\n') != std::string::npos)
        abort();
    return 0;
}
