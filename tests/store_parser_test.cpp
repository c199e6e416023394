// The store's parser from its two sources of lines: a text in memory and a
// file read a buffer at a time. Both must reach the same verdict on every
// text, at the same line, wherever the file's buffers end.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "corrupt_files.h"
#include "hostplatform/store_file.h"
#include "hostplatform/store_text.h"
#include "platform/stringlist.h"
#include "quillet/quillet_cfg.h"

namespace {

// What a parse came to: its status, where it stopped, and the members read
// (when it succeeded).
struct verdict {
    int status;
    size_t line;
    std::string reason;
    std::string members;
};

verdict parse(line_source &lines)
{
    quillet record = {};
    parse_error where;
    verdict result;
    result.status = parse_record(QUILLETCFG_struct, lines, &record, &where);
    result.line = where.line;
    result.reason = where.reason;
    if (result.status <= CONFIG_OK_DEFAULTED) {  // (a failed parse leaves its record only to be freed)
        result.members = std::to_string(record.reported);
        for (const stringlist *node = record.notes; node != nullptr; node = node->next)
            result.members += node->text != nullptr ? "|t" + std::string(node->text) : std::string("|n");
    }
    stringlist_free(&record.notes);
    return result;
}

verdict from_memory(const std::string &text)
{
    text_lines lines(text);
    return parse(lines);
}

verdict from_file(const std::string &text)
{
    unique_fd file(memfd_create("quillet-parser-test", MFD_CLOEXEC));
    EXPECT_TRUE(file);
    EXPECT_EQ(write(file.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(lseek(file.get(), 0, SEEK_SET), 0);
    line_reader lines(file.get());
    return parse(lines);
}

void expect_same(const verdict &memory, const verdict &file)
{
    EXPECT_EQ(memory.status, file.status);
    EXPECT_EQ(memory.line, file.line);
    EXPECT_EQ(memory.reason, file.reason);
    EXPECT_EQ(memory.members, file.members);
}

const std::string good = "record quillet\n\treported 7\n\tnotes 2\n\t\ttext a\\nb\n\t\tnull\nend\n";

// Comment lines enough to fill the file's first buffer several times.
std::string comments(size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; i++)
        text += "# a comment line\n";
    return text;
}

struct text_case {
    const char *what;
    std::string text;
    int status;
    size_t line;  // where it stops making sense (0: it loads, or holds no line)
};

void PrintTo(const text_case &c, std::ostream *out)
{
    *out << c.what;
}

class BothSources : public testing::TestWithParam<text_case> {};

TEST_P(BothSources, ReachTheSameVerdictAtTheSameLine)
{
    const text_case &c = GetParam();
    verdict memory = from_memory(c.text);
    EXPECT_EQ(memory.status, c.status);
    EXPECT_EQ(memory.line, c.line) << memory.reason;
    expect_same(memory, from_file(c.text));
}

// Lines in the thousands put the interesting line behind the file's first
// buffers (16 KiB, then 64 and 256).
INSTANTIATE_TEST_SUITE_P(Texts, BothSources, testing::Values(
    text_case{"good", good, CONFIG_OK, 0},
    text_case{"good_after_many_comments", comments(20000) + good, CONFIG_OK, 0},
    text_case{"missing_member", "record quillet\n\treported 1\nend\n", CONFIG_OK_DEFAULTED, 0},
    text_case{"empty", "", CONFIG_ERR_FORMAT, 0},
    text_case{"only_a_cut_line", "record quillet", CONFIG_ERR_FORMAT, 1},
    text_case{"nul_in_the_first_line", std::string("rec\0ord quillet\nend\n", 20), CONFIG_ERR_FORMAT, 1},
    text_case{"nul_behind_the_first_buffers", comments(20000) + "record quillet\n\tnotes 1\n\t\ttext a" +
        std::string(1, '\0') + "\nend\n", CONFIG_ERR_FORMAT, 20003},
    text_case{"nul_on_a_cut_last_line", good + std::string("#\0", 2), CONFIG_ERR_FORMAT, 7},
    text_case{"nul_after_a_malformed_line", "record quillet\n\tcolour 1\n" + std::string(1, '\0'),
        CONFIG_ERR_FORMAT, 3},
    text_case{"malformed_behind_the_first_buffers", comments(20000) + "record quillet\n\tcolour 1\nend\n",
        CONFIG_ERR_FORMAT, 20002},
    text_case{"cut_behind_the_first_buffers", comments(20000) + "record quillet\n\tnotes 3\n\t\tnull\n",
        CONFIG_ERR_FORMAT, 20003},
    text_case{"a_line_longer_than_the_buffers", "record quillet\n\tnotes 1\n\t\ttext " +
        std::string(300 * 1024, 'x') + "\n\treported x\nend\n", CONFIG_ERR_FORMAT, 4}));

// The store's fixtures of files that must not load: refused alike, at the
// same line, by both sources.
class CorruptFile : public testing::TestWithParam<corrupt_file> {};

TEST_P(CorruptFile, IsRefusedAlikeFromMemoryAndFromAFile)
{
    verdict memory = from_memory(GetParam().contents);
    EXPECT_GT(memory.status, CONFIG_OK_DEFAULTED);
    expect_same(memory, from_file(GetParam().contents));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CorruptFile, testing::ValuesIn(corrupt_files()),
                         [](const testing::TestParamInfo<corrupt_file> &param) { return param.param.what; });

// A text longer than the store reads fails from memory too, as a file does.
TEST(TextLines, ATextLongerThanTheStoreReadsIsTooLarge)
{
    std::string text = good + std::string(store_max_bytes - good.size() + 1, '\n');
    EXPECT_EQ(from_memory(text).status, CONFIG_ERR_TOO_LARGE);
    EXPECT_EQ(from_memory(text.substr(0, store_max_bytes)).status, CONFIG_OK);
}

} // namespace
