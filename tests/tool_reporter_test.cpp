// Reporters between real processes: waiting for notes without a window,
// one report at a time (and adds beside reports), the clean-up of
// every path of a report, and the files the tool never writes over.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support.h"
#include "tool_support.h"

extern char **environ;

namespace {

constexpr const char *lock_file = reporter_lock_path;
const texts stored_notes{"{\"event\":\"boot\"}", "[2]"};
const char stored_array[] = "[{\"event\":\"boot\"},[2]]";

// The tool as shell words, for senders and shell lines to run.
std::string cli_command()
{
    std::string words;
    for (const std::string &word : emulator_words())
        words += word + " ";
    return words + QUILLET_TEST_CLI;
}

// A sender that keeps what it was given: its path in /var/NAME.path, the
// file appended to /var/sent.log (one line a send); then it runs script.
std::vector<std::string> keeping_sender(const std::string &name, const std::string &script = "")
{
    return {"sh", "-c",
            "echo \"$1\" >/var/" + name + ".path; { cat \"$1\"; echo; } >>/var/sent.log; " + script, "sender", "{}"};
}

// A sender that keeps what it was given as keeping_sender does, tells
// that it has started (/var/NAME.started), and holds its report until the
// test creates /var/go.
std::vector<std::string> holding_sender(const std::string &name)
{
    return {"sh", "-c",
            "echo \"$1\" >/var/$2.path; { cat \"$1\"; echo; } >>/var/sent.log; touch /var/$2.started; "
            "while [ ! -e /var/go ]; do sleep 0.01; done",
            "sender", "{}", name};
}

std::string path_in(const std::string &name)
{
    std::string path = read_file(("/var/" + name + ".path").c_str());
    return path.empty() ? path : path.substr(0, path.size() - 1);
}

std::string dir_of(const std::string &path)
{
    return path.substr(0, path.rfind('/'));
}

class ToolReporter : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir("/var/tmp", 0700), 0);
        setenv("TMPDIR", "/var/tmp", 1);  // the private directories go where the test sees them
        save_stored(0, stored_notes);
    }
    // Lets a holding sender go on.
    void go() { write_file("/var/go", ""); }
    void TearDown() override { go(); }
};

// --- Waiting for notes ---------------------------------------------------

TEST_F(ToolReporter, WaitEndsAtOnceWhenAReportIsPending)
{
    program_result watched = cli({"watch", "--until", "pending", "--timeout", "120"});
    EXPECT_EQ(watched.exit_code, 0) << watched.err;
    EXPECT_EQ(watched.out, "pending 2\n");

    program_result reported = cli(report_args({"--wait", "120"}, keeping_sender("a")));
    EXPECT_EQ(reported.exit_code, 0) << reported.err;
    EXPECT_EQ(read_file("/var/sent.log"), std::string(stored_array) + "\n");
    EXPECT_EQ(cli({"needed"}).exit_code, 1);
}

TEST_F(ToolReporter, WaitIsWokenByAnotherProcesssNotes)
{
    save_stored(1766420000, {});
    pid_t watcher = start_program(QUILLET_TEST_CLI, {"watch", "--until", "pending", "--timeout", "120"},
                                  {"", "/var/watch.out", ""});
    pid_t reporter = start_cli(report_args({"--wait", "120"}, keeping_sender("a")));
    EXPECT_EQ(cli({"set", "\"late\""}).exit_code, 0);
    EXPECT_EQ(wait_program(watcher), 0);
    EXPECT_EQ(wait_program(reporter), 0);
    std::string watched = read_file("/var/watch.out");
    EXPECT_EQ(watched.substr(watched.size() - 10), "pending 1\n") << watched;
    EXPECT_EQ(read_file("/var/sent.log"), "[\"late\"]\n");
}

TEST_F(ToolReporter, WaitTimesOutWithoutRunningTheSender)
{
    save_stored(1, {});
    EXPECT_EQ(cli(report_args({"--wait", "0"}, keeping_sender("a"))).exit_code, 1);
    EXPECT_FALSE(file_exists("/var/a.path"));
    program_result watched = cli({"watch", "--until", "pending", "--timeout", "1"});
    EXPECT_EQ(watched.exit_code, 1);
    EXPECT_EQ(watched.out, "dropped\n");
    EXPECT_EQ(cli({"watch", "--until", "dropped", "--timeout", "0"}).exit_code, 0);
    EXPECT_EQ(cli({"report", "--wait", "soon", "--", "true"}).exit_code, 2);
    EXPECT_EQ(cli({"watch", "--until", "sent"}).exit_code, 2);
    EXPECT_EQ(cli({"watch", "--until", "pending", "--once"}).exit_code, 2);
}

// A signal ends a report that waits for notes, as it ends any program:
// it holds nothing yet.
TEST_F(ToolReporter, SignalEndsTheWaitForNotes)
{
    save_stored(1766420000, {});
    pid_t reporter = start_cli(report_args({"--wait", "120"}, keeping_sender("a")));
    wait_until_open_in(reporter, "anon_inode:inotify");  // it watches for notes
    kill(reporter, SIGTERM);
    int status = wait_within_a_minute(reporter);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_FALSE(file_exists("/var/a.path"));
    EXPECT_EQ(expect_stored().reported, 1766420000);
}

// --timeout is a deadline from the start: saves that keep coming never
// put it off. The saves start once the watch has printed its first line
// (it is armed then) and come from this process, a few milliseconds apart,
// so that a watch under an emulator sees one before its deadline too.
TEST_F(ToolReporter, WatchTimeoutIsADeadline)
{
    pid_t watcher = start_program(QUILLET_TEST_CLI, {"watch", "--timeout", "2"}, {"", "/var/watch.out", ""});
    int status = -1;
    bool ended = false;
    while (!(ended = waitpid(watcher, &status, WNOHANG) == watcher) && read_file("/var/watch.out").empty())
        usleep(1000);
    // (A minute of saves, 30 times the deadline, shows one that is put off.)
    for (int i = 0; i < 30000 && !ended; i++) {
        test_list notes({std::to_string(i)});
        EXPECT_EQ(Quillet_SetNotes(notes.head()), 1);
        usleep(2000);
        ended = waitpid(watcher, &status, WNOHANG) == watcher;
    }
    if (!ended) {
        kill(watcher, SIGKILL);
        waitpid(watcher, nullptr, 0);
    }
    ASSERT_TRUE(ended && WIFEXITED(status)) << "still watching after a minute of saves";
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_file("/var/watch.out");  // it saw changes
    EXPECT_NE(read_file("/var/watch.out").find("pending 1\n"), std::string::npos);
}

// A note stored by another process just before the watch is armed, or
// after the state was checked and before the wait began (a shim runs the
// store at the tool's first inotify_init1, or at its first poll), is seen:
// the watch is armed before the check. Otherwise the tool would wait out
// its 60 seconds and exit 1.
TEST_F(ToolReporter, NoteStoredBetweenTheCheckAndTheWaitIsSeen)
{
    struct {
        const char *what;
        const char *hook;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"report_before_arming", "inotify_init1", report_args({"--wait", "60"}, {"cp", "{}", "/var/delivered.json"}), ""},
        {"report_before_waiting", "poll", report_args({"--wait", "60"}, {"cp", "{}", "/var/delivered.json"}), ""},
        {"watch_before_arming", "inotify_init1", {"watch", "--until", "pending", "--timeout", "60"}, "pending 1\n"},
        {"watch_before_waiting", "poll", {"watch", "--until", "pending", "--timeout", "60"}, "nothing\npending 1\n"},
    };
    for (const auto &c : cases) {
        save_stored(0, {});
        unlink("/var/delivered.json");
        std::vector<std::string> command{"env", std::string("QUILLET_HOOK=") + c.hook,
                                         "QUILLET_BEFORE_WAIT=" + cli_command() + " set '\"late\"'"};
        // qemu-user takes the guest's preload as an option; natively (or
        // under valgrind) it is the environment's.
        std::vector<std::string> emulator = emulator_words();
        bool qemu = !emulator.empty() && emulator[0].find("qemu") != std::string::npos;
        if (!qemu)
            command.push_back(std::string("LD_PRELOAD=") + QUILLET_TEST_WAIT_SHIM);
        command.insert(command.end(), emulator.begin(), emulator.end());
        if (qemu)
            command.insert(command.end(), {"-E", std::string("LD_PRELOAD=") + QUILLET_TEST_WAIT_SHIM});
        command.push_back(QUILLET_TEST_CLI);
        command.insert(command.end(), c.args.begin(), c.args.end());
        program_result result = run_command(command);
        EXPECT_EQ(result.exit_code, 0) << c.what << ": " << result.err;
        EXPECT_EQ(result.out, c.out) << c.what;
        EXPECT_EQ(expect_stored().notes, c.out.empty() ? texts{} : texts{"\"late\""}) << c.what;
        if (c.out.empty()) {
            EXPECT_EQ(read_file("/var/delivered.json"), "[\"late\"]") << c.what;
        }
    }
}

// A small HTTP receiver on the loopback: it answers every POST with its
// status and keeps the bodies, one line each, and their content types.
class http_receiver {
public:
    explicit http_receiver(int status) : status_(status)
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&address), size), 0);
        EXPECT_EQ(listen(listener_, 8), 0);
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size);
        port_ = ntohs(address.sin_port);
        server_ = std::thread([this] { serve(); });
    }
    ~http_receiver()
    {
        shutdown(listener_, SHUT_RDWR);
        server_.join();
        close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/notes"; }
    std::string bodies()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return bodies_;
    }
    std::string types()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return types_;
    }

private:
    void serve()
    {
        for (int client; (client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; close(client)) {
            std::string request;
            char buffer[4096];
            size_t end;
            while ((end = request.find("\r\n\r\n")) == std::string::npos) {
                ssize_t got = read(client, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(got));
            }
            if (end == std::string::npos)
                continue;
            size_t length_at = request.find("Content-Length: ");
            size_t length = length_at == std::string::npos ? 0 : std::stoul(request.substr(length_at + 16));
            std::string body = request.substr(end + 4);
            while (body.size() < length) {
                ssize_t got = read(client, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                body.append(buffer, static_cast<size_t>(got));
            }
            size_t type_at = request.find("\r\nContent-Type: ");
            std::string type = type_at == std::string::npos
                                   ? ""
                                   : request.substr(type_at + 16, request.find("\r\n", type_at + 2) - type_at - 16);
            {
                std::lock_guard<std::mutex> guard(mutex_);
                bodies_ += body + "\n";
                types_ += type + "\n";
            }
            std::string answer = "HTTP/1.1 " + std::to_string(status_) + " Answer\r\nContent-Length: 0\r\n"
                                 "Connection: close\r\n\r\n";
            EXPECT_EQ(write(client, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
        }
    }

    int status_;
    int listener_;
    int port_ = 0;
    std::thread server_;
    std::mutex mutex_;
    std::string bodies_;
    std::string types_;
};

// The reporter line of quillet(1) with curl, against a receiver that takes
// the notes, one that fails, and none at all (its sleep after a failure is
// a function here that says it was called). The notes go as JSON.
TEST_F(ToolReporter, CurlReporterLineAgainstAReceiver)
{
    if (system("command -v curl >/dev/null") != 0)
        GTEST_SKIP() << "curl is not installed";
    auto reporter_line = [](const std::string &url, const std::string &meanwhile = "") {
        return run_command({"sh", "-c",
                            "q='" + cli_command() + "'; " + meanwhile + "sleep() { echo \"sleep $*\"; }\n"
                            "$q report --wait 600 --send-timeout 120 -- curl -fsS -H 'Content-Type: application/json' "
                            "--data-binary @{} " + url + " || case $? in 1|8) ;; *) sleep 60 ;; esac"});
    };
    {
        http_receiver failing(500);
        program_result result = reporter_line(failing.url());
        EXPECT_EQ(result.out, "sleep 60\n");
        EXPECT_NE(result.err.find("exited 22; the notes stay pending"), std::string::npos) << result.err;
        EXPECT_EQ(failing.bodies(), std::string(stored_array) + "\n");
        EXPECT_EQ(expect_stored().notes, stored_notes);
    }
    int down = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(down, reinterpret_cast<sockaddr *>(&address), size), 0);
    getsockname(down, reinterpret_cast<sockaddr *>(&address), &size);
    close(down);  // nobody listens there
    program_result result = reporter_line("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/notes");
    EXPECT_EQ(result.out, "sleep 60\n");
    EXPECT_NE(result.err.find("exited 7; the notes stay pending"), std::string::npos) << result.err;
    EXPECT_EQ(expect_stored().notes, stored_notes);

    http_receiver taking(200);
    result = reporter_line(taking.url());
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(taking.bodies(), std::string(stored_array) + "\n");
    EXPECT_EQ(taking.types(), "application/json\n");
    EXPECT_EQ(cli({"needed"}).exit_code, 1);
    // Nothing pending now: the line waits, and a later note is sent.
    result = reporter_line(taking.url(), "{ sleep 0.2; $q add '\"later\"'; } & ");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(taking.bodies(), std::string(stored_array) + "\n[\"later\"]\n");
}

// --- One report at a time --------------------------------------------------

TEST_F(ToolReporter, TwoReportersSendTheNotesOnce)
{
    pid_t first = start_cli(report_args({}, holding_sender("a")));
    wait_for("/var/a.started");
    pid_t second = start_cli(report_args({}, holding_sender("b")));
    wait_until_open_in(second, lock_file);  // the second waits for the lock
    EXPECT_FALSE(file_exists("/var/b.started"));
    go();
    EXPECT_EQ(wait_program(first), 0);
    EXPECT_EQ(wait_program(second), 1);  // nothing left to report
    EXPECT_EQ(read_file("/var/sent.log"), std::string(stored_array) + "\n");
    EXPECT_GT(expect_stored().reported, 1);
}

TEST_F(ToolReporter, NoWaitExitsAtOnceWhileAnotherReports)
{
    pid_t first = start_cli(report_args({}, holding_sender("a")));
    wait_for("/var/a.started");
    program_result second = cli(report_args({"--no-wait"}, keeping_sender("b")));
    EXPECT_EQ(second.exit_code, 9);
    EXPECT_NE(second.err.find("another report is at work"), std::string::npos) << second.err;
    EXPECT_FALSE(file_exists("/var/b.path"));
    // An add waits for no report where the tool holds the savers' turn
    // (tool_report_promise_test.cpp); else it takes the reporter lock.
    program_result added = cli({"add", "--no-wait", "3"});
    if (tool_holds_save_turn) {
        EXPECT_EQ(added.exit_code, 0) << added.err;
    } else {
        EXPECT_EQ(added.exit_code, 9);
        EXPECT_NE(added.err.find("nothing was stored"), std::string::npos) << added.err;
        EXPECT_EQ(expect_stored().notes, stored_notes);
    }
    go();
    EXPECT_EQ(wait_program(first), 0);
}

TEST_F(ToolReporter, ReportWaitingForTheLockEndsBySignal)
{
    pid_t first = start_cli(report_args({}, holding_sender("a")));
    wait_for("/var/a.started");
    for (int sig : {SIGTERM, SIGINT}) {
        pid_t second = start_cli(report_args({}, keeping_sender("b")));
        wait_until_open_in(second, lock_file);  // it waits for the lock
        kill(second, sig);
        int status = wait_within_a_minute(second);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        if (status == -1) {
            go();
            wait_program(second);
        }
        EXPECT_FALSE(file_exists("/var/b.path"));
    }
    go();
    EXPECT_EQ(wait_program(first), 0);
}

TEST_F(ToolReporter, TheLockFileIsTheToolsOwnAndOnlyAWriterCanTakeIt)
{
    EXPECT_EQ(cli(report_args({}, keeping_sender("a"))).exit_code, 0);
    struct stat info;
    ASSERT_EQ(lstat(lock_file, &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Another user can neither take it nor hold it up with a read lock.
    pid_t other = fork();
    if (other == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        _exit(open(lock_file, O_RDONLY) < 0 && open(lock_file, O_WRONLY) < 0 ? 0 : 1);
    }
    EXPECT_EQ(wait_program(other), 0);

    // A link in its place is never followed.
    ASSERT_EQ(unlink(lock_file), 0);
    ASSERT_EQ(symlink("/var/elsewhere", lock_file), 0);
    save_stored(0, stored_notes);
    program_result result = cli(report_args({}, keeping_sender("b")));
    EXPECT_EQ(result.exit_code, 6);
    EXPECT_NE(result.err.find("reporter lock"), std::string::npos) << result.err;
    EXPECT_FALSE(file_exists("/var/elsewhere"));
    EXPECT_FALSE(file_exists("/var/b.path"));
    if (!tool_holds_save_turn) {  // (else an add never takes the reporter lock)
        EXPECT_EQ(cli({"add", "3"}).exit_code, 6);
        EXPECT_EQ(expect_stored().notes, stored_notes);
    }
}

// --- Adding notes ----------------------------------------------------------

TEST_F(ToolReporter, AddAppendsToThePendingNotes)
{
    struct {
        const char *what;
        std::function<void()> before;
        std::vector<std::string> args;
        std::string input;
        int exit_code;
        texts notes;  // stored afterwards
        std::string err_part;
    } cases[] = {
        {"to_pending", [] {}, {"add", "3", "{\"b\":4}"}, "", 0, {"{\"event\":\"boot\"}", "[2]", "3", "{\"b\":4}"}, ""},
        {"after_a_report", [] { save_stored(1766420000, {}); }, {"add", "3"}, "", 0, {"3"}, ""},
        {"after_a_drop", [] { save_stored(1, {}); }, {"add", "3"}, "", 0, {"3"}, ""},
        {"on_a_new_device", [] { unlink(config_file); }, {"add", "3"}, "", 0, {"3"}, ""},
        {"negative_number", [] {}, {"add", "--", "-1"}, "", 0, {"{\"event\":\"boot\"}", "[2]", "-1"}, ""},
        {"from_input", [] {}, {"add", "-"}, "3\n\n \n[4]\n", 0, {"{\"event\":\"boot\"}", "[2]", "3", "[4]"}, ""},
        {"bad_note", [] {}, {"add", "3", "{x"}, "", 3, stored_notes, "note 2 is not valid JSON"},
        {"bad_line", [] {}, {"add", "-"}, "3\n\n{x\n", 3, stored_notes, "line 3 of standard input is not valid JSON"},
        {"nul_byte", [] {}, {"add", "-"}, std::string("3\n4\0\n", 5), 3, stored_notes, "line 2 of standard input holds a NUL"},
        {"empty_input", [] {}, {"add", "-"}, "\n", 2, stored_notes, "standard input holds no note"},
        {"no_note", [] {}, {"add"}, "", 2, stored_notes, "needs at least one note"},
    };
    for (const auto &c : cases) {
        save_stored(0, stored_notes);
        c.before();
        program_result result = cli(c.args, c.input);
        EXPECT_EQ(result.exit_code, c.exit_code) << c.what << ": " << result.err;
        EXPECT_NE(result.err.find(c.err_part), std::string::npos) << c.what << ": " << result.err;
        EXPECT_EQ(expect_stored().notes, c.notes) << c.what;
        if (c.exit_code == 0) {
            EXPECT_EQ(expect_stored().reported, 0) << c.what;
        }
    }

    // A record that does not load is never replaced: its notes are unknown.
    write_file(config_file, "record quillet\n\tnotes 2\n");
    std::string unloadable = read_file(config_file);
    EXPECT_EQ(cli({"add", "3"}).exit_code, 4);
    EXPECT_EQ(read_file(config_file), unloadable);
}

// An add while a report sends: its note is then the one pending, and the
// report is not spoilt (exit 8). (It waits for the marking where the tool
// has no savers' turn to hold; else it returns at once:
// tool_report_promise_test.cpp.)
TEST_F(ToolReporter, AddsAndReportsNeverLoseEachOthersNotes)
{
    pid_t reporter = start_cli(report_args({}, holding_sender("a")));
    wait_for("/var/a.started");
    pid_t adder = start_cli({"add", "\"during\""});
    // The add is under way before the report goes on: done (its own save
    // needs no turn the report holds while it sends), or, built against a
    // device's store, waiting at the reporter lock.
    if (tool_holds_save_turn) {
        EXPECT_EQ(wait_program(adder), 0);
    } else {
        wait_until_open_in(adder, reporter_lock_path);
    }
    go();
    EXPECT_EQ(wait_program(reporter), 0);
    if (!tool_holds_save_turn) {
        EXPECT_EQ(wait_program(adder), 0);
    }
    stored_record stored = expect_stored();
    EXPECT_EQ(stored.reported, 0);
    EXPECT_EQ(stored.notes, texts{"\"during\""});
    EXPECT_EQ(read_file("/var/sent.log"), std::string(stored_array) + "\n");
}

TEST_F(ToolReporter, ConcurrentAddsKeepEveryNote)
{
    const int adders = 8;
    std::vector<pid_t> pids;
    for (int i = 0; i < adders; i++)
        pids.push_back(start_cli({"add", std::to_string(100 + i)}));
    for (pid_t pid : pids)
        EXPECT_EQ(wait_program(pid), 0);
    texts notes = expect_stored().notes;
    ASSERT_EQ(notes.size(), stored_notes.size() + adders);
    EXPECT_EQ(texts(notes.begin(), notes.begin() + 2), stored_notes);
    std::sort(notes.begin() + 2, notes.end());
    for (int i = 0; i < adders; i++)
        EXPECT_EQ(notes[2 + i], std::to_string(100 + i));
}

// --- Every path of a report cleans up --------------------------------------

// While the marking waits for the store (another saver holds its lock), a
// signal ends the report: the notes stay pending, and nothing is left.
TEST_F(ToolReporter, SignalWhileMarkingLeavesTheNotesPending)
{
    for (int sig : {SIGTERM, SIGINT, SIGPIPE}) {
        save_stored(0, stored_notes);
        unlink("/var/a.path");
        // The host store's savers' lock, held: a save in progress.
        int flash = open(config_lock_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        struct flock turn = {};
        turn.l_type = F_WRLCK;
        turn.l_whence = SEEK_SET;
        ASSERT_EQ(fcntl(flash, F_OFD_SETLK, &turn), 0);
        std::string stored_file = read_file(config_file);
        pid_t tool = start_cli(report_args({}, keeping_sender("a")), "/var/report.err");
        wait_for("/var/a.path");
        wait_until_open_in(tool, config_lock_path);  // the sender has ended; the marking waits
        kill(tool, sig);
        int status = wait_within_a_minute(tool);
        close(flash);
        if (status == -1)
            waitpid(tool, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_NE(read_file("/var/report.err").find("before the marking; the notes stay pending"), std::string::npos)
            << read_file("/var/report.err");
        EXPECT_EQ(read_file(config_file), stored_file);
        EXPECT_EQ(tool_temporaries(), std::vector<std::string>{});
    }
    EXPECT_EQ(cli(report_args({}, keeping_sender("b"))).exit_code, 0);
    EXPECT_EQ(cli({"needed"}).exit_code, 1);
}

// The copy of the notes goes before a word is printed, so a standard error
// that fails (closed, or a pipe without reader: SIGPIPE) leaves nothing.
TEST_F(ToolReporter, FailingStandardErrorLeavesNothingBehind)
{
    std::vector<std::string> emulator = emulator_words();
    bool valgrind = !emulator.empty() && emulator[0].find("valgrind") != std::string::npos;
    for (bool closed : {true, false}) {
        if (closed && valgrind)
            continue;  // valgrind itself needs a standard error
        int pipe_ends[2];
        ASSERT_EQ(pipe(pipe_ends), 0);
        close(pipe_ends[0]);  // no reader
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (closed)
            posix_spawn_file_actions_addclose(&actions, 2);
        else
            posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
        std::vector<std::string> words = emulator_words();
        words.push_back(QUILLET_TEST_CLI);
        std::vector<std::string> args = report_args({}, keeping_sender("a", "exit 1"));
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &word : words)
            argv.push_back(&word[0]);
        argv.push_back(nullptr);
        pid_t tool;
        ASSERT_EQ(posix_spawnp(&tool, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(pipe_ends[1]);
        int status;
        ASSERT_EQ(waitpid(tool, &status, 0), tool);
        if (closed)
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
        else
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
        EXPECT_TRUE(file_exists("/var/a.path"));
        EXPECT_EQ(tool_temporaries(), std::vector<std::string>{}) << closed;
        EXPECT_EQ(expect_stored().notes, stored_notes);
    }
}

// Whatever the sender leaves in the private directory goes with it; what
// a link in it points to stays.
TEST_F(ToolReporter, PrivateDirectoryIsRemovedWhole)
{
    write_file("/var/outside", "kept");
    const char *senders[] = {
        "gzip -k \"$1\"",
        ("d=$(dirname \"$1\"); mkdir -p $d/a/b/c; touch $d/a/b/c/x; ln -s /var/outside $d/link; "
         "ln -s /var $d/a/dir-link; mkfifo $d/fifo; chmod 0 $d/a/b"),
        "rm \"$1\"",
        "rm -r \"$(dirname \"$1\")\"",
    };
    for (const char *script : senders) {
        save_stored(0, stored_notes);
        program_result result = cli(report_args({}, keeping_sender("a", script)));
        EXPECT_EQ(result.exit_code, 0) << script << ": " << result.err;
        EXPECT_EQ(tool_temporaries(), std::vector<std::string>{}) << script;
    }
    EXPECT_EQ(read_file("/var/outside"), "kept");
    EXPECT_TRUE(file_exists("/var/flash"));
}

// A report killed outright leaves its directory; the next one removes it,
// but no directory of a report still alive (held: one with another /var
// sharing the directory) and nothing else.
TEST_F(ToolReporter, NextReportRemovesTheLeftoversOfAKilledOne)
{
    pid_t killed = start_cli(report_args({}, keeping_sender("a", "echo $$ >/var/a.pid; exec sleep 60")));
    wait_for("/var/a.pid");
    kill(killed, SIGKILL);
    wait_program(killed);
    while (read_file("/var/a.pid").find('\n') == std::string::npos)
        usleep(1000);
    kill(std::stoi(read_file("/var/a.pid")), SIGKILL);
    std::string left = dir_of(path_in("a"));
    ASSERT_TRUE(file_exists(left.c_str())) << left;

    ASSERT_EQ(mkdir("/var/tmp/quillet-report-alive1", 0700), 0);
    int alive = open("/var/tmp/quillet-report-alive1", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(flock(alive, LOCK_EX), 0);
    ASSERT_EQ(mkdir("/var/tmp/quillet-report-other.d", 0700), 0);
    write_file("/var/tmp/quillet-report-file00", "");

    EXPECT_EQ(cli(report_args({}, keeping_sender("b"))).exit_code, 0);
    EXPECT_FALSE(file_exists(left.c_str()));
    EXPECT_EQ(tool_temporaries(), (std::vector<std::string>{"quillet-report-alive1", "quillet-report-file00",
                                                       "quillet-report-other.d"}));
    close(alive);
}

// --- The tool's own files --------------------------------------------------

TEST_F(ToolReporter, OutputNeverGoesOverTheToolsOwnFiles)
{
    write_file(stamp_file, "1-2-3");
    ASSERT_EQ(symlink(config_file, "/var/record-link"), 0);
    ASSERT_EQ(link(stamp_file, "/var/stamp-hard-link"), 0);
    ASSERT_EQ(symlink("flash/../quillet.change", "/var/relative-link"), 0);
    const char *targets[] = {
        "/var/flash/quillet.cfg", "/var/quillet.change", "/var/record-link", "/var/stamp-hard-link",
        "/var/relative-link", "/var/flash/../quillet.change", "/var//flash/./quillet.cfg", "/var/quillet.report.lock",
    };
    std::string record = read_file(config_file);
    for (const char *target : targets) {
        for (const auto &args : {std::vector<std::string>{"json", target},
                                 report_args({"--json-file", target}, {"true"})}) {
            program_result result = cli(args);
            EXPECT_EQ(result.exit_code, 2) << args[0] << " " << target;
            EXPECT_NE(result.err.find("the tool never writes its output there"), std::string::npos) << result.err;
        }
        EXPECT_EQ(read_file(config_file), record) << target;
        EXPECT_EQ(read_file(stamp_file), "1-2-3") << target;
    }
    // Also through a link whose target is yet to be made.
    unlink(stamp_file);
    unlink("/var/stamp-hard-link");
    EXPECT_EQ(cli({"json", "/var/relative-link"}).exit_code, 2);
    EXPECT_FALSE(file_exists(stamp_file));
    // Another file is used.
    EXPECT_EQ(cli({"json", "/var/flash/notes.json"}).exit_code, 0);
    EXPECT_EQ(read_file("/var/flash/notes.json"), stored_array);
}

} // namespace
