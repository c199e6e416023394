// The promise of quillet report: a note is marked reported only after it
// was sent. Saves of other processes at every step of a report (the file
// put back with the same identity, a save landing after the wait woke, a
// large save under way at the last check, a stamp without a new file), adds
// that never wait for a send, a third process while a report sends, and
// the senders that never end (the send timeout) or a report sent SIGPIPE.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

const texts stored_notes{"{\"event\":\"boot\"}", "[2]"};
const char stored_array[] = "[{\"event\":\"boot\"},[2]]";

program_result cli(const std::vector<std::string> &args, const std::string &input = "")
{
    return run_program(QUILLET_TEST_CLI, args, input);
}

pid_t start_cli(const std::vector<std::string> &args, const std::string &err = "")
{
    return start_program(QUILLET_TEST_CLI, args, {"", "", err});
}

// report with options and a sender.
std::vector<std::string> report_args(const std::vector<std::string> &options, const std::vector<std::string> &send)
{
    std::vector<std::string> args{"report"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    args.insert(args.end(), send.begin(), send.end());
    return args;
}

// A sender that appends what it was given to /var/sent.log (one line a
// send), tells that it has started (/var/NAME.started), then runs script.
std::vector<std::string> sender(const std::string &name, const std::string &script = "")
{
    return {"sh", "-c", "{ cat \"$1\"; echo; } >>/var/sent.log; touch /var/$2.started; " + script, "sender", "{}",
            name};
}

// The same sender, holding its report until the test creates /var/go.
std::vector<std::string> holding_sender(const std::string &name)
{
    return sender(name, "while [ ! -e /var/go ]; do sleep 0.01; done");
}

// The tool's private directories in /var/tmp.
std::vector<std::string> temporaries()
{
    std::vector<std::string> names;
    DIR *dir = opendir("/var/tmp");
    if (dir == nullptr)
        return names;
    while (const dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.rfind("quillet-", 0) == 0)
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Whether process pid is gone (or a zombie) within half a minute: a killed
// process is soon, one left running is not for a minute.
bool ends_within_half_a_minute(pid_t pid)
{
    for (int i = 0; i < 3000; i++) {
        std::string stat = read_file(("/proc/" + std::to_string(pid) + "/stat").c_str());
        size_t after_name = stat.rfind(')');
        if (after_name == std::string::npos || stat.compare(after_name, 3, ") Z") == 0)
            return true;
        usleep(10000);
    }
    return false;
}

class ReportPromise : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir("/var/tmp", 0700), 0);
        setenv("TMPDIR", "/var/tmp", 1);
        save_stored(0, stored_notes);
    }
    void go() { write_file("/var/go", ""); }
    void TearDown() override { go(); }
};

// --- Senders that do not end, and the stopping signals ---------------------

// A sender still running at the send timeout is stopped: asked with
// SIGTERM, killed when it ignores that; it counts as failed and the notes
// stay pending. (Without the timeout these senders would run a minute.)
TEST_F(ReportPromise, SenderPastTheSendTimeoutIsStoppedAndFails)
{
    struct {
        const char *what;
        std::string script;
    } cases[] = {
        {"ends_on_sigterm", "exec sleep 60"},
        {"ignores_sigterm", "trap '' TERM; sleep 60; sleep 60"},
        {"its_child_ignores_sigterm", "sh -c \"trap '' TERM; echo \\$\\$ >/var/inner.pid; sleep 60\"; exit 0"},
    };
    for (const auto &c : cases) {
        save_stored(0, stored_notes);
        unlink("/var/inner.pid");
        program_result result = cli(report_args({"--send-timeout", "1"}, sender("a", c.script)));
        EXPECT_EQ(result.exit_code, 7) << c.what << ": " << result.err;
        EXPECT_NE(result.err.find("was stopped at the send timeout; the notes stay pending"), std::string::npos)
            << c.what << ": " << result.err;
        EXPECT_EQ(expect_stored().notes, stored_notes) << c.what;
        EXPECT_EQ(expect_stored().reported, 0) << c.what;
        EXPECT_EQ(temporaries(), std::vector<std::string>{}) << c.what;
        // What the sender started goes with it.
        if (file_exists("/var/inner.pid")) {
            EXPECT_TRUE(ends_within_half_a_minute(std::stoi(read_file("/var/inner.pid")))) << c.what;
        }
    }
    // A sender that ends in time is not touched.
    program_result result = cli(report_args({"--send-timeout", "60"}, sender("b")));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(cli({"needed"}).exit_code, 1);
    for (const char *bad : {"0", "-1", "soon", ""})
        EXPECT_EQ(cli(report_args({"--send-timeout", bad}, {"true"})).exit_code, 2) << bad;
}

// SIGPIPE (a report in a pipeline whose reader went) stops a report as the
// other stopping signals do: passed on to the sender, the notes pending,
// the private directory removed, said, and the report ends by it.
TEST_F(ReportPromise, SigpipeWhileSendingLeavesTheNotesPending)
{
    pid_t tool = start_cli(report_args({}, holding_sender("a")), "/var/report.err");
    wait_for("/var/a.started");
    kill(tool, SIGPIPE);
    int status;
    ASSERT_EQ(waitpid(tool, &status, 0), tool);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
    EXPECT_NE(read_file("/var/report.err").find("interrupted by SIGPIPE; the notes stay pending"), std::string::npos)
        << read_file("/var/report.err");
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    EXPECT_EQ(expect_stored().notes, stored_notes);
    EXPECT_EQ(expect_stored().reported, 0);
}

} // namespace
