// The quillet command-line tool: every command, its output and exit codes.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support.h"
#include "tool_support.h"

namespace {

// Runs the quillet command-line tool as a child process and holds its exit code, standard output
// and standard error against tables of expected values. Tests mostly plant a record with
// save_stored, run one command through cli or run_command, and then read back the record, its file
// or the stamp to see what the command changed. The stored time and notes together select the
// state: time 0 with notes is pending, 0 without notes is nothing, 1 is dropped, and a real time
// is reported. Tables with a what field use it as the test's name.
struct cli_case {
    const char *what;
    std::vector<std::string> args;
    std::string input;
    // The codes tell causes apart in these tables: 0 for success, 1 when no report is pending, 2
    // for a wrong command line, 3 for input that cannot be taken, 5 for output that cannot be
    // written, 6 for a record that cannot be saved.
    int exit_code;
    std::string out;       // expected standard output, exactly
    std::string err_part;  // a part of standard error ("" for none at all)
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of the struct.
// Without it a failing case would be printed as a dump of the object's bytes.
void PrintTo(const cli_case &c, std::ostream *out)
{
    *out << c.what;
}

class ToolCliFreshState : public testing::TestWithParam<cli_case> {};

// Each case starts with two pending notes stored.
TEST_P(ToolCliFreshState, ExitCodeAndOutput)
{
    // The time 0 beside two notes makes the record pending, which is why the table expects
    // "needed" to exit 0 and "status" to count 2 notes.
    save_stored(0, {"{\"a\":1}", "[2]"});
    const cli_case &c = GetParam();
    program_result result = cli(c.args, c.input);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_EQ(result.out, c.out);
    // An empty err_part is a demand for silence, not a check left out: any warning on standard
    // error fails the case.
    if (c.err_part.empty()) {
        EXPECT_EQ(result.err, "");
    } else {
        EXPECT_NE(result.err.find(c.err_part), std::string::npos) << result.err;
    }
    if (!result.err.empty()) {  // failures say so in one line
        // The first newline has to be the last character, so this catches both a second line and a
        // message without its final newline.
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    }
}

// The lambda turns what into the test's name, so each what must be unique and hold only letters,
// digits and underscores. In set_invalid_stdin the blank line is not counted: the input "1", "",
// "[" makes "[" note 2, not note 3.
INSTANTIATE_TEST_SUITE_P(Cases, ToolCliFreshState, testing::Values(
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
    cli_case{"help_unknown_command", {"help", "bogus"}, "", 2, "", "unknown command 'bogus'; try 'quillet --help'"},
    cli_case{"extra_argument", {"reported", "now"}, "", 2, "", "takes no arguments"},
    cli_case{"no_command", {}, "", 2, "", "no command given"},
    cli_case{"version", {"--version"}, "", 0, "quillet " QUILLET_TEST_VERSION "\n", ""}),
    [](const testing::TestParamInfo<cli_case> &param) { return std::string(param.param.what); });

// Input and output at their edges: every valid note is taken, input is
// taken whole or not at all, output errors are failures, and the tool never
// ends with a signal. Standard input or output may be redirected (a
// directory cannot be read; /dev/full takes no byte).
struct io_case {
    const char *what;
    std::vector<std::string> args;
    std::string input;
    // Pasted unquoted into the script that sh runs, so it has to be valid shell redirection
    // syntax, such as ">/dev/full".
    const char *redirect;  // for the shell, or ""
    int exit_code;
    std::string err_part;  // "" for none at all
    // Compared as text, so a number must come back spelled as it was given: "1e999" may not turn
    // into another form or be rounded.
    texts stored;          // the notes afterwards
};

void PrintTo(const io_case &c, std::ostream *out)
{
    *out << c.what;
}

class ToolCliInputOutput : public testing::TestWithParam<io_case> {};

// A valid JSON number of about 7.8e399, beyond the largest double (about 1.8e308). It shows that a
// note is not refused or altered for being too large to convert.
const std::string digits_400(400, '7');
// Both the record planted before each case and the one expected after a failure. A case that names
// it as stored asserts that the command left the notes alone.
const texts stored_before{"{\"a\":1}"};

TEST_P(ToolCliInputOutput, TakesAllOrNothingAndFailsLoudly)
{
    save_stored(0, stored_before);
    const io_case &c = GetParam();
    // The last "sh" becomes $0, so "$@" starts at the emulator's words or the tool. The exec puts
    // the program in the shell's place, so the exit status seen is its own and not one the shell
    // made of it.
    std::vector<std::string> command{"sh", "-c", std::string("exec \"$@\" ") + c.redirect, "sh"};
    for (const std::string &word : emulator_words())
        command.push_back(word);
    command.push_back(QUILLET_TEST_CLI);
    command.insert(command.end(), c.args.begin(), c.args.end());
    program_result result = run_command(command, c.input);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    if (c.err_part.empty()) {
        EXPECT_EQ(result.err, "");
    } else {
        EXPECT_NE(result.err.find(c.err_part), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
    }
    EXPECT_EQ(load_stored()->notes, c.stored);
}

// The NUL case passes the length 9 because a plain literal would end at the NUL, after 4 bytes.
// The byte order mark is a literal apart from "1", since a hex escape would take the 1 as one more
// digit. Errors about a NUL count lines of input, while those about bad JSON count notes.
INSTANTIATE_TEST_SUITE_P(Cases, ToolCliInputOutput, testing::Values(
    io_case{"huge_numbers", {"set", "--", "1e999", "-1e999", digits_400}, "", "", 0, "",
            {"1e999", "-1e999", digits_400}},
    io_case{"huge_numbers_stdin", {"set", "-"}, "1e999\n-1e999\n" + digits_400 + "\n", "", 0, "",
            {"1e999", "-1e999", digits_400}},
    io_case{"huge_number_in_object", {"set", "{\"x\":[-1E+999]}"}, "", "", 0, "", {"{\"x\":[-1E+999]}"}},
    io_case{"byte_order_mark", {"set", "\xef\xbb\xbf" "1"}, "", "", 3, "byte order mark", stored_before},
    io_case{"lone_surrogate", {"set", "\"\\ud800\""}, "", "", 3, "not valid JSON", stored_before},
    io_case{"bad_utf8", {"set", "\"\xc3\""}, "", "", 3, "not valid JSON", stored_before},
    io_case{"nul_on_stdin", {"set", "-"}, std::string("[1]\n\0[2]\n", 9), "", 3, "line 2 of standard input holds a NUL",
            stored_before},
    io_case{"stdin_unreadable", {"set", "-"}, "", "</var/flash", 3, "cannot read standard input", stored_before},
    io_case{"status_full", {"status"}, "", ">/dev/full", 5, "cannot write to standard output", stored_before},
    io_case{"status_json_full", {"status", "--json"}, "", ">/dev/full", 5, "cannot write", stored_before},
    io_case{"needed_verbose_full", {"needed", "-v"}, "", ">/dev/full", 5, "cannot write", stored_before},
    io_case{"json_stdout_full", {"json", "-"}, "", ">/dev/full", 5, "could not write the whole array", stored_before},
    io_case{"help_full", {"--help"}, "", ">/dev/full", 5, "cannot write", stored_before},
    io_case{"command_help_full", {"report", "--help"}, "", ">/dev/full", 5, "cannot write", stored_before},
    io_case{"version_full", {"--version"}, "", ">/dev/full", 5, "cannot write", stored_before},
    io_case{"watch_full", {"watch", "--timeout", "0"}, "", ">/dev/full", 5, "cannot write", stored_before},
    io_case{"unknown_in_bundle", {"needed", "-xv"}, "", "", 2, "unknown option '-x'", stored_before},
    io_case{"unknown_long", {"status", "--colour=red"}, "", "", 2, "unknown option '--colour'", stored_before},
    io_case{"value_not_taken", {"status", "--json=1"}, "", "", 2, "option '--json' takes no value", stored_before},
    io_case{"value_missing", {"watch", "--timeout"}, "", "", 2, "option '--timeout' needs a value", stored_before},
    io_case{"timeout_not_a_number", {"watch", "--timeout", "soon"}, "", "", 2, "whole number of seconds", stored_before},
    io_case{"report_without_command", {"report", "--"}, "", "", 2, "needs a COMMAND", stored_before}),
    [](const testing::TestParamInfo<io_case> &param) { return std::string(param.param.what); });

// A read-only or a full flash: nothing changes, and every command that
// saves says so.
struct unsavable_flash {
    const char *what;
    // A plain function pointer, so the lambdas in the table can capture nothing. It returns void
    // because the ASSERT macros inside can only be used in a function that does.
    void (*make)();
    // Starts with ": " because the test appends it to the command's own message, and stops where
    // text that depends on the build or the record follows, such as the bytes needed.
    const char *cause;  // as the failure names it
};

const unsavable_flash unsavable_flashes[] = {
    {"read_only",
     [] {
         // Two calls are needed, as a bind mount ignores the read-only flag when it is first made.
         // The remount then sets the flag on this mount alone, not on the file system beneath it.
         ASSERT_EQ(mount("/var/flash", "/var/flash", "none", MS_BIND, nullptr), 0);
         ASSERT_EQ(mount("none", "/var/flash", "none", MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
     },
     ": /var/flash is on a read-only file system; "},
    {"full",
     [] { fill_file("/var/flash/filler"); },
     ": no space left on /var/flash (0 bytes free, the record needs "},
};

class ToolUnsavableFlash : public testing::TestWithParam<unsavable_flash> {};

TEST_P(ToolUnsavableFlash, ChangesAreFailures)
{
    // A small file system of the test's own, so that filling it is quick and ends at a known
    // limit. It hides what /var/flash held, so the record has to be saved after this mount and
    // before make() turns saving into a failure.
    ASSERT_EQ(mount("tmpfs", "/var/flash", "tmpfs", 0, "size=64k"), 0);
    save_stored(0, {"1"});
    const std::string file = read_file(config_file);
    GetParam().make();
    // "true" succeeds, so the failure of "report" comes from saving the outcome and not from the
    // command it ran.
    struct {
        std::vector<std::string> args;
        const char *err_part;
    } cases[] = {
        {{"set", "2"}, "could not be stored"},
        {{"reported"}, "could not be saved"},
        {{"dropped"}, "could not be saved"},
        {{"report", "--", "true"}, "could not be saved"},
    };
    for (const auto &c : cases) {
        program_result result = cli(c.args);
        EXPECT_EQ(result.exit_code, 6) << c.args[0] << ": " << result.err;
        EXPECT_NE(result.err.find(c.err_part), std::string::npos) << result.err;
        if (c.args[0] != "report") {  // (report names no cause yet)
            // For "reported" on the full flash the text sought is "could not be saved: no space
            // left on /var/flash (0 bytes free, the record needs ", in one piece, so message and
            // cause must stand side by side.
            EXPECT_NE(result.err.find(c.err_part + std::string(GetParam().cause)), std::string::npos) << result.err;
        }
    }
    // Compared byte for byte after the four failures, and the notes must still count as pending,
    // so that a report can be tried again later.
    EXPECT_EQ(read_file(config_file), file);
    EXPECT_EQ(cli({"needed"}).exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(Flash, ToolUnsavableFlash, testing::ValuesIn(unsavable_flashes), case_name());

TEST(ToolCli, HelpForTheToolAndEveryCommand)
{
    // The empty string stands for the tool itself, which gives plain "--help" and, below, plain
    // "help".
    for (std::string command : {"", "set", "add", "needed", "json", "reported", "dropped", "status", "report", "watch",
                                "help"}) {
        std::vector<std::string> args;
        if (!command.empty())
            args.push_back(command);
        args.push_back("--help");
        program_result result = cli(args);
        EXPECT_EQ(result.exit_code, 0) << command;
        EXPECT_EQ(result.out.rfind("usage: quillet", 0), 0u) << command;
        // quillet help [COMMAND] shows the same.
        args.back() = "help";
        // Moves the last word to the front: {"set", "--help"} has become {"set", "help"} and now
        // turns into {"help", "set"}. With a single word it changes nothing.
        std::rotate(args.begin(), args.end() - 1, args.end());
        program_result help = cli(args);
        EXPECT_EQ(help.exit_code, 0) << command;
        EXPECT_EQ(help.out, result.out) << command;
    }
    EXPECT_EQ(cli({"help", "nope"}).exit_code, 2);
    EXPECT_EQ(cli({"help", "set", "add"}).exit_code, 2);
}

// watch prints each state as status does: --json the same object, and
// without it the date of a report as status shows it.
TEST(ToolCli, WatchShowsTheStateAsStatusDoes)
{
    struct {
        const char *what;
        long long reported;
        texts notes;
        // Null for the reported state, whose date is shown in local time and so cannot be written
        // down here. The expected line is then built from what status prints.
        const char *line;
    } records[] = {
        {"pending", 0, {"1", "2"}, "pending 2\n"},
        {"nothing", 0, {}, "nothing\n"},
        {"dropped", 1, {}, "dropped\n"},
        {"reported", 1766420449, {}, nullptr},
    };
    for (const auto &record : records) {
        save_stored(record.reported, record.notes);
        EXPECT_EQ(cli({"watch", "--timeout", "0", "--json"}).out, cli({"status", "--json"}).out) << record.what;
        std::string status = cli({"status"}).out;
        // Cuts the 12 characters of "reported at " from the status line and puts "reported "
        // before the rest, so the date and the final newline are compared as status printed them.
        std::string line = record.line ? record.line : "reported " + status.substr(std::string("reported at ").size());
        EXPECT_EQ(cli({"watch", "--timeout", "0"}).out, line) << record.what;
    }
    // A file that does not parse as a record is a different matter from a missing one: watch calls
    // the state "unknown" here, but "nothing" on a fresh device.
    write_file(config_file, "not a record\n");
    program_result unloadable = cli({"watch", "--timeout", "0", "--json"});
    EXPECT_EQ(nlohmann::json::parse(unloadable.out)["state"], "unknown") << unloadable.out;
}

TEST(ToolCli, SetStoresNotesFromArgumentsAndStandardInput)
{
    EXPECT_EQ(cli({"set", "{\"a\":1}", "--", "-1"}).exit_code, 3);  // "--" after a note is a note
    // Here "--" comes before the first note, so it ends the options and "-1" is taken as a note
    // instead of an unknown option.
    EXPECT_EQ(cli({"set", "--", "-1", "\"x y\""}).exit_code, 0);
    EXPECT_EQ(load_stored()->notes, (texts{"-1", "\"x y\""}));
    // Lines are split at the newline only and blank ones are dropped. The spaces and the carriage
    // return around [2] are whitespace that JSON allows, so the note is valid and is stored with
    // them.
    EXPECT_EQ(cli({"set", "-"}, "{\"line\":1}\n\n  [2]  \r\n").exit_code, 0);
    EXPECT_EQ(load_stored()->notes, (texts{"{\"line\":1}", "  [2]  \r"}));
}

TEST(ToolCli, InvalidNoteStoresNothing)
{
    save_stored(0, {"old"});
    const std::string before = read_file(config_file);
    // The valid note comes first, so a tool that stored notes one at a time would already have
    // changed the file when it reached the bad one.
    EXPECT_EQ(cli({"set", "[1]", "nope"}).exit_code, 3);
    EXPECT_EQ(read_file(config_file), before);
    // save_stored leaves no stamp, so one found here would have come from the refused set.
    EXPECT_FALSE(current_stamp());
}

TEST(ToolCli, ReportCycleAndStatusWords)
{
    EXPECT_EQ(cli({"needed"}).exit_code, 1);
    EXPECT_EQ(cli({"set", "1", "2"}).exit_code, 0);
    EXPECT_EQ(cli({"json", "/var/out.json"}).exit_code, 0);
    EXPECT_EQ(read_file("/var/out.json"), "[1,2]");
    EXPECT_EQ(cli({"reported"}).exit_code, 0);
    EXPECT_EQ(cli({"needed"}).exit_code, 1);
    program_result status = cli({"status"});
    // The time is that of the run, so only the start of the year is fixed. The check holds for the
    // years 2000 to 2099.
    EXPECT_EQ(status.out.rfind("reported at 20", 0), 0u) << status.out;
    auto state = nlohmann::json::parse(cli({"status", "--json"}).out);
    EXPECT_EQ(state["state"], "reported");
    EXPECT_EQ(state["reported"], load_stored()->reported);
    EXPECT_EQ(cli({"set", "3"}).exit_code, 0);
    EXPECT_EQ(cli({"dropped"}).exit_code, 0);
    EXPECT_EQ(cli({"status"}).out, "dropped: the last notes were discarded without a report\n");
    // A record that exists but holds neither notes nor a time reads "nothing to report". Without a
    // file the words are "nothing stored", as the fresh device test expects.
    save_stored(0, {});
    EXPECT_EQ(cli({"status"}).out, "nothing to report\n");
}

// A new device has /var/flash and no configuration file: nothing was ever
// stored, which is no failure. Nothing is written by any command.
TEST(ToolFreshDevice, NothingStoredIsNoFailure)
{
    ASSERT_FALSE(file_exists(config_file));
    struct {
        std::vector<std::string> args;
        int exit_code;
        std::string out;
    } cases[] = {
        {{"status"}, 0, "nothing stored\n"},
        {{"status", "--json"}, 0, "{\"state\":\"nothing\"}\n"},
        {{"json"}, 0, "[]"},
        {{"json", "-"}, 0, "[]"},
        {{"json", "/var/out.json"}, 0, ""},
        {{"reported"}, 1, ""},
        {{"dropped"}, 1, ""},
        {{"needed", "-v"}, 1, "no report is pending\n"},
        {{"watch", "--timeout", "0"}, 1, "nothing\n"},
    };
    // The commands run one after another on the same /var, so the single check for the file and
    // the stamp after the loop covers them all.
    for (const auto &c : cases) {
        program_result result = cli(c.args);
        EXPECT_EQ(result.exit_code, c.exit_code) << c.args[0] << ": " << result.err;
        EXPECT_EQ(result.out, c.out) << c.args[0];
        EXPECT_EQ(result.err, "") << c.args[0];
    }
    EXPECT_EQ(read_file("/var/out.json"), "[]");
    EXPECT_FALSE(file_exists(config_file));
    EXPECT_FALSE(current_stamp());
    EXPECT_EQ(cli({"json", "/var/none/out.json"}).exit_code, 5);  // the file is still opened as usual
}

// reported and dropped mark pending notes only: with none pending they exit
// 1 and the record, with the time of the last report, stays as it was.
TEST(ToolCli, MarkingWithNothingPendingChangesNothing)
{
    const long long last_report = 1766420449;
    struct {
        const char *what;
        long long reported;
    } records[] = {{"reported", last_report}, {"dropped", 1}, {"no_notes", 0}};
    // Each of the three records without notes meets both commands, six runs in all. A time of
    // 1766420449 overwritten by "dropped", or a 1 overwritten by "reported", would show as a
    // changed file.
    for (const auto &record : records) {
        save_stored(record.reported, {});
        const std::string before = read_file(config_file);
        for (const char *command : {"reported", "dropped"}) {
            program_result result = cli({command});
            EXPECT_EQ(result.exit_code, 1) << record.what << ", " << command << ": " << result.err;
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(read_file(config_file), before) << record.what << ", " << command;
        }
    }
    EXPECT_FALSE(current_stamp());
}

struct status_json_case {
    const char *what;
    long long reported;
    texts notes;
    // A POSIX TZ string, which needs no zone database. Its sign is the reverse of the one printed:
    // "CET-1" lies east and gives +01:00, "<-0330>3:30" lies west and gives -03:30.
    const char *tz;
    std::string out;
};

class ToolStatusJson : public testing::TestWithParam<status_json_case> {};

// One object a state, with the state names of "watch", and the time of a
// report in RFC 3339 with the local offset.
TEST_P(ToolStatusJson, OneSchema)
{
    const status_json_case &c = GetParam();
    save_stored(c.reported, c.notes);
    // env sets TZ for the child alone, so the zone of the test process stays as it is.
    std::vector<std::string> command{"env", std::string("TZ=") + c.tz};
    for (const std::string &word : emulator_words())
        command.push_back(word);
    command.insert(command.end(), {QUILLET_TEST_CLI, "status", "--json"});
    program_result result = run_command(command);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
}

// All the reported cases but the last two use one instant, 16:20:49 UTC, which becomes 17:20:49 at
// +01:00 and 12:50:49 at -03:30. The value 253402300800 is the first second of the year 10000,
// which the four-digit year of RFC 3339 cannot hold, so reported_at is null while the number is
// still given.
INSTANTIATE_TEST_SUITE_P(States, ToolStatusJson, testing::Values(
    status_json_case{"pending", 0, {"1"}, "UTC0", "{\"notes\":1,\"state\":\"pending\"}\n"},
    status_json_case{"nothing", 0, {}, "UTC0", "{\"state\":\"nothing\"}\n"},
    status_json_case{"dropped", 1, {}, "UTC0", "{\"state\":\"dropped\"}\n"},
    status_json_case{"reported_utc", 1766420449, {}, "UTC0",
                     "{\"reported\":1766420449,\"reported_at\":\"2025-12-22T16:20:49+00:00\",\"state\":\"reported\"}\n"},
    status_json_case{"reported_plus_one", 1766420449, {}, "CET-1",
                     "{\"reported\":1766420449,\"reported_at\":\"2025-12-22T17:20:49+01:00\",\"state\":\"reported\"}\n"},
    status_json_case{"reported_half_hour_west", 1766420449, {}, "<-0330>3:30",
                     "{\"reported\":1766420449,\"reported_at\":\"2025-12-22T12:50:49-03:30\",\"state\":\"reported\"}\n"},
    status_json_case{"reported_year_1", -62135596800, {}, "UTC0",
                     "{\"reported\":-62135596800,\"reported_at\":\"0001-01-01T00:00:00+00:00\",\"state\":\"reported\"}\n"},
    status_json_case{"reported_beyond_9999", 253402300800, {}, "UTC0",
                     "{\"reported\":253402300800,\"reported_at\":null,\"state\":\"reported\"}\n"}),
    case_name());

TEST(ToolCli, JsonToStandardOutputAppendsNothingElse)
{
    save_stored(0, {"\"x\""});
    program_result result = cli({"json"});
    // The array ends without a newline, unlike the output of status, so that what is piped on is
    // exactly the JSON text.
    EXPECT_EQ(result.out, "[\"x\"]");
    // Named as FILE, the device is refused with 2. As redirected standard output it is opened by
    // the shell, and the failed write gives 5 instead.
    EXPECT_EQ(cli({"json", "/dev/full"}).exit_code, 2);  // a device is refused (tool_export_target_test.cpp)
}

} // namespace
