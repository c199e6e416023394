// Every test binary starts here. The library keeps per-process state (its
// cached record, the stamp it saw last, the host layer's counters), so every
// test needs a fresh process, and a private /var (private_var.h) that peers
// started by the test inherit.
//
// ctest runs one test a process (--gtest_filter=NAME): that test runs here.
// Run by hand with more than one test selected, the binary lists the tests
// its arguments select and runs each in a process of its own, one after
// another, with the same arguments and --gtest_filter=NAME: one line a test,
// the whole output of those that fail, exit 1 when any failed.
// QUILLET_TEST_ONE_PROCESS=1 runs the selected tests in this process instead
// (for a debugger; tests then see each other's state).
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "private_var.h"
#include "support.h"

namespace {

const char one_process[] = "QUILLET_TEST_ONE_PROCESS";

// This program's path (under an emulator too, which shows the emulated
// program's), or empty.
std::string own_path()
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    return length > 0 && static_cast<size_t>(length) < sizeof path ? std::string(path, static_cast<size_t>(length))
                                                                   : std::string();
}

// Runs this program with args (argv[0] dropped) and QUILLET_TEST_ONE_PROCESS=1,
// under the build's emulator as the tests' peers are (qemu-arm, valgrind),
// its standard output and error going to output_fd. Returns the wait
// status, or -1 when it could not be started.
int run_self(const std::vector<std::string> &args, int output_fd)
{
    std::vector<std::string> command = emulator_words();
    command.push_back(own_path());
    command.insert(command.end(), args.begin() + 1, args.end());
    std::vector<char *> argv;
    for (const std::string &word : command)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        setenv(one_process, "1", 1);
        if (dup2(output_fd, 1) < 0 || dup2(output_fd, 2) < 0)
            _exit(127);
        execvp(argv[0], argv.data());
        fprintf(stderr, "tests: cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return status;
}

// What a descriptor's file holds, from its start.
std::string contents(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t got;
    lseek(fd, 0, SEEK_SET);
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(got));
    return text;
}

// The full names of the tests that args select, as --gtest_list_tests
// prints them ("Suite." lines, then "  Name" lines; "  # ..." notes after
// either). Sets ok to false when the list could not be had.
std::vector<std::string> selected_tests(std::vector<std::string> args, int scratch_fd, bool &ok)
{
    args.push_back("--gtest_list_tests");
    const int status = run_self(args, scratch_fd);
    const std::string list = contents(scratch_fd);
    std::vector<std::string> tests;
    ok = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) {
        fputs(list.c_str(), stderr);
        return tests;
    }
    std::string suite;
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find('\n', start);
        if (end == std::string::npos)
            end = list.size();
        const std::string line = list.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        const bool is_test = line.compare(0, 2, "  ") == 0;
        const size_t from = is_test ? 2 : 0;
        const std::string word = line.substr(from, line.find(' ', from) - from);
        if (is_test)
            tests.push_back(suite + word);
        else
            suite = word;
    }
    return tests;
}

// Runs each test in a process of its own. Returns the exit status.
int run_each_in_its_own_process(const std::vector<std::string> &args)
{
    char scratch[] = "/tmp/quillet-tests-XXXXXX";
    const int scratch_fd = mkostemp(scratch, O_CLOEXEC);  // (the tests' peers need not hold it)
    if (scratch_fd < 0) {
        perror("tests: cannot make a scratch file in /tmp");
        return 2;
    }
    unlink(scratch);
    bool listed;
    const std::vector<std::string> tests = selected_tests(args, scratch_fd, listed);
    if (!listed) {
        fprintf(stderr, "tests: the tests could not be listed\n");
        return 2;
    }
    printf("%zu tests, each in a process of its own with a private /var, one after another\n",
           tests.size());
    std::vector<std::string> failed;
    size_t skipped = 0;
    for (const std::string &test : tests) {
        if (ftruncate(scratch_fd, 0) != 0 || lseek(scratch_fd, 0, SEEK_SET) != 0) {
            perror("tests: scratch file");
            return 2;
        }
        std::vector<std::string> child = args;
        child.push_back("--gtest_filter=" + test);
        const auto started = std::chrono::steady_clock::now();
        const int status = run_self(child, scratch_fd);
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started).count();
        const std::string output = contents(scratch_fd);
        std::string verdict = "[       OK ]", why;
        if (status < 0)
            why = "could not be started, ";
        else if (WIFSIGNALED(status))
            why = std::string("killed by ") + strsignal(WTERMSIG(status)) + ", ";
        else if (WEXITSTATUS(status) != 0)
            why = "exit " + std::to_string(WEXITSTATUS(status)) + ", ";
        if (!why.empty()) {
            verdict = "[  FAILED  ]";
            failed.push_back(test);
            fputs(output.c_str(), stdout);
        } else if (output.find("[  SKIPPED ] " + test) != std::string::npos) {
            verdict = "[  SKIPPED ]";
            ++skipped;
        }
        printf("%s %s (%s%lld ms)\n", verdict.c_str(), test.c_str(), why.c_str(), ms);
        fflush(stdout);
    }
    close(scratch_fd);
    printf("%zu tests: %zu passed, %zu skipped, %zu failed\n", tests.size(),
           tests.size() - skipped - failed.size(), skipped, failed.size());
    for (const std::string &test : failed)
        printf("  FAILED %s\n", test.c_str());
    return failed.empty() ? 0 : 1;
}

bool asks_for_help(const std::vector<std::string> &args)
{
    for (size_t i = 1; i < args.size(); ++i)
        if (args[i] == "--help" || args[i] == "-h" || args[i] == "-?" || args[i] == "/?" ||
            args[i] == "--gtest_help")
            return true;
    return false;
}

// With QUILLET_TEST_HAND_RUN=1 only: tests that show whether a hand run gives
// each test a fresh process and a private /var of its own, and reports a
// failure and a crash (tests/hand_run_test.sh). ctest never sees them.
int tests_in_this_process = 0;

class FreshProcess : public testing::Test {
public:
    void TestBody() override
    {
        EXPECT_EQ(++tests_in_this_process, 1) << "another test ran in this process before";
        EXPECT_NE(access("/var/hand_run_marker", F_OK), 0) << "another test's /var";
        const int fd = open("/var/hand_run_marker", O_WRONLY | O_CREAT | O_EXCL, 0644);
        EXPECT_GE(fd, 0);
        close(fd);
    }
};

class FailsOnPurpose : public testing::Test {
public:
    void TestBody() override { ADD_FAILURE() << "failed on purpose"; }
};

class CrashesOnPurpose : public testing::Test {
public:
    void TestBody() override
    {
        fputs("crashing on purpose\n", stderr);
        abort();
    }
};

void register_hand_run_tests()
{
    const char *value = getenv("QUILLET_TEST_HAND_RUN");
    if (value == nullptr || strcmp(value, "1") != 0)
        return;
    for (const char *name : {"First", "Second", "Third"})
        testing::RegisterTest("HandRun", name, nullptr, nullptr, __FILE__, __LINE__,
                              []() -> testing::Test * { return new FreshProcess; });
    testing::RegisterTest("HandRunBroken", "FailsOnPurpose", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> testing::Test * { return new FailsOnPurpose; });
    testing::RegisterTest("HandRunBroken", "CrashesOnPurpose", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> testing::Test * { return new CrashesOnPurpose; });
}

}  // namespace

// Whether the filter names one test exactly, as ctest's and the board's do
// (test names hold no wildcard, ':' or '-'): then it runs here, without a
// list first.
static bool names_one_test(const std::string &filter)
{
    return filter.find_first_of("*?:-") == std::string::npos;
}

int main(int argc, char **argv)
{
    const std::vector<std::string> args(argv, argv + argc);  // before gtest takes out its flags
    register_hand_run_tests();
    testing::InitGoogleTest(&argc, argv);
    const char *one = getenv(one_process);
    const bool in_this_process = (one != nullptr && strcmp(one, "1") == 0) ||
                                 GTEST_FLAG_GET(list_tests) || asks_for_help(args) ||
                                 names_one_test(GTEST_FLAG_GET(filter));
    if (!enter_private_var("tests", "512m"))
        return 2;
    return in_this_process ? RUN_ALL_TESTS() : run_each_in_its_own_process(args);
}
