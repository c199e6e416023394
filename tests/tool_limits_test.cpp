// The tool against inputs larger than memory or than any stamp it writes:
// it refuses them with one line and never ends by a signal.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.h"

namespace {

// A shell prefix that gives the tool the address space of a small device.
// Under an emulator or a sanitizer the limit would stop the emulator or the
// sanitizer's own reservations, so there none is set (the device's 32-bit
// address space is a limit of its own).
std::string small_memory()
{
    return !under_address_sanitizer() && emulator_words().empty() ? "ulimit -v 400000; " : "";
}

// The tool's command line for sh -c: the memory limit, then script, which
// runs the tool with "$@".
std::vector<std::string> tool_command(const std::string &script, const std::vector<std::string> &args)
{
    std::vector<std::string> command{"sh", "-c", small_memory() + script, "sh"};
    for (const std::string &word : emulator_words())
        command.push_back(word);
    command.push_back(QUILLET_TEST_CLI);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

struct huge_stamp_case {
    const char *what;
    std::vector<std::string> args;
    int exit_code;
};

class ToolHugeStampFile : public testing::TestWithParam<huge_stamp_case> {};

// The stamp file holds what anyone wrote there: here 8 GiB (sparse, so it
// costs no memory). The library compares its first 63 characters; the tool
// must not read it whole either, or it runs out of memory and aborts.
TEST_P(ToolHugeStampFile, NeitherAbortsNorReadsItWhole)
{
    save_stored(0, {"1"});
    int fd = open(stamp_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 8LL << 30), 0);
    close(fd);

    program_result result = run_command(tool_command("exec \"$@\"", GetParam().args));
    EXPECT_EQ(result.exit_code, GetParam().exit_code) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Commands, ToolHugeStampFile, testing::Values(
    huge_stamp_case{"watch", {"watch", "--timeout", "0"}, 1},
    huge_stamp_case{"report", {"report", "--", "true"}, 0}),
    case_name());

// Standard input without end is refused whole with one line on standard
// error as soon as it passes the store's limit, instead of being read until
// memory runs out (an uncaught out-of-memory exception, or an abort); nothing
// is stored. Where the address space can be made small, it is made too small
// for more than the limit and a little more (the input held whole, or held
// twice, fails there).
struct endless_input_case {
    const char *what;
    const char *input;  // a shell command that writes without end
};

class ToolEndlessInput : public testing::TestWithParam<endless_input_case> {};

TEST_P(ToolEndlessInput, IsRefusedAtTheStoresLimit)
{
    save_stored(0, {"\"old\""});
    const std::string memory =
        !under_address_sanitizer() && emulator_words().empty() ? "ulimit -v 100000; " : "";
    std::vector<std::string> command{"sh", "-c", memory + GetParam().input + " | \"$@\"", "sh"};
    for (const std::string &word : emulator_words())
        command.push_back(word);
    command.insert(command.end(), {QUILLET_TEST_CLI, "set", "-"});
    program_result result = run_command(command);
    EXPECT_EQ(result.exit_code, 6) << result.err;
    EXPECT_NE(result.err.find("more than the store's limit of "), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
    EXPECT_EQ(expect_stored().notes, texts{"\"old\""});
}

INSTANTIATE_TEST_SUITE_P(Inputs, ToolEndlessInput, testing::Values(
    endless_input_case{"notes", "yes 1"},
    endless_input_case{"blank_lines", "yes ''"},
    endless_input_case{"one_line", "yes | tr -d '\\n'"}),
    case_name());

} // namespace
