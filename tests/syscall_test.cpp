// The system calls themselves, counted for real: the peer runs under strace
// (on the device build, under qemu-arm's -strace), and the calls between two
// marks are what one operation made.
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "support.h"

namespace {

struct syscall {
    std::string name;
    std::string line;
};

// Runs the peer with args, traced, and returns the calls between its first
// and second "mark".
std::vector<syscall> traced_between_marks(const std::vector<std::string> &args)
{
    // Under qemu-arm, its -strace traces the guest's calls; elsewhere strace
    // traces the peer itself (not valgrind, where that is the emulator), and
    // LeakSanitizer, which cannot work under ptrace, is turned off.
    std::vector<std::string> command = emulator_words();
    const bool qemu = !command.empty() && command[0].find("qemu") != std::string::npos;
    if (qemu)
        command.insert(command.begin() + 1, "-strace");
    else
        command = {"strace", "-f", "-E", "ASAN_OPTIONS=detect_leaks=0", "-o", "/var/.trace"};
    command.push_back(QUILLET_TEST_PEER);
    command.insert(command.end(), args.begin(), args.end());
    program_result result = run_command(command);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::string trace = qemu ? result.err : read_file("/var/.trace");

    std::vector<syscall> calls;
    int marks = 0;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        size_t start = line.find_first_not_of("0123456789 ");
        size_t paren = line.find('(', start);
        if (start == std::string::npos || paren == std::string::npos)
            continue;
        std::string name = line.substr(start, paren - start);
        if ((name == "access" || name == "faccessat") && line.find("/var/.mark") != std::string::npos) {
            if (++marks == 2)
                break;
            continue;
        }
        if (marks == 1)
            calls.push_back({name, line});
    }
    EXPECT_EQ(marks, 2) << trace;
    return calls;
}

std::string listing(const std::vector<syscall> &calls)
{
    std::string text;
    for (const auto &call : calls)
        text += call.line + "\n";
    return text;
}

TEST(Syscalls, CachedCheckStaysWithinItsBudget)
{
    auto calls = traced_between_marks({"set", "1", "--", "needed", "mark", "needed", "mark"});
    std::map<std::string, int> count;
    for (const auto &call : calls) {
        std::string kind = call.name;
        if (kind == "openat" || kind == "open")
            kind = "open";
        else if (kind.find("stat") != std::string::npos)
            kind = "stat";
        count[kind]++;
    }
    // open, read, close: no fstat, a directory or a FIFO there reads as
    // nothing (library_stamp_path_test.cpp).
    EXPECT_EQ(count["open"], 1) << listing(calls);
    EXPECT_EQ(count["read"], 1) << listing(calls);
    EXPECT_EQ(count["close"], 1) << listing(calls);
    EXPECT_EQ(calls.size(), 3u) << "nothing else:\n" << listing(calls);
    for (const auto &call : calls) {
        if (call.name.find("open") != std::string::npos) {
            EXPECT_NE(call.line.find("/var/quillet.change"), std::string::npos) << call.line << " (only the stamp)";
        }
    }
}

// The calls on the stamp file between two marks: the indexes of its opens,
// and the calls from the first.
std::vector<size_t> stamp_opens(const std::vector<syscall> &calls)
{
    std::vector<size_t> opens;
    for (size_t i = 0; i < calls.size(); i++)
        if (calls[i].name.find("open") != std::string::npos && calls[i].line.find("/var/quillet.change") != std::string::npos)
            opens.push_back(i);
    return opens;
}

// A save replaces the stamp through one descriptor: what stood there is
// read right before the new stamp is written over it, with no call
// between, so a stamp another process writes can go unseen only in the gap
// between those two calls. The stamp seen last stands for the one before
// the save, so the stamp is not read before it; and the file is cut to the
// new stamp's length only when the stamp it replaces was longer.
struct stamp_case {
    const char *what;
    const char *found;  // the stamp file's text before the second save
    bool cut;
};

class SyscallsStamp : public testing::TestWithParam<stamp_case> {};

TEST_P(SyscallsStamp, SaveReadsTheStampItReplacesRightBeforeTheWrite)
{
    // Without a stamp given, the one the same process wrote at its save
    // before, of the same length.
    const std::string found = GetParam().found;
    if (!found.empty()) {
        save_stored(0, {"1"});
        write_file(stamp_file, found);
    }
    auto calls = found.empty() ? traced_between_marks({"set", "1", "--", "mark", "set", "2", "--", "mark"})
                               : traced_between_marks({"mark", "set", "2", "--", "mark"});
    std::vector<size_t> opens = stamp_opens(calls);
    ASSERT_EQ(opens.size(), 1u) << listing(calls);
    EXPECT_NE(calls[opens[0]].line.find("O_RDWR"), std::string::npos) << listing(calls);
    EXPECT_EQ(calls[opens[0]].line.find("O_TRUNC"), std::string::npos) << listing(calls);
    size_t read = opens[0];
    while (read < calls.size() && calls[read].name != "read")
        read++;
    ASSERT_LT(read + 2, calls.size()) << listing(calls);
    EXPECT_NE(calls[read + 1].name.find("pwrite"), std::string::npos) << listing(calls);
    EXPECT_EQ(calls[read + 2].name.rfind("ftruncate", 0) == 0, GetParam().cut) << listing(calls);  // (ftruncate64 on 32 bits)
}

INSTANTIATE_TEST_SUITE_P(Found, SyscallsStamp, testing::Values(
    stamp_case{"own_stamp", "", false},
    stamp_case{"shorter_stamp", "1-1-1", false},
    stamp_case{"longer_stamp", "4194304-99999999999-4294967295", true},
    stamp_case{"longer_than_a_read", "1234567890123456789012345678901234567890123456789012345678901234567890", true}),
    case_name());

// A save makes the calls its guarantees need and no others: the temporary
// is created at once (one that was left is found by the exclusive create,
// not looked for first), and the stamp file is opened once.
TEST(Syscalls, SaveMakesNoCallItsGuaranteesDoNotNeed)
{
    auto calls = traced_between_marks({"set", "1", "--", "mark", "set", "2", "--", "mark"});
    std::map<std::string, int> count;
    for (const auto &call : calls)
        count[call.name]++;
    EXPECT_EQ(count["unlink"] + count["unlinkat"], 0) << listing(calls);
    EXPECT_EQ(count["rename"] + count["renameat"] + count["renameat2"], 1) << listing(calls);
    EXPECT_EQ(count["fsync"], 2) << listing(calls);  // the temporary, then the directory
    EXPECT_EQ(stamp_opens(calls).size(), 1u) << listing(calls);
    int temporary_opens = 0;
    for (const auto &call : calls)
        if (call.name.find("open") != std::string::npos && call.line.find("quillet.cfg.tmp") != std::string::npos)
            temporary_opens++;
    EXPECT_EQ(temporary_opens, 1) << listing(calls);
}

TEST(Syscalls, ReadingOperationsNeverWriteTheConfiguration)
{
    save_stored(0, {"{\"a\":1}"});
    auto calls = traced_between_marks({"needed", "mark", "needed", "json", "/var/out.json", "needed", "mark"});
    for (const auto &call : calls) {
        EXPECT_EQ(call.name.find("rename"), std::string::npos) << call.line;
        EXPECT_EQ(call.name.find("unlink"), std::string::npos) << call.line;
        bool opens_config = call.line.find("/var/flash") != std::string::npos;
        bool for_writing = call.line.find("O_WRONLY") != std::string::npos ||
                           call.line.find("O_RDWR") != std::string::npos ||
                           call.line.find("O_CREAT") != std::string::npos;
        EXPECT_FALSE(opens_config && for_writing) << call.line;
        EXPECT_FALSE(call.line.find("quillet.change") != std::string::npos && for_writing) << call.line;
    }
}

} // namespace
