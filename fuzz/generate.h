// What the fuzz targets share: a note from the fuzzer's bytes, and the
// array that the generator makes of it, driven as the library drives it.
#ifndef FUZZ_GENERATE_H
#define FUZZ_GENERATE_H

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>

#include "platform/json_gen.h"
#include "platform/slab.h"

// Notes are C strings: a note ends at its first NUL byte.
inline std::string note_of(const uint8_t *data, size_t size)
{
    std::string note(reinterpret_cast<const char *>(data), size);
    note.resize(note.find('\0') == std::string::npos ? note.size() : note.find('\0'));
    return note;
}

// The generator's array of the one note; nullopt when it yields no text.
inline std::optional<std::string> generated_array(const std::string &note)
{
    char *text;
    {
        kelvojson::json_gen_string generator(0, false);
        generator.gen_array_open();
        generator.gen_from_json_string(note.c_str());
        generator.gen_array_close();
        text = generator.get_result();
    }
    if (text == nullptr)
        return std::nullopt;
    std::string array = text;
    slab_cbcontext_free(text, __FILE_NAME__, __LINE__);
    return array;
}

#endif
