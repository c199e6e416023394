// Loading the host store's files of every size: lines that straddle the
// line reader's buffers (a load's first holds a file below 256 KiB whole;
// a larger file takes several of 256 KiB), lines longer than any buffer, escapes at every place in a text, and lists whose
// nodes are packed into blocks failing part way (the sanitizer and valgrind
// stages see any leak or bad free).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostplatform/host_faults.h"
#include "platform/config_store.h"
#include "support.h"

namespace {

using texts = std::vector<std::optional<std::string>>;

// The notes are made by the test, not held in the table: a table of
// megabytes would be built and copied by every test process at its start
// (seconds each under valgrind), whichever test it runs.
struct load_case {
    const char *what;
    texts (*notes)();
};

void PrintTo(const load_case &c, std::ostream *out)
{
    *out << c.what;
}

// count notes of lengths that vary, so that line ends fall at every offset
// of the buffers; every seventh note has escapes and every eleventh is null.
texts varied_notes(size_t count)
{
    texts notes;
    for (size_t i = 0; i < count; i++) {
        if (i % 11 == 10) {
            notes.push_back(std::nullopt);
            continue;
        }
        std::string text = std::to_string(i) + std::string(i * 37 % 400, 'a' + static_cast<char>(i % 26));
        if (i % 7 == 0)
            text = "\\" + text + "\n\t\x01" + text + "\x7f";
        notes.push_back(text);
    }
    return notes;
}

texts with_long(size_t before, size_t length, size_t after)
{
    texts notes = varied_notes(before);
    notes.push_back(std::string(length / 2, 'L') + "\\\n" + std::string(length / 2, 'M'));
    texts rest = varied_notes(after);
    notes.insert(notes.end(), rest.begin(), rest.end());
    return notes;
}

class StoreLoad : public testing::TestWithParam<load_case> {};

TEST_P(StoreLoad, NotesComeBackExactly)
{
    const texts notes = GetParam().notes();
    save_stored(5, notes);
    auto stored = load_stored();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->reported, 5);
    EXPECT_TRUE(stored->notes == notes);  // (not printed: up to megabytes)
    EXPECT_EQ(host_records_outstanding(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreLoad, testing::Values(
    load_case{"smaller_than_the_first_buffer", [] { return varied_notes(20); }},
    load_case{"a_few_buffers", [] { return varied_notes(300); }},
    load_case{"beyond_the_largest_buffer", [] { return varied_notes(4000); }},
    load_case{"line_longer_than_the_first_buffer", [] { return with_long(10, 40 * 1024, 10); }},
    load_case{"line_longer_than_the_largest_buffer", [] { return with_long(500, 700 * 1024, 500); }},
    load_case{"escapes_only",
              [] { return texts{"\\", "\n", "\\\\\n\r\t", std::string("\x01\x1f\x7f\xff", 4), "a\\"}; }}),
    [](const testing::TestParamInfo<load_case> &param) { return std::string(param.param.what); });

// A file of 600 good notes of about 200 bytes where the note at bad is
// malformed: the load fails and leaves nothing behind.
class StoreLoadFails : public testing::TestWithParam<int> {};

TEST_P(StoreLoadFails, MalformedTextPartWayFreesTheNodesMade)
{
    std::string file = "record quillet\n\treported 1\n\tnotes 600\n";
    for (int i = 0; i < 600; i++) {
        std::string text = std::to_string(i) + std::string(200, 'n') + (i % 3 == 0 ? "\\n" : "");
        file += "\t\ttext " + (i == GetParam() ? "bad \\q escape" : text) + "\n";
    }
    file += "end\n";
    write_file(config_file, file);
    quillet *record = nullptr;
    EXPECT_EQ(config_varload(QUILLETCFG_struct, config_file, &record), CONFIG_ERR_FORMAT);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(host_records_outstanding(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreLoadFails, testing::Values(0, 1, 35, 36, 599));

// A NUL byte fails the load wherever it stands, also where a line would be
// skipped: a configuration file is text.
TEST(StoreLoad, NulByteAnywhereFailsTheLoad)
{
    const std::string nul(1, '\0');
    for (const std::string &file : {"record quillet\n\tnotes 1\n\t\ttext a" + nul + "b\nend\n",
                                    "record quillet\n# a" + nul + "\n\treported 1\nend\n",
                                    "record quillet\n\treported 1\nend\n" + nul}) {
        write_file(config_file, file);
        quillet *record = nullptr;
        EXPECT_EQ(config_varload(QUILLETCFG_struct, config_file, &record), CONFIG_ERR_FORMAT);
        EXPECT_EQ(record, nullptr);
    }
}

} // namespace
