// The store's parser from its two sources of lines: a text in memory and a
// file read a buffer at a time. Both must reach the same verdict on every
// text, at the same line, wherever the file's buffers end.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "corrupt_files.h"
#include "common/unique_fd.h"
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

// From a file, read as a load reads it (told the file's size: one buffer
// of the file's size and a byte more, up to 256 KiB), or with the size
// unknown (16 KiB first, grown as reads fill it).
verdict from_file(const std::string &text, size_t told_size = line_reader::unknown_size)
{
    unique_fd file(memfd_create("quillet-parser-test", MFD_CLOEXEC));
    EXPECT_TRUE(file);
    EXPECT_EQ(write(file.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(lseek(file.get(), 0, SEEK_SET), 0);
    line_reader lines(file.get(), told_size);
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

class StoreBothSources : public testing::TestWithParam<text_case> {};

TEST_P(StoreBothSources, ReachTheSameVerdictAtTheSameLine)
{
    const text_case &c = GetParam();
    verdict memory = from_memory(c.text);
    EXPECT_EQ(memory.status, c.status);
    EXPECT_EQ(memory.line, c.line) << memory.reason;
    expect_same(memory, from_file(c.text));
    expect_same(memory, from_file(c.text, c.text.size()));
}

// Lines in the thousands put the interesting line behind the file's first
// buffers (16 KiB, then 64 and 256).
INSTANTIATE_TEST_SUITE_P(Texts, StoreBothSources, testing::Values(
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

// Where the search for line ends steps (16 bytes, 32 while nothing stands
// out, a word on the device) and where the file's buffers end (16 KiB and
// 256 KiB, or the file's size), a line end, a backslash or a NUL byte falls
// at each offset around the edge. Each kind makes a text for an offset and
// says what it must come to: a NUL fails at its own line (not the one
// before or after it), and a text's escape is decoded exactly when it
// stands in it.
struct edge_case {
    const char *what;
    std::vector<size_t> edges;  // the offsets around which to place the byte
    // The text with the byte at offset at, and the verdict it must reach.
    std::function<std::string(size_t at)> text;
    std::function<verdict(size_t at)> expected;
};

void PrintTo(const edge_case &c, std::ostream *out)
{
    *out << c.what;
}

// Comment lines of exactly bytes bytes in all (at least 2).
std::string filler(size_t bytes)
{
    std::string text;
    while (bytes - text.size() > 200)
        text += "#" + std::string(98, 'c') + "\n";
    size_t left = bytes - text.size();
    return text + "#" + std::string(left - 2, 'c') + "\n";
}

size_t lines_in(const std::string &text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

const std::string node_head = "record quillet\n\treported 7\n\tnotes 1\n";
const std::string node_line = "\t\ttext ";

// A text whose one node's text starts at offset start of the file: comment
// lines fill the file up to its node line.
std::string node_at(size_t start, const std::string &escaped)
{
    size_t head = node_head.size() + node_line.size();
    return node_head + filler(start - head) + node_line + escaped + "\nend\n";
}

verdict loads(const std::string &text)
{
    return verdict{CONFIG_OK, 0, "", "7|t" + text};
}

verdict nul_at(size_t line)
{
    return verdict{CONFIG_ERR_FORMAT, line, "it holds a NUL byte", ""};
}

// Within a line, relative to where its search starts: the line's first
// bytes after "\t\ttext " (offset 7).
const std::vector<size_t> in_a_line = {16, 32, 48};
// In the file: where its buffers end.
const std::vector<size_t> in_a_file = {16 * 1024, 256 * 1024};
const size_t far = 2 * 1024;  // where a node starts when its offset is within it

class StoreParserEdges : public testing::TestWithParam<edge_case> {};

TEST_P(StoreParserEdges, EachSourceReachesTheVerdictWhereverTheByteFalls)
{
    const edge_case &c = GetParam();
    for (size_t edge : c.edges) {
        for (size_t at = edge - 3; at <= edge + 3; at++) {
            std::string text = c.text(at);
            verdict expected = c.expected(at);
            verdict memory = from_memory(text);
            EXPECT_EQ(memory.status, expected.status) << "at " << at;
            EXPECT_EQ(memory.line, expected.line) << "at " << at << ": " << memory.reason;
            if (expected.status == CONFIG_ERR_FORMAT) {
                EXPECT_EQ(memory.reason, expected.reason) << "at " << at;
            }
            EXPECT_EQ(memory.members, expected.members) << "at " << at;
            expect_same(memory, from_file(text));
            expect_same(memory, from_file(text, text.size()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreParserEdges, testing::Values(
    // In a line: at = the offset of the byte from the line's start.
    edge_case{"line_end_in_a_line", in_a_line,
        [](size_t at) { return node_at(far, std::string(at - 7, 'x')); },
        [](size_t at) { return loads(std::string(at - 7, 'x')); }},
    edge_case{"escape_right_before_the_line_end", in_a_line,
        [](size_t at) { return node_at(far, std::string(at - 8, 'x') + "\\n"); },
        [](size_t at) { return loads(std::string(at - 8, 'x') + "\n"); }},
    edge_case{"escape_right_after_the_line_end", in_a_line,
        [](size_t at) {
            return "record quillet\n\treported 7\n\tnotes 2\n\t\ttext " + std::string(at - 7, 'x') + "\ntext \\\\\nend\n";
        },
        [](size_t at) { return verdict{CONFIG_OK, 0, "", "7|t" + std::string(at - 7, 'x') + "|t\\"}; }},
    edge_case{"nul_in_a_line", in_a_line,
        [](size_t at) { return node_at(far, std::string(at - 7, 'x') + '\0' + "y\\n"); },
        [](size_t) { return nul_at(lines_in(node_at(far, "")) - 1); }},
    edge_case{"nul_right_after_the_line_end", in_a_line,
        [](size_t at) {
            return "record quillet\n\tnotes 1\n\t\ttext " + std::string(at - 7, 'x') + "\n" + '\0' + "end\n";
        },
        [](size_t) { return nul_at(4); }},
    // In a file: at = the offset of the byte from the file's start.
    edge_case{"line_end_at_a_buffer_end", in_a_file,
        [](size_t at) { return node_at(at - 20, std::string(20, 'x')); },
        [](size_t) { return loads(std::string(20, 'x')); }},
    edge_case{"escape_across_a_buffer_end", in_a_file,
        [](size_t at) { return node_at(at - 20, std::string(20, 'x') + "\\n" + std::string(40, 'y')); },
        [](size_t) { return loads(std::string(20, 'x') + "\n" + std::string(40, 'y')); }},
    edge_case{"nul_across_a_buffer_end", in_a_file,
        [](size_t at) { return node_at(at - 20, std::string(20, 'x') + '\0' + std::string(40, 'y')); },
        [](size_t at) { return nul_at(lines_in(node_at(at - 20, "")) - 1); }},
    edge_case{"file_ends_at_a_buffer_end", in_a_file,
        [](size_t at) { return node_at(at - 7 - 40, std::string(40, 'x')); },
        [](size_t) { return loads(std::string(40, 'x')); }},
    edge_case{"nul_on_a_cut_last_line_at_a_buffer_end", in_a_file,
        [](size_t at) { return node_at(at - 40, std::string(40, 'x')) + "# cut" + '\0'; },
        [](size_t at) { return nul_at(lines_in(node_at(at - 40, "")) + 1); }}),
    [](const testing::TestParamInfo<edge_case> &param) { return std::string(param.param.what); });

// The store's fixtures of files that must not load: refused alike, at the
// same line, by both sources.
class StoreCorruptFile : public testing::TestWithParam<const corrupt_file *> {};

TEST_P(StoreCorruptFile, IsRefusedAlikeFromMemoryAndFromAFile)
{
    verdict memory = from_memory(GetParam()->contents);
    EXPECT_GT(memory.status, CONFIG_OK_DEFAULTED);
    expect_same(memory, from_file(GetParam()->contents));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, StoreCorruptFile, testing::ValuesIn(corrupt_files()),
                         [](const testing::TestParamInfo<const corrupt_file *> &param) { return param.param->what; });

// A text longer than the store reads fails from memory too, as a file does.
TEST(StoreTextLines, ATextLongerThanTheStoreReadsIsTooLarge)
{
    std::string text = good + std::string(store_max_bytes - good.size() + 1, '\n');
    EXPECT_EQ(from_memory(text).status, CONFIG_ERR_TOO_LARGE);
    EXPECT_EQ(from_memory(text.substr(0, store_max_bytes)).status, CONFIG_OK);
}

} // namespace
