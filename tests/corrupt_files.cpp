/*
 * Builds a fixed table of named, malformed record texts for tests to load. The first call to
 * corrupt_files() fills a static array and then a vector of pointers into it; later calls return
 * the same vector. Some entries are made by altering a well-formed record, others by wrapping one
 * bad note line.
 */
#include "corrupt_files.h"

namespace {

const std::string good = "record quillet\n\treported 0\n\tnotes 1\n\t\ttext 1\nend\n";

// The count is 1 and the line takes the only note's place, so just that line can be at fault; pass
// it without tabs or line end.
std::string with_note(const std::string &line)
{
    return "record quillet\n\tnotes 1\n\t\t" + line + "\nend\n";
}

} // namespace

const std::vector<const corrupt_file *> &corrupt_files()
{
    // Texts with a NUL inside need an explicit length, or the string would stop at it. The number
    // 4294967297 is 2^32 + 1: cut to 32 bits it would be 1, matching the one note given.
    static const corrupt_file files[] = {
        // Not a record at all.
        {"empty", ""},
        {"garbage", "}{ not a configuration at all\n"},
        {"binary", std::string("\0\x01\x02\xff\n", 5)},
        {"executable", std::string("\x7f" "ELF\0\0\0\x01\xff\xfe\n", 11)},
        {"other_record", "record other\nend\n"},
        // A record cut short or followed by more.
        {"no_final_line_end", good.substr(0, good.size() - 1)},
        {"no_end", "record quillet\n\treported 0\n"},
        {"after_end", good + "record quillet\n"},
        {"second_record", "record quillet\n\treported 0\nend\nrecord quillet\nend\n"},
        // Members.
        {"unknown_member", "record quillet\n\tcolour 1\nend\n"},
        {"member_twice", "record quillet\n\treported 1\n\treported 2\nend\n"},
        {"forged_member_in_list", "record quillet\n\treported 0\n\tnotes 2\n\t\ttext 1\n\treported 5\nend\n"},
        // The reported time.
        {"reported_too_large", "record quillet\n\treported 9223372036854775808\nend\n"},
        {"reported_huge", "record quillet\n\treported 99999999999999999999999\n\tnotes 0\nend\n"},
        {"reported_overlong_line", "record quillet\n\treported " + std::string(1 << 20, '7') + "\nend\n"},
        {"reported_plus", "record quillet\n\treported +1\nend\n"},
        {"reported_text", "record quillet\n\treported 12abc\nend\n"},
        {"reported_empty", "record quillet\n\treported \nend\n"},
        // The count of notes.
        {"count_too_large", "record quillet\n\tnotes 3\n\t\ttext 1\nend\n"},
        {"count_beyond_32_bits", "record quillet\n\treported 0\n\tnotes 4294967297\n\t\ttext 1\nend\n"},
        {"count_huge", "record quillet\n\tnotes 99999999999999999999\nend\n"},
        {"count_negative", "record quillet\n\tnotes -1\nend\n"},
        // The notes' texts.
        {"node_not_text", with_note("note 1")},
        {"bad_escape", with_note("text \\q")},
        {"escaped_nul", with_note("text \\x00")},
        {"short_hex", with_note("text \\x1")},
        {"trailing_backslash", with_note("text a\\")},
        {"raw_nul", with_note(std::string("text a") + '\0' + "b")},
    };
    static const std::vector<const corrupt_file *> addresses = [] {
        std::vector<const corrupt_file *> all;
        // Iterate by reference: the address of a copy would dangle once the loop moves on.
        for (const corrupt_file &file : files)
            all.push_back(&file);
        return all;
    }();
    return addresses;
}

void PrintTo(const corrupt_file *file, std::ostream *out)
{
    *out << file->what;
}
