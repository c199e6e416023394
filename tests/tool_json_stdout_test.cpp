// "quillet json -": the array goes through a private temporary under
// $TMPDIR that has no name while the tool runs, so a killed tool leaves
// nothing behind; a read error on it is a failure, never a short array
// with exit 0.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.h"

namespace {

const char tmpdir[] = "/var/tmpdir";

// The names in dir.
std::vector<std::string> names_in(const char *dir)
{
    std::vector<std::string> names;
    DIR *stream = opendir(dir);
    if (stream == nullptr)
        return {"(cannot be read)"};
    for (dirent *entry; (entry = readdir(stream)) != nullptr;) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(stream);
    return names;
}

// The tool with TMPDIR set (and any further variables), standard output a
// file read afterwards.
program_result json_with(const std::string &dir, const std::vector<std::string> &variables = {})
{
    std::vector<std::string> command{"env", "TMPDIR=" + dir};
    command.insert(command.end(), variables.begin(), variables.end());
    for (const std::string &word : emulator_words())
        command.push_back(word);
    command.push_back(QUILLET_TEST_CLI);
    command.push_back("json");
    command.push_back("-");
    return run_command(command);
}

// Notes that make an array of more than size bytes.
texts notes_of_size(size_t size)
{
    texts notes;
    for (size_t made = 0; made <= size; made += 1003)
        notes.push_back("\"" + std::string(1000, 'n') + "\"");
    return notes;
}

TEST(ToolJsonToStdout, TemporaryGoesUnderTmpdir)
{
    save_stored(0, {"[1]", "{\"b\":2}"});
    ASSERT_EQ(mkdir(tmpdir, 0700), 0);
    program_result result = json_with(tmpdir);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "[[1],{\"b\":2}]");
    EXPECT_EQ(names_in(tmpdir), std::vector<std::string>{});

    // (valgrind, which runs the tool in that build, needs a TMPDIR of its own
    // that works.)
    std::vector<std::string> emulator = emulator_words();
    if (!emulator.empty() && emulator[0].find("valgrind") != std::string::npos)
        return;

    // A TMPDIR that does not exist is named, and nothing is written.
    result = json_with("/var/no-such-dir");
    EXPECT_EQ(result.exit_code, 5);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("cannot create a temporary file in /var/no-such-dir: No such file or directory"),
              std::string::npos)
        << result.err;

    // A full TMPDIR is named as the place that could not take the array.
    ASSERT_EQ(mkdir("/var/full", 0700), 0);
    ASSERT_EQ(mount("tmpfs", "/var/full", "tmpfs", 0, "size=64k"), 0);
    fill_file("/var/full/filler");
    result = json_with("/var/full");
    EXPECT_EQ(result.exit_code, 5);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("could not write the whole array to the temporary file in /var/full"), std::string::npos)
        << result.err;
}

// Without /proc the library cannot reach a nameless file; the temporary
// then keeps its name until the export is done and goes right after.
TEST(ToolJsonToStdout, WithoutProcTheNamedTemporaryGoes)
{
    if (under_address_sanitizer())
        GTEST_SKIP() << "the sanitizer's runtime needs /proc";
    if (!emulator_words().empty())
        GTEST_SKIP() << "the emulator needs /proc";
    save_stored(0, notes_of_size(200000));
    ASSERT_EQ(mkdir(tmpdir, 0700), 0);
    ASSERT_EQ(mount("tmpfs", "/proc", "tmpfs", 0, "size=4k"), 0);  // this test process's own namespace
    program_result result = json_with(tmpdir);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_GT(result.out.size(), 200000u);
    EXPECT_EQ(result.out.front(), '[');
    EXPECT_EQ(result.out.back(), ']');
    EXPECT_EQ(names_in(tmpdir), std::vector<std::string>{});
}

// Where the tool's descriptor fd points.
std::string fd_target(pid_t pid, const std::string &fd)
{
    char target[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + fd;
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : "";
}

// Whether pid holds a file under dir that has no name (readlink shows a
// removed file as "PATH (deleted)").
bool holds_nameless_file_in(pid_t pid, const std::string &dir)
{
    for (const std::string &fd : names_in(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        std::string target = fd_target(pid, fd);
        const std::string deleted = " (deleted)";
        if (target.rfind(dir + "/", 0) == 0 && target.size() > deleted.size() &&
            target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
            return true;
    }
    return false;
}

class ToolKilledDuringExport : public testing::TestWithParam<int> {};

// The tool blocks on a full pipe while it copies the array; whatever ends
// it then, its temporary (open, under TMPDIR) never had a name to leave.
TEST_P(ToolKilledDuringExport, LeavesNothingBehind)
{
    save_stored(0, notes_of_size(1 << 20));
    ASSERT_EQ(mkdir(tmpdir, 0700), 0);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    ASSERT_EQ(setenv("TMPDIR", tmpdir, 1), 0);
    program_streams streams;
    streams.out_fd = pipe_fds[1];
    pid_t pid = start_program(QUILLET_TEST_CLI, {"json", "-"}, streams);
    unsetenv("TMPDIR");
    close(pipe_fds[1]);
    ASSERT_GT(pid, 0);

    // Until it holds one, or has ended (it blocks on the full pipe first:
    // however slowly it starts, it is seen).
    bool seen = false;
    siginfo_t ended = {};
    while (!(seen = holds_nameless_file_in(pid, tmpdir)) &&
           !(waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid))
        usleep(1000);
    EXPECT_TRUE(seen) << "the tool never held a nameless temporary under " << tmpdir;
    EXPECT_EQ(names_in(tmpdir), std::vector<std::string>{});
    ASSERT_EQ(kill(pid, GetParam()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
    close(pipe_fds[0]);
    EXPECT_EQ(names_in(tmpdir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, ToolKilledDuringExport, testing::Values(SIGTERM, SIGHUP, SIGINT, SIGKILL),
                         [](const testing::TestParamInfo<int> &param) { return std::string(sigabbrev_np(param.param)); });

struct read_fault_case {
    const char *what;
    size_t fail_from;        // the offset from which reads of the temporary fail
    std::string err_part;
};

class ToolReadBackFails : public testing::TestWithParam<read_fault_case> {};

// A read error on the temporary is exit 5 with its reason; standard output
// holds what was copied before (never more), and the tool says whether it
// wrote a part.
TEST_P(ToolReadBackFails, IsAFailure)
{
    if (const char *why = why_no_preloaded_shim())
        GTEST_SKIP() << why;
    save_stored(0, notes_of_size(200000));
    ASSERT_EQ(mkdir(tmpdir, 0700), 0);
    const read_fault_case &c = GetParam();
    program_result result = json_with(tmpdir, {std::string("LD_PRELOAD=") + QUILLET_TEST_READ_FAULT,
                                               "QUILLET_TEST_READ_FAULT_AFTER=" + std::to_string(c.fail_from)});
    EXPECT_EQ(result.exit_code, 5) << result.err;
    EXPECT_EQ(result.out.size(), c.fail_from);
    EXPECT_NE(result.err.find("cannot read the temporary file back (Input/output error); " + c.err_part),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
    EXPECT_EQ(names_in(tmpdir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolReadBackFails, testing::Values(
    read_fault_case{"at_once", 0, "nothing was written"},
    read_fault_case{"after_64k", 65536, "standard output holds a part of the array"}),
    case_name());

} // namespace
