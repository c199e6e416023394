// The quillet command-line tool: every command, its output and exit codes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support.h"

namespace {

using texts = std::vector<std::optional<std::string>>;

// Runs the built tool as its own process, with input as its standard input. State therefore passes
// from one call to the next only through the stored files, as it would between real commands.
program_result cli(const std::vector<std::string> &args, const std::string &input = "")
{
    return run_program(QUILLET_TEST_CLI, args, input);
}

struct cli_case {
    // Becomes the test's name through the lambda at the end of the case list, so it must be unique
    // there and hold only letters, digits and underscores.
    const char *what;
    std::vector<std::string> args;
    std::string input;
    int exit_code;
    std::string out;       // expected standard output, exactly
    std::string err_part;  // a part of standard error ("" for none at all)
};

// googletest calls this to show a parameter in its messages; without it the struct would be
// printed as raw bytes.
void PrintTo(const cli_case &c, std::ostream *out)
{
    *out << c.what;
}

class CliFreshState : public testing::TestWithParam<cli_case> {};

// Each case starts with two pending notes stored.
TEST_P(CliFreshState, ExitCodeAndOutput)
{
    save_stored(0, {"{\"a\":1}", "[2]"});
    const cli_case &c = GetParam();
    program_result result = cli(c.args, c.input);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_EQ(result.out, c.out);
    if (c.err_part.empty()) {
        EXPECT_EQ(result.err, "");
    } else {
        EXPECT_NE(result.err.find(c.err_part), std::string::npos) << result.err;
    }
    // The first newline must also be the last character: "a\nb\n" fails (1 against 3), and so does
    // a message without a newline.
    if (!result.err.empty()) {  // failures say so in one line
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    }
}

// Exit code 2 stands for wrong usage, 3 for an invalid note and 5 for output that could not be
// written. Empty input lines are not counted as notes, so in "1\n\n[\n" the broken "[" is note 2,
// and "\n\n" gives no note at all.
INSTANTIATE_TEST_SUITE_P(Cases, CliFreshState, testing::Values(
    cli_case{"needed", {"needed"}, "", 0, "", ""},
    cli_case{"needed_verbose", {"needed", "-v"}, "", 0, "a report is pending\n", ""},
    cli_case{"json_stdout", {"json"}, "", 0, "[{\"a\":1},[2]]", ""},
    cli_case{"json_dash", {"json", "-"}, "", 0, "[{\"a\":1},[2]]", ""},
    cli_case{"json_missing_dir", {"json", "/var/none/x.json"}, "", 5, "", "cannot open /var/none/x.json"},
    cli_case{"json_two_files", {"json", "a", "b"}, "", 2, "", "at most one FILE"},
    cli_case{"status", {"status"}, "", 0, "pending: 2 notes to report\n", ""},
    cli_case{"status_json", {"status", "--json"}, "", 0, "{\"notes\":2,\"state\":\"pending\"}\n", ""},
    cli_case{"set_invalid", {"set", "1", "{\"a\":"}, "", 3, "", "note 2 is not valid JSON"},
    cli_case{"set_invalid_stdin", {"set", "-"}, "1\n\n[\n", 3, "", "note 2 is not valid JSON"},
    cli_case{"set_nothing", {"set"}, "", 2, "", "at least one note"},
    cli_case{"set_empty_stdin", {"set", "-"}, "\n\n", 2, "", "at least one note"},
    cli_case{"unknown_command", {"frobnicate"}, "", 2, "", "unknown command 'frobnicate'"},
    cli_case{"unknown_option", {"status", "--colour"}, "", 2, "", "quillet status --help"},
    cli_case{"extra_argument", {"reported", "now"}, "", 2, "", "takes no arguments"},
    cli_case{"no_command", {}, "", 2, "", "no command given"},
    cli_case{"version", {"--version"}, "", 0, "quillet " QUILLET_TEST_VERSION "\n", ""}),
    [](const testing::TestParamInfo<cli_case> &param) { return std::string(param.param.what); });

TEST(Cli, HelpForTheToolAndEveryCommand)
{
    // The empty string stands for the tool's own --help, given without a command.
    for (std::string command : {"", "set", "needed", "json", "reported", "dropped", "status"}) {
        std::vector<std::string> args;
        if (!command.empty())
            args.push_back(command);
        args.push_back("--help");
        program_result result = cli(args);
        EXPECT_EQ(result.exit_code, 0) << command;
        EXPECT_EQ(result.out.rfind("usage: quillet", 0), 0u) << command;
    }
}

TEST(Cli, SetStoresNotesFromArgumentsAndStandardInput)
{
    // The second note here is the text "--", which is not JSON, hence 3. Before the first note,
    // "--" ends the options instead, so that "-1" can be a note.
    EXPECT_EQ(cli({"set", "{\"a\":1}", "--", "-1"}).exit_code, 3);  // "--" after a note is a note
    EXPECT_EQ(cli({"set", "--", "-1", "\"x y\""}).exit_code, 0);
    EXPECT_EQ(load_stored()->notes, (texts{"-1", "\"x y\""}));
    // Input is split at newlines alone: the empty line is skipped, while the blanks and the
    // carriage return around [2] stay in the stored note.
    EXPECT_EQ(cli({"set", "-"}, "{\"line\":1}\n\n  [2]  \r\n").exit_code, 0);
    EXPECT_EQ(load_stored()->notes, (texts{"{\"line\":1}", "  [2]  \r"}));
}

TEST(Cli, InvalidNoteStoresNothing)
{
    save_stored(0, {"old"});
    const std::string before = read_file(config_file);
    // The valid note comes first, so storing notes one by one as they are checked would show up as
    // a changed file.
    EXPECT_EQ(cli({"set", "[1]", "nope"}).exit_code, 3);
    EXPECT_EQ(read_file(config_file), before);
    // save_stored writes no stamp, so a stamp here would mean that the tool had saved.
    EXPECT_FALSE(current_stamp());
}

TEST(Cli, ReportCycleAndStatusWords)
{
    EXPECT_EQ(cli({"needed"}).exit_code, 1);
    EXPECT_EQ(cli({"set", "1", "2"}).exit_code, 0);
    EXPECT_EQ(cli({"json", "/var/out.json"}).exit_code, 0);
    EXPECT_EQ(read_file("/var/out.json"), "[1,2]");
    EXPECT_EQ(cli({"reported"}).exit_code, 0);
    EXPECT_EQ(cli({"needed"}).exit_code, 1);
    program_result status = cli({"status"});
    // Only the start is compared, because the rest depends on the clock; the exact time is checked
    // below through the JSON form.
    EXPECT_EQ(status.out.rfind("reported at 20", 0), 0u) << status.out;
    auto state = nlohmann::json::parse(cli({"status", "--json"}).out);
    EXPECT_EQ(state["state"], "reported");
    EXPECT_EQ(state["reported"], load_stored()->reported);
    EXPECT_EQ(cli({"dropped"}).exit_code, 0);
    EXPECT_EQ(cli({"status"}).out, "dropped: the last notes were discarded without a report\n");
    // A reported value of 0 without notes is neither pending nor reported, so status has separate
    // words for it.
    save_stored(0, {});
    EXPECT_EQ(cli({"status"}).out, "nothing to report\n");
}

TEST(Cli, UnloadableConfigurationIsNamed)
{
    // No record has been stored in this test, so every load fails.
    for (auto args : std::vector<std::vector<std::string>>{{"json"}, {"reported"}, {"dropped"}, {"status"}}) {
        program_result result = cli(args);
        EXPECT_EQ(result.exit_code, 4) << args[0];
        EXPECT_NE(result.err.find("configuration /var/flash/quillet.cfg could not be loaded"), std::string::npos);
    }
    // needed answers 1 here just as when nothing is pending, in line with Quillet_ReportNeeded,
    // which returns 0 for both.
    EXPECT_EQ(cli({"needed"}).exit_code, 1);
}

TEST(Cli, JsonToStandardOutputAppendsNothingElse)
{
    save_stored(0, {"\"x\""});
    program_result result = cli({"json"});
    EXPECT_EQ(result.out, "[\"x\"]");
    // /dev/full opens normally but refuses every write, so this reaches the write failure, where
    // json_missing_dir covers the failed open.
    EXPECT_EQ(cli({"json", "/dev/full"}).exit_code, 5);
}

} // namespace
