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

// Whether the tool runs in a small address space here: a plain host build
// under the limit above, or the 32-bit device build in its own.
bool memory_is_limited()
{
    return !under_address_sanitizer() && (emulator_words().empty() || sizeof(void *) == 4);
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
// error (it cannot be held), instead of ending the tool by an uncaught
// out-of-memory exception; nothing is stored.
TEST(ToolEndlessInput, IsRefusedWithoutASignal)
{
    if (!memory_is_limited())
        GTEST_SKIP() << "the tool has no small address space in this build";
    save_stored(0, {"\"old\""});
    program_result result = run_command(tool_command("yes 1 | \"$@\"", {"set", "-"}));
    EXPECT_EQ(result.exit_code, 3) << result.err;
    EXPECT_NE(result.err.find("too large to hold"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
    EXPECT_EQ(expect_stored().notes, texts{"\"old\""});
}

} // namespace
