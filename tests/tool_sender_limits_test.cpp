// A report's sender held to its limits: at --send-timeout every process it
// started is stopped, also one that left its process group or session;
// such a send has failed whatever it exits; and nothing it leaves running
// holds a lock of ours.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "special_files.h"
#include "support.h"
#include "tool_support.h"

namespace {

const texts stored_notes{"{\"event\":\"boot\"}", "[2]"};

// Every process alive whose environment holds the word (NAME=VALUE).
std::vector<pid_t> alive_with(const std::string &word)
{
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    while (const dirent *entry = proc ? readdir(proc) : nullptr) {
        pid_t pid = atoi(entry->d_name);
        if (pid <= 0)
            continue;
        std::string base = "/proc/" + std::to_string(pid);
        std::string environment = read_file((base + "/environ").c_str());
        std::string stat = read_file((base + "/stat").c_str());
        size_t after_name = stat.rfind(')');
        bool zombie = after_name == std::string::npos || stat.compare(after_name, 3, ") Z") == 0;
        if (!zombie && (std::string(1, '\0') + environment).find(std::string(1, '\0') + word + '\0') !=
                           std::string::npos)
            found.push_back(pid);
    }
    if (proc)
        closedir(proc);
    return found;
}

class ToolSenderLimits : public NoHang {
protected:
    void SetUp() override
    {
        NoHang::SetUp();
        ASSERT_EQ(mkdir("/var/tmp", 0700), 0);
        setenv("TMPDIR", "/var/tmp", 1);
        save_stored(0, stored_notes);
    }
    // Each process the sender starts carries this in its environment.
    const std::string mark = "QUILLET_TEST_SENDER=" + std::to_string(getpid());
    void TearDown() override
    {
        for (pid_t pid : alive_with(mark))
            kill(pid, SIGKILL);
        NoHang::TearDown();
    }
};

// Senders that start something the process group does not reach, or
// that do not end as asked. The script is the sender's (sh -c); what
// leaves the group writes its pid to /var/escaped.pid, and a SIGTERM that
// reaches it to /var/escaped.term.
struct stubborn_sender {
    const char *what;
    const char *script;
    bool orphaned;  // what it starts outlives a process between it and the report
};

const stubborn_sender stubborn_senders[] = {
    {"child in a session of its own",
     "setsid sh -c 'trap \"echo >/var/escaped.term; exit 0\" TERM; echo $$ >/var/escaped.pid; "
     "while :; do sleep 0.1; done' & exec sleep 600",
     true},
    {"child in a group of its own that ignores SIGTERM", "$QUILLET_PEER owngroup & exec sleep 600", true},
    {"sender that joins the report's group", "exec $QUILLET_PEER joingroup sleep 600", false},
    {"orphan left in a session of its own", "(setsid sleep 600 &); exec sleep 600", true},
    {"sender that exits 0 when asked to end", "trap 'exit 0' TERM; sleep 600 & wait", false},
};

class ToolStubbornSender : public ToolSenderLimits, public testing::WithParamInterface<const stubborn_sender *> {};

// Whether this process can be the reaper of its orphans, as the report
// makes itself: the kernel's prctl, which an emulator may refuse (qemu-arm
// 7.2 answers EINVAL; the tool then runs under the same emulator).
bool can_adopt_orphans()
{
    return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0 && prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0) == 0;
}

TEST_P(ToolStubbornSender, IsStoppedAtTheTimeoutWithAllItStarted)
{
    if (GetParam()->orphaned && !can_adopt_orphans())
        GTEST_SKIP() << "no PR_SET_CHILD_SUBREAPER here (an emulator's limit; the device's kernel has it)";
    // ($QUILLET_PEER: the test peer, tests/peer.cpp, as a script starts it.)
    program_result result = cli(report_args(
        {"--send-timeout", "1"},
        {"env", mark, "QUILLET_PEER=" + shell_words(QUILLET_TEST_PEER), "sh", "-c", GetParam()->script}));
    EXPECT_EQ(result.exit_code, 7) << result.err;
    EXPECT_NE(result.err.find("was stopped at the send timeout; the notes stay pending"), std::string::npos)
        << result.err;
    EXPECT_EQ(alive_with(mark), std::vector<pid_t>{}) << "left running by the report";
    // One that left the group and got that far was asked to end first.
    if (file_exists("/var/escaped.pid") && read_file("/var/escaped.pid").find('\n') != std::string::npos) {
        EXPECT_TRUE(file_exists("/var/escaped.term"));
    }
    EXPECT_EQ(expect_stored().notes, stored_notes);
    EXPECT_EQ(cli({"needed"}).exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(Senders, ToolStubbornSender, testing::ValuesIn([] {
                             std::vector<const stubborn_sender *> cases;
                             for (const stubborn_sender &c : stubborn_senders)
                                 cases.push_back(&c);
                             return cases;
                         }()),
                         case_name());

// What a sender leaves running when it succeeds is its own: it holds no
// descriptor of the reporter lock, the savers' lock, the record or the
// report's private directory, so the next report runs at once.
TEST_F(ToolSenderLimits, WhatASenderLeavesRunningHoldsNoLockOfOurs)
{
    program_result sent = cli(report_args(
        {}, {"env", mark, "sh", "-c", "sleep 600 </dev/null >/dev/null 2>&1 & echo $! >/var/left.pid"}));
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    std::vector<pid_t> left = alive_with(mark);
    ASSERT_EQ(left.size(), 1u);

    std::string fds = "/proc/" + std::to_string(left[0]) + "/fd";
    DIR *dir = opendir(fds.c_str());
    ASSERT_NE(dir, nullptr);
    while (const dirent *entry = readdir(dir)) {
        char target[4096] = {};
        if (readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1) <= 0)
            continue;
        std::string file = target;
        for (const char *ours : {reporter_lock_path, config_lock_path, config_path})
            EXPECT_NE(file, ours) << "descriptor " << entry->d_name;
        EXPECT_EQ(file.find("/var/tmp/quillet-report-"), std::string::npos) << file;
    }
    closedir(dir);

    save_stored(0, stored_notes);
    program_result next = cli(report_args({"--no-wait"}, {"true"}));
    EXPECT_EQ(next.exit_code, 0) << next.err;
    program_result added = cli({"add", "--no-wait", "3"});
    EXPECT_EQ(added.exit_code, 0) << added.err;
}

} // namespace
