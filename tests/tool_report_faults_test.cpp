// The report's promise where a small slip in the cycle would break it and
// the other suites would not see it: each test puts a real process where
// the slip shows (a save during the send, a signal after the marking's
// file is in place, a saver stopped past the savers' wait, a save right as
// the report lets go of the savers' turn, senders at the send timeout, a
// sender that leaves a process behind) and checks what a user sees: exit
// codes, the gist of messages, the file, the stamp, processes alive.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "tool_support.h"

extern char **environ;

namespace {

const texts stored_notes{"{\"event\":\"boot\"}", "[2]"};
const std::string stored_array = "[{\"event\":\"boot\"},[2]]";

// A shell loop that runs until the test creates /var/go.
const std::string until_go = "while [ ! -e /var/go ]; do sleep 0.01; done";

// The program's own words (with the emulator's, if any) for a shell line.
// The tool run with shim preloaded and the environment settings given.
// qemu-user takes the guest's preload as an option; natively (or under
// valgrind) it is the environment's.
std::vector<std::string> tool_with_shim(const char *shim, const std::vector<std::string> &settings,
                                        const std::vector<std::string> &args)
{
    std::vector<std::string> command{"env"};
    command.insert(command.end(), settings.begin(), settings.end());
    std::vector<std::string> emulator = emulator_words();
    bool qemu = !emulator.empty() && emulator[0].find("qemu") != std::string::npos;
    if (!qemu)
        command.push_back(std::string("LD_PRELOAD=") + shim);
    command.insert(command.end(), emulator.begin(), emulator.end());
    if (qemu)
        command.insert(command.end(), {"-E", std::string("LD_PRELOAD=") + shim});
    command.push_back(QUILLET_TEST_CLI);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// Starts a whole command line as it is (its first word found on the PATH),
// its standard error to the file err.
pid_t start_command_line(std::vector<std::string> command, const std::string &err)
{
    std::vector<char *> argv;
    for (std::string &word : command)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << "cannot start " << argv[0];
    return spawned == 0 ? pid : -1;
}

pid_t pid_in(const char *path)
{
    std::string text = read_file(path);
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

class ToolReportSlips : public testing::Test {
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

// --- What another process saved during the send ----------------------------

const std::string boot = "{\"event\":\"boot\"}";

struct saved_during_the_send {
    const char *what;
    std::vector<std::string> set;  // the notes another process sets while the report sends
    int report_exit;
    texts notes;                   // pending afterwards
    // Where the tool holds the savers' turn it counts the saves since the
    // export, and a set is never taken for an add: exit 8, all pending.
    bool a_set_is_a_change = false;
};

class ToolReportSlipsDuringTheSend : public ToolReportSlips,
                                     public testing::WithParamInterface<saved_during_the_send> {};

// Notes stay pending as "added meanwhile" only when the file begins with
// the exported notes (where the tool holds the savers' turn, only when they
// were added, too): a set of more notes than were exported, other ones,
// is a change (exit 8, all of them pending), not the exported ones with a
// rest; marking them so would lose the first ones unsent.
TEST_P(ToolReportSlipsDuringTheSend, OnlyNotesAfterTheExportedOnesAreKeptAsAdded)
{
    const saved_during_the_send &c = GetParam();
    pid_t reporter = start_cli(report_args({}, sender("a", until_go)), "/var/report.err");
    wait_for("/var/a.started");
    std::vector<std::string> args{"set"};
    args.insert(args.end(), c.set.begin(), c.set.end());
    program_result set = cli(args);
    EXPECT_EQ(set.exit_code, 0) << set.err;
    go();
    const bool changed = c.a_set_is_a_change && tool_holds_save_turn;
    EXPECT_EQ(wait_program(reporter), changed ? 8 : c.report_exit) << read_file("/var/report.err");
    stored_record stored = expect_stored();
    EXPECT_EQ(stored.notes, (changed ? texts{boot, "[2]", "\"z\""} : c.notes));
    EXPECT_EQ(stored.reported, 0);
    EXPECT_EQ(read_file("/var/sent.log"), stored_array + "\n");  // one send, of the notes exported
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolReportSlipsDuringTheSend, testing::Values(
    saved_during_the_send{"three_other_notes", {"\"x\"", "\"y\"", "\"z\""}, 8, {"\"x\"", "\"y\"", "\"z\""}},
    saved_during_the_send{"exported_ones_swapped_and_one_more", {"[2]", boot, "\"z\""}, 8, {"[2]", boot, "\"z\""}},
    saved_during_the_send{"first_exported_one_kept_then_others", {boot, "\"y\"", "\"z\""}, 8,
                          {boot, "\"y\"", "\"z\""}},
    saved_during_the_send{"exported_ones_then_one_more", {boot, "[2]", "\"z\""}, 0, {"\"z\""}, true}),
    case_name());

// --- A stopping signal once the marking's file is in place ------------------

// SIGTERM comes right after the marking's file replaced the record and
// before its stamp is written (another process sends it, run by the stamp
// shim at the stamp's open): the marking is in place, so the report goes
// on to its stamp, says the notes were reported, and then ends by the
// signal. A caller of the library that had the record cached (this
// process) sees the change. Had it said "before the marking", the file
// would say reported while the report said pending, and without the stamp
// no cached caller would ever reload.
TEST_F(ToolReportSlips, SignalAfterTheMarkingsFileIsInPlaceEndsAfterItsStamp)
{
    if (under_address_sanitizer())
        GTEST_SKIP() << "the preloaded shim would come before the sanitizer's runtime";
    ASSERT_EQ(Quillet_ReportNeeded(), 1);  // cached here
    std::optional<std::string> stamp_before = current_stamp();
    std::vector<std::string> command =
        tool_with_shim(QUILLET_TEST_STAMP_WRITE_SHIM,
                       {"QUILLET_BEFORE_STAMP_WRITE=kill -TERM $PPID", std::string("QUILLET_STAMP_PATH=") + stamp_file},
                       report_args({}, sender("a")));
    pid_t tool = start_command_line(command, "/var/report.err");
    int status = wait_within_a_minute(tool);
    ASSERT_NE(status, -1) << "the report still runs after a minute";
    std::string err = read_file("/var/report.err");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << ": " << err;
    EXPECT_NE(err.find("SIGTERM when the marking was in place; the notes were reported"), std::string::npos) << err;
    EXPECT_EQ(err.find("stay pending"), std::string::npos) << err;
    stored_record stored = expect_stored();
    EXPECT_GT(stored.reported, 1);
    EXPECT_EQ(stored.notes, texts{});
    EXPECT_NE(current_stamp(), stamp_before);
    EXPECT_EQ(Quillet_ReportNeeded(), 0);  // reloaded at the stamp
    EXPECT_EQ(read_file("/var/sent.log"), stored_array + "\n");
    EXPECT_EQ(tool_temporaries(), std::vector<std::string>{});
}

// --- The savers' turn ------------------------------------------------------

// Reads what came on the inotify descriptor fd within timeout_ms: for each
// event on the file named name, its mask.
std::vector<uint32_t> events_on(int fd, const std::string &name, int timeout_ms)
{
    std::vector<uint32_t> masks;
    struct pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) <= 0)
        return masks;
    alignas(struct inotify_event) char buffer[4096];
    ssize_t got = read(fd, buffer, sizeof buffer);
    for (ssize_t at = 0; got > 0 && at < got;) {
        const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + at);
        if (event->len > 0 && name == event->name)
            masks.push_back(event->mask);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
    return masks;
}

// A saver stopped in the middle of its save (it holds the savers' turn)
// past the time a save waits for its turn: the report's turn does not
// come, and it marks nothing (exit 6, the notes pending). The saver is let
// go once the report gave up its wait (it closed the lock file) and has
// either ended or opened the lock file again (a save of its own, which
// would then land after the saver's); the saver's note, which it was told
// is stored, stays pending and is never written over.
TEST_F(ToolReportSlips, SaverStoppedPastTheWaitForItsTurnKeepsItsNote)
{
    if (!tool_holds_save_turn)
        GTEST_SKIP() << "built against a device's store there is no savers' turn to hold";
    held_peer saver({"hold", "write", "set", "\"late\"", "--"});
    ASSERT_TRUE(saver.wait_held());
    int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0) << strerror(errno);
    ASSERT_GE(inotify_add_watch(watch, flash_dir, IN_OPEN | IN_CLOSE_WRITE), 0) << strerror(errno);
    const std::string lock_name = std::string(config_lock_path).substr(std::string(config_lock_path).rfind('/') + 1);

    pid_t reporter = start_cli(report_args({}, sender("a")), "/var/report.err");
    bool gave_up = false, ended = false;
    int status = 0;
    for (int i = 0; i < 6000 && !ended; i++) {  // (a minute: only a run that hangs)
        bool opened_again = false;
        for (uint32_t mask : events_on(watch, lock_name, 10)) {
            if (mask & IN_CLOSE_WRITE)
                gave_up = true;
            else if ((mask & IN_OPEN) && gave_up)
                opened_again = true;
        }
        ended = waitpid(reporter, &status, WNOHANG) == reporter;
        if (opened_again)
            break;
    }
    close(watch);
    EXPECT_TRUE(gave_up || ended);
    EXPECT_EQ(saver.finish(), "set 1\n");
    if (!ended)
        status = wait_within_a_minute(reporter);
    ASSERT_NE(status, -1) << "the report still runs after a minute";
    std::string err = read_file("/var/report.err");
    ASSERT_TRUE(WIFEXITED(status)) << status << ": " << err;
    // (8: where the report's turn came after all, it found the saver's note.)
    EXPECT_TRUE(WEXITSTATUS(status) == 6 || WEXITSTATUS(status) == 8) << WEXITSTATUS(status) << ": " << err;
    EXPECT_NE(err.find("stay pending"), std::string::npos) << err;
    stored_record stored = expect_stored();
    EXPECT_EQ(stored.notes, texts{"\"late\""});
    EXPECT_EQ(stored.reported, 0);
    EXPECT_EQ(read_file("/var/sent.log"), stored_array + "\n");
}

// Another process's save let in right as the report lets go of the savers'
// turn after the marking (the turn shim runs it at the second release; the
// first ends the reading of the record to export) lands after the marking:
// the exported notes are marked, and the other process's notes stay
// pending, neither written over nor marked reported unsent.
TEST_F(ToolReportSlips, SaveRightAfterTheReportLetsGoOfTheTurnStaysPending)
{
    if (!tool_holds_save_turn)
        GTEST_SKIP() << "built against a device's store there is no savers' turn to hold";
    if (under_address_sanitizer())
        GTEST_SKIP() << "the preloaded shim would come before the sanitizer's runtime";
    std::string save = shell_words(QUILLET_TEST_PEER) + " set '\"late\"' -- >/var/peer.out";
    std::vector<std::string> command =
        tool_with_shim(QUILLET_TEST_TURN_RELEASE_SHIM,
                       {"QUILLET_AFTER_TURN=" + save, "QUILLET_AFTER_TURN_RELEASE=2",
                        std::string("QUILLET_TURN_PATH=") + config_lock_path},
                       report_args({}, sender("a")));
    program_result result = run_command(command);
    EXPECT_EQ(read_file("/var/peer.out"), "set 1\n");  // the save ran, at the report's release
    // (8: where the turn was let go of before the last check, the report
    // found the other notes and marked nothing.)
    EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 8) << result.exit_code << ": " << result.err;
    stored_record stored = expect_stored();
    EXPECT_EQ(stored.notes, texts{"\"late\""});
    EXPECT_EQ(stored.reported, 0);
    EXPECT_EQ(read_file("/var/sent.log"), stored_array + "\n");
}

// --- The send timeout ------------------------------------------------------

struct at_the_timeout {
    const char *what;
    std::string script;  // the sender's, after it started
};

class ToolReportSlipsAtTheTimeout : public ToolReportSlips,
                                    public testing::WithParamInterface<at_the_timeout> {};

// A sender still running at the send timeout is first asked to end
// (SIGTERM: its trap runs, and says so in /var/asked), and whatever it
// exits with then, it failed: the notes stay pending (exit 7). When the
// report has ended, the sender and what it started (/var/inner.pid, in
// its process group) are gone, though neither would end by itself.
TEST_P(ToolReportSlipsAtTheTimeout, SenderIsAskedToEndAndCountsAsFailed)
{
    const at_the_timeout &c = GetParam();
    pid_t reporter =
        start_cli(report_args({"--send-timeout", "1"}, sender("a", "echo $$ >/var/sender.pid; " + c.script)),
                  "/var/report.err");
    int status = wait_within_a_minute(reporter);
    if (status == -1) {
        go();  // the report waits for a sender that was never stopped
        wait_program(reporter);
        FAIL() << "the report still runs a minute after the send timeout";
    }
    std::string err = read_file("/var/report.err");
    ASSERT_TRUE(WIFEXITED(status)) << status << ": " << err;
    EXPECT_EQ(WEXITSTATUS(status), 7) << err;
    EXPECT_NE(err.find("was stopped at the send timeout; the notes stay pending"), std::string::npos) << err;
    EXPECT_EQ(expect_stored().notes, stored_notes);
    EXPECT_EQ(expect_stored().reported, 0);
    // The trap is armed once /var/ready is there; a sender so slow to start
    // that the timeout came first was ended before it could ask.
    if (file_exists("/var/ready")) {
        EXPECT_EQ(read_file("/var/asked"), "TERM\n") << "the sender was not asked to end before it was killed";
    } else {
        std::cout << "the sender was not ready at the send timeout\n";
    }
    for (const char *pid_file : {"/var/sender.pid", "/var/inner.pid"}) {
        pid_t pid = pid_in(pid_file);
        if (pid > 0) {
            EXPECT_TRUE(ends_within_half_a_minute(pid)) << pid_file << ": still running";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolReportSlipsAtTheTimeout, testing::Values(
    // exits 0 when asked: still a failed send
    at_the_timeout{"exits_0_when_asked", "trap 'echo TERM >/var/asked; exit 0' TERM; touch /var/ready; " + until_go},
    // leaves a child that would run on: it goes with the sender's group
    at_the_timeout{"leaves_a_child", "{ " + until_go + "; } & echo $! >/var/inner.pid; "
                   "trap 'echo TERM >/var/asked; exit 3' TERM; touch /var/ready; wait"}),
    case_name());

// --- The reporter lock -----------------------------------------------------

// A sender that leaves a process running (a daemon of its own, in another
// session) does not hold the reporter lock: the next report runs. (Had the
// sender inherited the lock's descriptor, the process it left would hold
// the lock, and every report after it would wait or, with --no-wait, exit
// 9.)
TEST_F(ToolReportSlips, ProcessLeftBySenderDoesNotHoldUpTheNextReport)
{
    std::string leave = "setsid sh -c 'echo $$ >/var/left.pid; " + until_go +
                        "' </dev/null >/dev/null 2>&1 & while [ ! -s /var/left.pid ]; do sleep 0.01; done";
    program_result first = cli(report_args({}, sender("a", leave)));
    EXPECT_EQ(first.exit_code, 0) << first.err;
    save_stored(0, {"3"});
    program_result second = cli(report_args({"--no-wait"}, sender("b")));
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(read_file("/var/sent.log"), stored_array + "\n[3]\n");
    EXPECT_EQ(cli({"needed"}).exit_code, 1);
    pid_t left = pid_in("/var/left.pid");
    if (left > 0)
        kill(left, SIGKILL);
}

} // namespace
