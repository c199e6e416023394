// The promise of quillet report: a note is marked reported only after it
// was sent. Saves of other processes at every step of a report (the file
// put back with the same identity, a save landing after the wait woke, a
// large save under way at the last check, a stamp without a new file), adds
// that never wait for a send, a third process while a report sends, and
// the senders that never end (the send timeout) or a report sent SIGPIPE.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostplatform/store_file.h"
#include "support.h"
#include "tool_support.h"

namespace {

const texts stored_notes{"{\"event\":\"boot\"}", "[2]"};
const char stored_array[] = "[{\"event\":\"boot\"},[2]]";

// The same sender, holding its report until the test creates /var/go.
std::vector<std::string> holding_sender(const std::string &name)
{
    return sender(name, "while [ ! -e /var/go ]; do sleep 0.01; done");
}

// With QUILLET_TEST_FLASH=DIR (the board's promise job: DIR is UBIFS, or
// ext4 on a virtual disk, mounted outside /var), the record's directory is
// a fresh directory of that file system, bound on the private /var/flash:
// the cases then run on the device's own file systems and kernel, whose
// times are coarse.
const char *given_flash()
{
    return getenv("QUILLET_TEST_FLASH");
}

void bind_given_flash(const char *dir)
{
    std::string fresh = std::string(dir) + "/promise-XXXXXX";
    ASSERT_NE(mkdtemp(&fresh[0]), nullptr) << fresh << ": " << strerror(errno);
    ASSERT_EQ(chmod(fresh.c_str(), 0755), 0);
    ASSERT_EQ(mount(fresh.c_str(), flash_dir, nullptr, MS_BIND, nullptr), 0) << fresh << ": " << strerror(errno);
}

class ToolReportPromise : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir("/var/tmp", 0700), 0);
        setenv("TMPDIR", "/var/tmp", 1);
        if (given_flash() != nullptr) {
            ASSERT_NO_FATAL_FAILURE(bind_given_flash(given_flash()));
        }
        save_stored(0, stored_notes);
    }
    void go() { write_file("/var/go", ""); }
    void TearDown() override { go(); }
};

// --- Other processes during the send --------------------------------------

// Runs program with args (the tool, or the peer) while a report sends and
// waits for its end, at most a minute: its exit code, or -2 when it was
// still running then (it waited for the send: it is ended).
int run_within_a_minute(const std::string &program, const std::vector<std::string> &args)
{
    pid_t pid = start_program(program, args, {"", "/var/during.out", "/var/during.err"});
    for (int i = 0; i < 6000; i++) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -2;
}

// What the file holds after the report: pending notes, or the notes
// marked reported (a report time), or dropped.
enum after { pending, marked, dropped };

struct during_send {
    const char *what;
    std::string program;  // run while the report's sender holds
    std::vector<std::string> args;
    int exit_code;        // its exit code
    int report_exit;
    texts notes;          // stored afterwards
    after state;
};

class ToolDuringTheSend : public ToolReportPromise, public testing::WithParamInterface<during_send> {
protected:
    // A report (after --wait, which ends at once: notes are pending) whose
    // sender holds while c's program runs; then the sender ends.
    void check(const during_send &c)
    {
        pid_t reporter = start_cli(report_args({"--wait", "60"}, holding_sender("a")), "/var/report.err");
        wait_for("/var/a.started");
        EXPECT_EQ(run_within_a_minute(c.program, c.args), c.exit_code) << read_file("/var/during.err");
        go();
        EXPECT_EQ(wait_program(reporter), c.report_exit) << read_file("/var/report.err");
        stored_record stored = expect_stored();
        EXPECT_EQ(stored.notes, c.notes);
        if (c.state == pending) {
            EXPECT_EQ(stored.reported, 0);
        } else if (c.state == dropped) {
            EXPECT_EQ(stored.reported, 1);
        } else {
            EXPECT_GT(stored.reported, 1);
        }
        EXPECT_EQ(read_file("/var/sent.log"), std::string(stored_array) + "\n");  // one send, of the notes stored
    }
};

// The report decides on the notes and state in the file at its marking
// and on the saves since the export: the exported ones are marked; the exported ones with more appended (an
// add, which never waits for the send) leave the rest pending; anything
// else leaves everything pending (exit 8). A save that failed elsewhere
// writes a stamp but no new file: no change. A third process arriving
// while the report sends finds the reporter lock taken.
TEST_P(ToolDuringTheSend, TheMarkingDecidesOnTheNotesInTheFile)
{
    const during_send &c = GetParam();
    if (c.args[0] == "add" && !tool_holds_save_turn)
        GTEST_SKIP() << "built against a device's store, an add waits for the report (the reporter lock)";
    check(c);
}

const std::string boot = "{\"event\":\"boot\"}";

INSTANTIATE_TEST_SUITE_P(Cases, ToolDuringTheSend, testing::Values(
    during_send{"add", QUILLET_TEST_CLI, {"add", "\"during\""}, 0, 0, {"\"during\""}, pending},
    during_send{"add_no_wait_two_notes", QUILLET_TEST_CLI, {"add", "--no-wait", "3", "[4]"}, 0, 0, {"3", "[4]"}, pending},
    during_send{"set_other_notes", QUILLET_TEST_CLI, {"set", "\"other\""}, 0, 8, {"\"other\""}, pending},
    during_send{"set_fewer_notes", QUILLET_TEST_CLI, {"set", boot}, 0, 8, {boot}, pending},
    // (The same texts stored again are not the exported notes where the
    // store counts its saves; built against a device's store the content
    // alone decides.)
    during_send{"set_the_same_notes", QUILLET_TEST_CLI, {"set", boot, "[2]"}, 0, tool_holds_save_turn ? 8 : 0,
                tool_holds_save_turn ? texts{boot, "[2]"} : texts{}, tool_holds_save_turn ? pending : marked},
    during_send{"dropped_elsewhere", QUILLET_TEST_CLI, {"dropped"}, 0, 8, {}, dropped},
    during_send{"failed_save_elsewhere", QUILLET_TEST_PEER, {"failsave", "kept", "set", "\"lost\"", "--"}, 0, 0, {},
                marked},
    during_send{"third_report_no_wait", QUILLET_TEST_CLI, {"report", "--no-wait", "--", "true"}, 9, 0, {}, marked}),
    case_name());

// Mounts a new ext4 file system made with 128-byte inodes (times in whole
// seconds, as images made by older tools have) on /var/flash, from an
// image in the private /var; false (with why) where loop devices or
// mkfs.ext4 are missing. A flash given from outside (the board's ext4,
// made so by the host, or its UBIFS) is used as it is.
bool mount_small_inode_ext4(std::string &why)
{
    if (given_flash() != nullptr)
        return true;
    if (system("command -v mkfs.ext4 >/dev/null 2>&1") != 0) {
        why = "mkfs.ext4 is not installed";
        return false;
    }
    const char *image = "/var/ext4.img";
    if (truncate(image, 0) != 0 && errno != ENOENT)
        return false;
    write_file(image, "");
    if (truncate(image, 16 << 20) != 0) {
        why = "cannot make the image";
        return false;
    }
    program_result made = run_command({"mkfs.ext4", "-q", "-F", "-I", "128", image});
    if (made.exit_code != 0) {
        why = "mkfs.ext4 failed: " + made.err;
        return false;
    }
    program_result mounted = run_command({"mount", "-o", "loop", image, flash_dir});
    if (mounted.exit_code != 0) {
        why = "cannot mount a loop device here: " + mounted.err;
        return false;
    }
    return true;
}

// Two saves of notes as long as the exported ones during the send: the
// second file takes the inode the first freed, and with whole seconds its
// times equal the exported file's, so the file's identity is the exported
// one's. The notes decide: the report does not mark notes it never sent.
TEST_F(ToolReportPromise, ReusedInodeWithNotesOfTheSameSizeIsNotTakenForTheExportedRecord)
{
    std::string why;
    if (!mount_small_inode_ext4(why))
        GTEST_SKIP() << why;
    ASSERT_EQ(cli({"set", "\"a\""}).exit_code, 0);
    struct stat exported;
    ASSERT_EQ(stat(config_file, &exported), 0);
    pid_t reporter = start_cli(report_args({}, holding_sender("a")), "/var/report.err");
    wait_for("/var/a.started");
    EXPECT_EQ(cli({"set", "\"b\""}).exit_code, 0);
    EXPECT_EQ(cli({"set", "\"c\""}).exit_code, 0);
    struct stat now;
    ASSERT_EQ(stat(config_file, &now), 0);
    go();
    EXPECT_EQ(wait_program(reporter), 8) << read_file("/var/report.err");
    EXPECT_EQ(expect_stored().notes, texts{"\"c\""});
    EXPECT_EQ(expect_stored().reported, 0);
    EXPECT_EQ(read_file("/var/sent.log"), "[\"a\"]\n");
    // (Whether the identity came back equal this time: when it did, a
    // check of the identity would have marked "c" reported.)
    std::cout << "the file's inode " << (now.st_ino == exported.st_ino ? "was" : "was not") << " reused, its times "
              << (now.st_mtim.tv_sec == exported.st_mtim.tv_sec && now.st_mtim.tv_nsec == exported.st_mtim.tv_nsec
                      ? "equal"
                      : "not equal")
              << "\n";
    if (given_flash() == nullptr)
        umount(flash_dir);
}

// The tool with the wait shim preloaded (wait_race_shim.c): before_wait
// runs at the tool's first call named hook.
std::vector<std::string> with_wait_shim(const std::string &hook, const std::string &before_wait,
                                        const std::vector<std::string> &args)
{
    std::vector<std::string> command{"env", "QUILLET_HOOK=" + hook, "QUILLET_BEFORE_WAIT=" + before_wait,
                                     std::string("LD_PRELOAD=") + QUILLET_TEST_WAIT_SHIM, QUILLET_TEST_CLI};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// A save whose rename lands after the wait woke and before the report
// takes its lock, and whose stamp comes only after the export (the peer is
// held at its directory sync, and let go when the sender runs): the notes
// exported are the file's, not a record the wait had cached, and the ones
// marked are those sent.
TEST_F(ToolReportPromise, SaveLandingBetweenTheWakeAndTheLockIsExported)
{
    if (const char *why = why_no_preloaded_shim())
        GTEST_SKIP() << why;
    ASSERT_EQ(cli({"set", "\"a\""}).exit_code, 0);
    // Started from the hook in a session of its own, held after its rename.
    std::string peer = "setsid " + std::string(QUILLET_TEST_PEER) +
                       " hold dirsync set '\"b\"' -- >/dev/null & echo $! >/var/peer.pid; "
                       "until grep -q '^[0-9]* (.*) [Tt] ' /proc/$!/stat; do sleep 0.01; done";
    std::vector<std::string> command = with_wait_shim(
        "reporter_lock", peer,
        report_args({"--wait", "60"}, sender("a", "kill -CONT $(cat /var/peer.pid)")));
    program_result result = run_command(command);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(read_file("/var/sent.log"), "[\"b\"]\n");
    EXPECT_GT(expect_stored().reported, 1);
    EXPECT_EQ(expect_stored().notes, texts{});
}

// A large save under way at the report's last check (it holds the savers'
// turn, and is let go by the sender as it ends) lands after that check:
// where the tool holds the turn across the check and the marking, the
// report waits for it, finds it, and leaves it pending; it is never
// written over by the marking.
TEST_F(ToolReportPromise, LargeSaveUnderWayAtTheLastCheckStaysPending)
{
    if (!tool_holds_save_turn)
        GTEST_SKIP() << "built against a device's store there is no savers' turn to hold: quillet(1) states the window";
    const size_t size = std::min<size_t>(3 << 20, store_max_bytes / 2);
    held_peer large({"hold", "write", "setlarge", std::to_string(size)});
    ASSERT_TRUE(large.wait_held());
    write_file("/var/peer.pid", std::to_string(large.pid()));
    program_result result = cli(report_args({}, sender("a", "kill -CONT $(cat /var/peer.pid)")));
    // (6: on a machine so slow that the save took longer than a save waits
    // for its turn, the report's turn did not come either: nothing marked.)
    EXPECT_TRUE(result.exit_code == 8 || result.exit_code == 6) << result.exit_code << ": " << result.err;
    EXPECT_EQ(large.finish(), "setlarge 1\n");
    stored_record stored = expect_stored();
    EXPECT_EQ(stored.reported, 0);
    ASSERT_EQ(stored.notes.size(), 1u);
    EXPECT_EQ(stored.notes[0]->size(), size);
    EXPECT_EQ(read_file("/var/sent.log"), std::string(stored_array) + "\n");
}

// --- Senders that do not end, and the stopping signals ---------------------

// A sender still running at the send timeout is stopped: asked with
// SIGTERM, killed when it ignores that; it counts as failed and the notes
// stay pending. (Without the timeout these senders would run a minute.)
TEST_F(ToolReportPromise, SenderPastTheSendTimeoutIsStoppedAndFails)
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
        EXPECT_EQ(tool_temporaries(), std::vector<std::string>{}) << c.what;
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
TEST_F(ToolReportPromise, SigpipeWhileSendingLeavesTheNotesPending)
{
    pid_t tool = start_cli(report_args({}, holding_sender("a")), "/var/report.err");
    wait_for("/var/a.started");
    kill(tool, SIGPIPE);
    int status;
    ASSERT_EQ(waitpid(tool, &status, 0), tool);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
    EXPECT_NE(read_file("/var/report.err").find("interrupted by SIGPIPE; the notes stay pending"), std::string::npos)
        << read_file("/var/report.err");
    EXPECT_EQ(tool_temporaries(), std::vector<std::string>{});
    EXPECT_EQ(expect_stored().notes, stored_notes);
    EXPECT_EQ(expect_stored().reported, 0);
}

} // namespace
