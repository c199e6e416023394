// Validity is decided by the generator's own check (hostplatform/
// json_check.h), so the tool stores exactly the notes that export; nlohmann
// is asked only for the reason a refused note is not JSON. Its SAX parser
// builds nothing and reports errors through a call instead of exceptions
// (it refuses numbers beyond a double's range, which JSON allows).
#include "note_check.h"

#include <nlohmann/json.hpp>

#include "common/json_check.h"

namespace {

using json = nlohmann::json;

// Accepts every value; keeps the first error's message.
class first_error : public nlohmann::json_sax<json> {
public:
    std::string message;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t &) override { return true; }
    bool string(string_t &) override { return true; }
    bool binary(binary_t &) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t &) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &error) override
    {
        message = error.what();
        return false;
    }
};

// nlohmann's reason, without its "[json.exception...] " tag; empty when it
// has none.
std::string nlohmann_reason(const std::string &note)
{
    first_error errors;
    try {
        json::sax_parse(note, &errors);
    } catch (const std::exception &) {
        return "";
    }
    size_t end_of_tag = errors.message.find("] ");
    return end_of_tag == std::string::npos ? errors.message : errors.message.substr(end_of_tag + 2);
}

} // namespace

std::string note_problem(const std::string &note)
{
    if (json_is_one_value(note.data(), note.size()))
        return "";
    if (note.rfind("\xef\xbb\xbf", 0) == 0)
        return "it starts with a byte order mark";
    std::string reason = nlohmann_reason(note);
    if (reason.empty() || reason.find('\n') != std::string::npos)
        return "it is not one JSON value";
    return reason;
}
