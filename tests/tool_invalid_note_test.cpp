// A note stored by a library caller that is not valid JSON: the export
// names it (its place and its first bytes) instead of only refusing, and
// report --discard-invalid writes each such note whole to standard error,
// discards it and reports the others. Nothing is lost silently: when
// standard error cannot take them, nothing is discarded.
#include <gtest/gtest.h>

#include "support.h"
#include "tool_support.h"

namespace {

// The tool (under the build's emulator) with standard error on /dev/full.
program_result cli_with_full_standard_error(const std::vector<std::string> &args)
{
    std::vector<std::string> command{"sh", "-c", "exec \"$@\" 2>/dev/full", "sh"};
    for (const std::string &word : emulator_words())
        command.push_back(word);
    command.push_back(QUILLET_TEST_CLI);
    command.insert(command.end(), args.begin(), args.end());
    return run_command(command);
}

const std::string way_on = "; no array was produced (quillet report --discard-invalid reports the others and writes "
                           "each such note to standard error)";

struct named_case {
    const char *what;
    texts notes;
    std::string place;  // how the message starts; the reason follows
    std::string bytes;  // how it goes on after the reason
};

const named_case named_cases[] = {
    {"word", {"1", "nope", "2", "{"}, "note 2 of 4 is not valid JSON (", "), its 4 bytes are \"nope\"" + way_on},
    {"long_note_is_cut", {std::string(40, 'x')}, "note 1 of 1 is not valid JSON (",
     "), its 40 bytes start \"" + std::string(32, 'x') + "\"" + way_on},
    {"control_bytes_escaped", {"\"a\nb\"\x01"}, "note 1 of 1 is not valid JSON (",
     "), its 6 bytes are \"\\\"a\\x0ab\\\"\\x01\"" + way_on},
    {"counts_a_node_without_text", {std::nullopt, "{"}, "note 2 of 2 is not valid JSON (",
     "), its 1 byte is \"{\"" + way_on},
};

class ToolInvalidNote : public testing::TestWithParam<named_case> {};

// json and report name the first note that is not valid JSON, exit 6, run
// no sender, and change nothing.
TEST_P(ToolInvalidNote, IsNamedByTheExport)
{
    const named_case &c = GetParam();
    save_stored(0, c.notes);
    const std::string before = read_file(config_file);
    for (auto args : std::vector<std::vector<std::string>>{{"json"}, {"report", "--", "echo", "sent"}}) {
        program_result result = cli(args);
        EXPECT_EQ(result.exit_code, 6) << args[0] << ": " << result.err;
        EXPECT_EQ(result.out, "") << args[0];
        EXPECT_EQ(result.err.find("quillet: " + c.place), 0u) << args[0] << ": " << result.err;
        EXPECT_NE(result.err.find(c.bytes + "\n"), std::string::npos) << args[0] << ": " << result.err;
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
    }
    EXPECT_EQ(read_file(config_file), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolInvalidNote, testing::ValuesIn(named_cases), case_name());

// Each invalid note goes whole to standard error, after a line that names
// it and its size, in the order stored; the sender gets the others, which
// are then marked reported.
TEST(ToolDiscardInvalid, WritesEachWholeAndReportsTheOthers)
{
    const std::string broken = "{\"a\":\n\"b\"";
    save_stored(0, {"1", "nope", std::nullopt, broken, "2"});
    program_result result = cli({"report", "--discard-invalid", "--", "cat"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "[1,2]");
    size_t first = result.err.find("quillet: note 2 of 5 is not valid JSON (");
    size_t first_text = result.err.find("); discarded, its 4 bytes follow:\nnope\n");
    size_t second = result.err.find("quillet: note 4 of 5 is not valid JSON (");
    size_t second_text = result.err.find("); discarded, its 9 bytes follow:\n" + broken + "\n");
    EXPECT_EQ(first, 0u) << result.err;
    EXPECT_LT(first, first_text) << result.err;
    EXPECT_LT(first_text, second) << result.err;
    EXPECT_LT(second, second_text) << result.err;
    EXPECT_NE(second_text, std::string::npos) << result.err;
    EXPECT_EQ(result.err.substr(result.err.size() - broken.size() - 2), "\n" + broken + "\n")
        << "nothing after the last note: " << result.err;
    stored_record stored = expect_stored();
    EXPECT_GT(stored.reported, 1);
    EXPECT_EQ(stored.notes, texts{});
}

// Valid notes only: the option changes nothing, and nothing goes to
// standard error.
TEST(ToolDiscardInvalid, LeavesValidNotesAlone)
{
    save_stored(0, {"1", "\"two\""});
    program_result result = cli({"report", "--discard-invalid", "--", "cat"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "[1,\"two\"]");
    EXPECT_EQ(result.err, "");
}

// When no note is left, nothing is sent (exit 1) and the discarded notes
// are marked dropped: they were discarded without a report.
TEST(ToolDiscardInvalid, NoneLeftIsDropped)
{
    save_stored(0, {"nope"});
    program_result result = cli({"report", "--discard-invalid", "--", "echo", "sent"});
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("; discarded, its 4 bytes follow:\nnope\n"), std::string::npos) << result.err;
    stored_record stored = expect_stored();
    EXPECT_EQ(stored.reported, 1);
    EXPECT_EQ(stored.notes, texts{});
}

// A standard error that takes nothing: nothing is discarded, nothing sent.
TEST(ToolDiscardInvalid, NothingDiscardedThatCouldNotBeWritten)
{
    save_stored(0, {"1", "nope"});
    const std::string before = read_file(config_file);
    program_result result = cli_with_full_standard_error({"report", "--discard-invalid", "--", "echo", "sent"});
    EXPECT_EQ(result.exit_code, 5) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(read_file(config_file), before);
}

} // namespace
