// libFuzzer target for the host JSON generator's checking of notes. Whatever
// the note, the generator must not crash; it must accept exactly what
// nlohmann/json accepts (but a leading byte order mark, which nlohmann skips
// and an array cannot hold); and any text it yields must be one valid JSON
// array holding exactly that note. The check is also called on the input's
// exact bytes in a buffer of their own size, so that a read past the end
// (the check reads a word at a time) shows under AddressSanitizer.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostplatform/host_faults.h"
#include "common/json_check.h"
#include "generate.h"

enum verdict { rejects, accepts, cannot_tell };

// nlohmann's verdict. A leading byte order mark, which it skips, is not
// allowed here; on a number beyond the range of a double (valid JSON) it
// stops without reading on, so it cannot tell.
static verdict nlohmann_verdict(const std::string &note)
{
    if (note.rfind("\xef\xbb\xbf", 0) == 0)
        return rejects;
    try {
        nlohmann::json value = nlohmann::json::parse(note);
        return accepts;
    } catch (const nlohmann::json::out_of_range &) {
        return cannot_tell;
    } catch (const nlohmann::json::exception &) {
        return rejects;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> exact(data, data + size);
    bool valid = json_is_one_value(exact.data(), exact.size());
    // A NUL byte is never valid JSON (nlohmann takes it for the end of the text).
    std::string bytes(exact.begin(), exact.end());
    verdict whole = bytes.find('\0') != std::string::npos ? rejects : nlohmann_verdict(bytes);
    if (whole != cannot_tell && valid != (whole == accepts))
        abort();

    std::string note = note_of(data, size);
    std::optional<std::string> array = generated_array(note);
    verdict expected = nlohmann_verdict(note);
    if (expected != cannot_tell && array.has_value() != (expected == accepts))
        abort();
    if (array && (*array != "[" + note + "]" || nlohmann_verdict(*array) == rejects))
        abort();
    if (host_slab_outstanding() != 0)
        abort();
    return 0;
}
