// The tool's report cycle and watcher between real processes: senders that
// succeed, fail, or run while another process stores new notes; a report
// interrupted by a signal; a watcher woken by another process's save, and
// one whose timeout passes; the shell reporter of quillet(1).
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.h"
#include "tool_support.h"

extern char **environ;

namespace {

// The tool as a shell command word list, for senders to run.
std::string cli_command()
{
    std::string words;
    for (const std::string &word : emulator_words())
        words += word + " ";
    return words + QUILLET_TEST_CLI;
}

// The sender the tests use: it keeps a copy of what it was given (the path
// and the file), then runs the rest of its script.
program_result report(const std::vector<std::string> &options, const std::string &script = "")
{
    std::vector<std::string> args{"report"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--", "sh", "-c", "echo \"$1\" >/var/sent.path; cp \"$1\" /var/sent.json; " + script,
                             "sender", "{}"});
    return cli(args);
}

// Starts the tool with args without waiting; its standard output goes to out.
pid_t start_cli_to(const std::vector<std::string> &args, const std::string &out)
{
    unlink(out.c_str());  // so that its first line shows as the file's content
    return start_program(QUILLET_TEST_CLI, args, {"", out, ""});
}

// Waits until the file at path has something in it: a started tool's first
// output. (Up to a minute, for slow emulators.)
bool wait_for_output(const char *path)
{
    for (int i = 0; i < 6000; i++) {
        if (!read_file(path).empty())
            return true;
        usleep(10000);
    }
    return false;
}

std::string sent_path()
{
    std::string path = read_file("/var/sent.path");
    return path.empty() ? path : path.substr(0, path.size() - 1);
}

class ToolCycle : public testing::Test {
protected:
    void SetUp() override
    {
        // The private temporaries go where the test can see them.
        ASSERT_EQ(mkdir("/var/tmp", 0700), 0);
        setenv("TMPDIR", "/var/tmp", 1);
        save_stored(0, {"{\"event\":\"boot\"}", "[2]"});
    }
    // The sender's file was private, and is gone.
    void expect_temporary_removed()
    {
        std::string path = sent_path();
        EXPECT_EQ(path.rfind("/var/tmp/quillet-report-", 0), 0u) << path;
        EXPECT_FALSE(file_exists(path.c_str()));
        EXPECT_FALSE(file_exists(path.substr(0, path.rfind('/')).c_str()));
    }
};

TEST_F(ToolCycle, SuccessfulSenderMarksTheNotesReported)
{
    program_result result = report({});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(read_file("/var/sent.json"), "[{\"event\":\"boot\"},[2]]");
    expect_temporary_removed();
    EXPECT_GT(load_stored()->reported, 1);
    EXPECT_EQ(load_stored()->notes, texts{});
}

TEST_F(ToolCycle, FailedSenderLeavesThemPendingOrDropsThem)
{
    program_result result = report({}, "exit 3");
    EXPECT_EQ(result.exit_code, 7);
    EXPECT_NE(result.err.find("exited 3; the notes stay pending"), std::string::npos) << result.err;
    expect_temporary_removed();
    EXPECT_EQ(load_stored()->reported, 0);
    EXPECT_EQ(load_stored()->notes.size(), 2u);

    EXPECT_EQ(cli({"report", "--", "/var/no-such-sender"}).exit_code, 7);
    EXPECT_EQ(load_stored()->notes.size(), 2u);

    result = report({"--drop-on-failure"}, "kill -TERM $$");
    EXPECT_EQ(result.exit_code, 7);
    EXPECT_NE(result.err.find("killed by SIGTERM; the notes were dropped"), std::string::npos) << result.err;
    EXPECT_EQ(load_stored()->reported, 1);
}

// The sender starts as the tool was started, whatever the tool changed
// meanwhile (the stopping signals and SIGCHLD blocked): the same signal
// mask and the same ignored signals. A sender that cannot be started is
// told apart from one that failed.
TEST_F(ToolCycle, SenderStartsWithTheSignalsAsTheToolGotThem)
{
    if (!emulator_words().empty())
        GTEST_SKIP() << "an emulator's signals are its own";
    // The sender is grep itself (a shell could change its mask as it
    // starts), the notes' file one more file it reads.
    const std::string status = "grep -h -E '^Sig(Blk|Ign)' /proc/self/status";
    program_result result = run_command(
        {"sh", "-c", "trap '' HUP; " + status + " >/var/before.txt; exec \"$0\" report -- " + status + " >/var/sender.txt",
         QUILLET_TEST_CLI});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::string before = read_file("/var/before.txt");
    EXPECT_NE(before.find("SigBlk:"), std::string::npos) << before;
    EXPECT_EQ(read_file("/var/sender.txt"), before);

    save_stored(0, {"1"});
    result = cli({"report", "--", "/var/no-such-sender"});
    EXPECT_EQ(result.exit_code, 7);
    EXPECT_NE(result.err.find("cannot run /var/no-such-sender: No such file or directory"), std::string::npos)
        << result.err;
}

TEST_F(ToolCycle, NotesStoredWhileSendingStayPending)
{
    for (bool drop : {false, true}) {
        std::vector<std::string> options;
        if (drop)
            options.push_back("--drop-on-failure");
        program_result result = report(options, cli_command() + " set '\"new\"'; exit " + (drop ? "1" : "0"));
        EXPECT_EQ(result.exit_code, drop ? 7 : 8) << result.err;
        EXPECT_EQ(read_file("/var/sent.json"), "[{\"event\":\"boot\"},[2]]");
        EXPECT_EQ(load_stored()->reported, 0) << drop;
        EXPECT_EQ(load_stored()->notes, texts{"\"new\""});
        // The next report sends the new notes.
        EXPECT_EQ(report({}).exit_code, 0);
        EXPECT_EQ(read_file("/var/sent.json"), "[\"new\"]");
        save_stored(0, {"{\"event\":\"boot\"}", "[2]"});
    }
}

TEST_F(ToolCycle, NothingPendingRunsNoSender)
{
    save_stored(1766420000, {});
    EXPECT_EQ(report({}).exit_code, 1);
    EXPECT_FALSE(file_exists("/var/sent.path"));
    // A new device: nothing stored yet, and nothing is made.
    unlink(config_file);
    program_result result = report({});
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(file_exists("/var/sent.path"));
    EXPECT_FALSE(file_exists(config_file));
    EXPECT_FALSE(file_exists(stamp_file));
    // No directory for it: that is no state at all.
    unlink(config_lock_path);  // (left by the first save)
    ASSERT_EQ(rmdir("/var/flash"), 0);
    EXPECT_EQ(report({}).exit_code, 4);
    write_file("/var/flash", "");
    EXPECT_EQ(report({}).exit_code, 4);
}

TEST_F(ToolCycle, NamedFileIsUsedAndKept)
{
    program_result result = report({"--json-file", "/var/out.json"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(sent_path(), "/var/out.json");
    EXPECT_EQ(read_file("/var/out.json"), "[{\"event\":\"boot\"},[2]]");
    save_stored(0, {"1"});
    EXPECT_EQ(cli({"report", "--json-file", "/var/none/x.json", "--", "true"}).exit_code, 5);
}

TEST_F(ToolCycle, InterruptedReportRemovesItsFileAndEndsBySignal)
{
    for (int sig : {SIGTERM, SIGINT}) {
        unlink("/var/sent.path");
        pid_t tool = start_cli_to({"report", "--", "sh", "-c",
                                "echo \"$1\" >/var/path.new; mv /var/path.new /var/sent.path; exec sleep 60", "sender"},
                               "/var/report.out");
        wait_for("/var/sent.path");
        ASSERT_TRUE(file_exists(sent_path().c_str()));
        kill(tool, sig);
        int status = 0;
        ASSERT_EQ(waitpid(tool, &status, 0), tool);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        expect_temporary_removed();
        EXPECT_EQ(load_stored()->notes.size(), 2u);
    }
}

TEST_F(ToolCycle, WatcherWakesOnAnotherProcesssSave)
{
    struct {
        std::vector<std::string> change;
        std::string line;
    } cases[] = {
        {{"set", "1", "2", "3"}, "pending 3\n"},
        {{"dropped"}, "dropped\n"},
    };
    for (const auto &c : cases) {
        pid_t watcher = start_cli_to({"watch", "--once", "--timeout", "60"}, "/var/watch.out");
        ASSERT_TRUE(wait_for_output("/var/watch.out"));
        std::string start = read_file("/var/watch.out");
        EXPECT_EQ(cli(c.change).exit_code, 0);
        EXPECT_EQ(wait_program(watcher), 0);
        EXPECT_EQ(read_file("/var/watch.out"), start + c.line);
    }
}

TEST_F(ToolCycle, WatcherTimesOutAndShowsEachState)
{
    struct {
        long long reported;
        texts notes;
        std::string line;
    } cases[] = {
        {0, {"1", "2"}, "pending 2\n"},
        {0, {}, "nothing\n"},
        {1, {}, "dropped\n"},
        {1766420000, {}, ""},  // the date as status shows it
    };
    for (const auto &c : cases) {
        save_stored(c.reported, c.notes);
        program_result result = cli({"watch", "--timeout", "0"});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, c.line.empty() ? "reported " + cli({"status"}).out.substr(12) : c.line);
    }
    unlink(config_file);
    EXPECT_EQ(cli({"watch", "--timeout", "0"}).out, "nothing\n");

    // A timeout with a watcher waiting for it, and a save that goes on
    // without it afterwards.
    pid_t watcher = start_cli_to({"watch", "--timeout", "1"}, "/var/watch.out");
    EXPECT_EQ(wait_program(watcher), 1);
    EXPECT_EQ(read_file("/var/watch.out"), "nothing\n");
}

// The reporter of quillet(1), one line in a loop: it waits for notes with
// no window in which a save goes unseen, and sends them.
TEST_F(ToolCycle, OneLineShellReporter)
{
    save_stored(1766420000, {});
    const std::string reporter = "q='" + cli_command() + "'\n"
                                 "for round in 1 2; do\n"
                                 "  $q report --wait 60 --send-timeout 120 -- sh -c 'cp \"$1\" /var/delivered.$2.json' sender {} $round "
                                 "|| case $? in 1|8) ;; *) sleep 60 ;; esac\n"
                                 "done\n";
    std::vector<std::string> command{"sh", "-c", "(" + reporter + ") >/var/reporter.out 2>&1; echo $? >>/var/reporter.out"};
    std::vector<char *> argv;
    for (std::string &word : command)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    pid_t shell;
    ASSERT_EQ(posix_spawnp(&shell, "sh", nullptr, nullptr, argv.data(), environ), 0);
    EXPECT_EQ(cli({"set", "{\"event\":\"boot\"}"}).exit_code, 0);
    while (!file_exists("/var/delivered.1.json"))
        usleep(10000);
    EXPECT_EQ(cli({"add", "{\"event\":\"door\"}"}).exit_code, 0);
    EXPECT_EQ(wait_program(shell), 0);
    EXPECT_EQ(read_file("/var/reporter.out"), "0\n");
    EXPECT_EQ(read_file("/var/delivered.1.json"), "[{\"event\":\"boot\"}]");
    EXPECT_EQ(read_file("/var/delivered.2.json"), "[{\"event\":\"door\"}]");
    EXPECT_EQ(cli({"needed"}).exit_code, 1);
}

} // namespace
