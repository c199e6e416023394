// quillet report: the whole report cycle for a shell reporter. With the
// reporter lock held (one report at a time), it exports the notes of the
// record as its file holds them to a private file, runs the sender with
// it, and marks the notes reported only when the sender succeeded and the
// file still holds the exported notes and state. The last check and the
// marking are one step with every other saver: the tool holds the host
// store's savers' turn across them (save_turn.h). Notes appended meanwhile
// (an add during the send) stay pending; any other change leaves all
// pending.
//
// SIGINT, SIGTERM, SIGHUP and SIGPIPE (those not ignored) are blocked for
// the whole cycle and taken at every step that can wait: with sigwaitinfo
// while a child waits for the reporter lock (it is ended when a signal
// comes) and while the sender runs, and by a handler while the savers'
// turn is waited for and the notes are marked. An interrupted report
// leaves the notes pending, removes its private directory, and only then
// says so and ends by the signal. Nothing is printed before the private directory is gone, so a
// failing standard error (a broken pipe) can never leave it behind.
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "own_files.h"
#include "private_dir.h"
#include "quillet/quillet.h"
#include "record_view.h"
#include "record_watch.h"
#include "reporter_lock.h"
#include "save_turn.h"

extern char **environ;

const char report_help[] =
    "usage: quillet report [--wait SECONDS] [--no-wait] [--send-timeout SECONDS]\n"
    "                      [--json-file PATH] [--drop-on-failure] -- COMMAND [ARG...]\n"
    "Exports the notes as one JSON array to a private temporary file (or PATH,\n"
    "which is left in place) and runs COMMAND with the file's path in the place\n"
    "of every {} in its arguments, or as its last argument when none has {}.\n"
    "When COMMAND exits 0 and the file still holds the exported notes, they are\n"
    "marked reported (notes added after them meanwhile stay pending). Otherwise\n"
    "they stay pending: exit 7 when COMMAND failed (with --drop-on-failure they\n"
    "are marked dropped instead), exit 8 when the notes changed while sending\n"
    "(report again). Nothing pending: exit 1\n"
    "without running COMMAND. With --send-timeout, a COMMAND still running after\n"
    "SECONDS is stopped (SIGTERM, SIGKILL after 2 seconds more) and counts as\n"
    "failed. --wait first waits up to SECONDS until a report is\n"
    "pending (at once when one is). One report runs at a time: another waits for\n"
    "it, or with --no-wait exits 9 at once.\n";

namespace {

// What a cycle comes to: the exit code, the line to print (none: empty),
// and the signal that stopped it (0: none).
struct outcome {
    int code;
    std::string message;
    int interrupted = 0;
};

std::string signal_name(int sig)
{
    const char *abbreviation = sigabbrev_np(sig);
    return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(sig);
}

// The sender's words: the path in place of every {}, or appended.
std::vector<std::string> sender_words(char **words, int count, const std::string &path)
{
    std::vector<std::string> result(words, words + count);
    bool placed = false;
    for (std::string &word : result) {
        for (size_t at = word.find("{}"); at != std::string::npos; at = word.find("{}", at + path.size())) {
            word.replace(at, 2, path);
            placed = true;
        }
    }
    if (!placed)
        result.push_back(path);
    return result;
}

// The signals that stop a report: those that are not ignored.
sigset_t stopping_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction now;
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN)
            sigaddset(&set, sig);
    }
    return set;
}

double monotonic_seconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

const int no_deadline = -1;
const int deadline_reached = -2;

// Waits for child, or for a stopping signal (then returns it), or until
// deadline on the monotonic clock (no_deadline: none; then returns
// deadline_reached). 0: the child ended, and status is its wait status.
int wait_child(pid_t child, int &status, const sigset_t &stopping, double deadline)
{
    sigset_t waiting = stopping;
    sigaddset(&waiting, SIGCHLD);
    for (;;) {
        if (waitpid(child, &status, WNOHANG) == child)
            return 0;
        int sig;
        if (deadline == no_deadline) {
            sig = sigwaitinfo(&waiting, nullptr);
        } else {
            double left = deadline - monotonic_seconds();
            if (left <= 0)
                return deadline_reached;
            long long nanoseconds = static_cast<long long>(left * 1e9) + 1;
            struct timespec wait_for = {static_cast<time_t>(nanoseconds / 1000000000),
                                        static_cast<long>(nanoseconds % 1000000000)};
            sig = sigtimedwait(&waiting, nullptr, &wait_for);
        }
        if (sig > 0 && sig != SIGCHLD)
            return sig;
    }
}

struct sender_result {
    bool started;
    int error;        // when not started
    int status;       // waitpid's status
    int interrupted;  // the signal that stopped the report, or 0
    bool timed_out;   // stopped at the send timeout
};

// How long a sender stopped at its timeout has to end after SIGTERM,
// before it is killed.
const double sender_grace_seconds = 2;

// Runs the sender with the signal mask the tool started with, in a process
// group of its own (so that whatever it started goes with it), and waits
// for it. A stopping signal is passed on to the group; the report then
// waits for the sender to end, and ends itself. With a timeout (seconds, 0:
// none), a sender still running then is sent SIGTERM, and SIGKILL when it
// has not ended after sender_grace_seconds more.
sender_result run_sender(std::vector<std::string> words, long timeout, const sigset_t &stopping,
                         const sigset_t &original)
{
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setsigmask(&attributes, &original);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t child;
    int error = posix_spawnp(&child, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        return {false, error, 0, 0, false};

    sender_result result{true, 0, 0, 0, false};
    double deadline = timeout > 0 ? monotonic_seconds() + static_cast<double>(timeout) : no_deadline;
    for (;;) {
        int sig = wait_child(child, result.status, stopping, deadline);
        if (sig == 0)
            break;
        if (sig == deadline_reached) {
            // First asked to end, then made to.
            kill(-child, result.timed_out ? SIGKILL : SIGTERM);
            deadline = result.timed_out ? no_deadline : monotonic_seconds() + sender_grace_seconds;
            result.timed_out = true;
            continue;
        }
        result.interrupted = sig;
        kill(-child, sig);
    }
    if (result.timed_out)
        kill(-child, SIGKILL);  // what it started and left behind
    return result;
}

std::string how_it_failed(const sender_result &sent, const std::string &name)
{
    if (!sent.started)
        return "cannot run " + name + ": " + strerror(sent.error);
    if (sent.timed_out)
        return "the sender " + name + " was stopped at the send timeout";
    if (WIFEXITED(sent.status))
        return "the sender " + name + " exited " + std::to_string(WEXITSTATUS(sent.status));
    return "the sender " + name + " was killed by " + signal_name(WTERMSIG(sent.status));
}

// What the handler of a stopping signal needs while the notes are marked:
// whether the last check was made, the configuration file as it was then,
// a line to print for each signal (made beforehand: the handler allocates
// nothing), and the signal that came when the marking was already in place.
const int marking_signal_count = 4;
const int marking_signals[marking_signal_count] = {SIGHUP, SIGINT, SIGTERM, SIGPIPE};

struct marking_state {
    volatile sig_atomic_t checked;
    record_version at_check;
    std::string interrupted_lines[marking_signal_count];  // one for each of marking_signals
    volatile sig_atomic_t late_signal;
};
marking_state marking;

// Whether the configuration file is still the one of the last check: then
// no save of the marking has been put in place (a save replaces the file,
// and with the savers' turn held no other process's save can). Only stat:
// safe in a signal handler.
bool file_as_checked()
{
    const record_version &was = marking.at_check;
    struct stat info;
    if (stat(config_path, &info) != 0)
        return !was.file_exists;
    return was.file_exists && info.st_dev == was.device && info.st_ino == was.inode && info.st_size == was.size &&
           info.st_mtim.tv_sec == was.modified.tv_sec && info.st_mtim.tv_nsec == was.modified.tv_nsec &&
           info.st_ctim.tv_sec == was.changed.tv_sec && info.st_ctim.tv_nsec == was.changed.tv_nsec;
}

// A stopping signal while the notes are marked (the wait for the savers'
// turn included). Before the marking's file is in place, the report ends
// here by the signal: the file keeps the notes pending (a temporary the
// store was writing is the store's to remove, as after any killed saver;
// the turn goes with the process). After, the marking goes on to its
// stamp, and the report ends afterwards.
void on_stop_while_marking(int sig)
{
    if (marking.checked && !file_as_checked()) {
        marking.late_signal = sig;
        return;
    }
    for (int i = 0; i < marking_signal_count; i++) {
        if (marking_signals[i] == sig) {
            const std::string &line = marking.interrupted_lines[i];
            ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
            (void)ignored;
        }
    }
    struct sigaction ending = {};
    ending.sa_handler = SIG_DFL;
    sigaction(sig, &ending, nullptr);
    raise(sig);  // blocked in here: it ends the tool as the handler returns
}

// The notes that follow the exported ones in now, when now is the exported
// record with notes appended (an add during the send); else nullopt.
std::optional<note_texts> notes_added(const file_record &exported, const file_record &now)
{
    if (!now.pending() || now.notes.size() <= exported.notes.size() ||
        !std::equal(exported.notes.begin(), exported.notes.end(), now.notes.begin()))
        return std::nullopt;
    return note_texts(now.notes.begin() + static_cast<long>(exported.notes.size()), now.notes.end());
}

// Stores notes as the pending ones (reported 0): the library's result.
int keep_pending(const note_texts &notes)
{
    // The list lives here: the library stores a copy.
    std::vector<stringlist> nodes(notes.size());
    for (size_t i = 0; i < notes.size(); i++) {
        nodes[i].text = notes[i] ? const_cast<char *>(notes[i]->c_str()) : nullptr;
        nodes[i].next = i + 1 < notes.size() ? &nodes[i + 1] : nullptr;
    }
    return Quillet_SetNotes(&nodes[0]);
}

struct marking_result {
    enum kind {
        marked,      // the exported notes marked: status is the library's result
        rest_kept,   // they were followed by more, which stay pending: status is Quillet_SetNotes's
        changed,     // the record is no longer the exported one; nothing was saved
        no_turn,     // the savers' turn did not come; nothing was saved (message says why)
    } what = changed;
    int status = 0;
    int interrupted = 0;  // the signal that came when the marking was in place
    std::string message;
};

// The last check and the marking as one step: with the host store's
// savers' turn held (save_turn.h), no other process's save lands between
// them; without it (a device's store), the check is made right before the
// marking. The check reads the file through the store and compares its
// notes and state with the exported ones. The stopping signals are let
// through to on_stop_while_marking meanwhile.
marking_result mark_interruptibly(bool reported, const file_record &exported, const sigset_t &stopping)
{
    for (int i = 0; i < marking_signal_count; i++)
        marking.interrupted_lines[i] = "quillet: interrupted by " + signal_name(marking_signals[i]) +
                                       " before the marking; the notes stay pending\n";
    marking.checked = 0;
    marking.late_signal = 0;
    struct sigaction handler = {};
    handler.sa_handler = on_stop_while_marking;
    handler.sa_mask = stopping;  // one at a time
    struct sigaction before[marking_signal_count];
    for (int i = 0; i < marking_signal_count; i++) {
        if (sigismember(&stopping, marking_signals[i]))
            sigaction(marking_signals[i], &handler, &before[i]);
    }
    sigprocmask(SIG_UNBLOCK, &stopping, nullptr);

    marking_result result;
    save_turn turn;
    if (save_turn::available() && !turn.hold(result.message)) {
        result.what = marking_result::no_turn;
    } else {
        sigprocmask(SIG_BLOCK, &stopping, nullptr);
        marking.at_check = current_version();
        marking.checked = 1;
        sigprocmask(SIG_UNBLOCK, &stopping, nullptr);
        file_record now = read_file_record();
        std::optional<note_texts> added = notes_added(exported, now);
        if (now == exported) {
            result.what = marking_result::marked;
            result.status = reported ? Quillet_Reported() : Quillet_NotReported();
        } else if (added) {
            result.what = marking_result::rest_kept;
            result.status = keep_pending(*added);
        }
    }

    sigprocmask(SIG_BLOCK, &stopping, nullptr);
    turn.release();
    for (int i = 0; i < marking_signal_count; i++) {
        if (sigismember(&stopping, marking_signals[i]))
            sigaction(marking_signals[i], &before[i], nullptr);
    }
    result.interrupted = marking.late_signal;
    return result;
}

// Marks the notes as the sender's end says, when the record is still the
// one exported (or the exported one with notes added: those stay pending).
outcome mark_after_sending(const sender_result &sent, const std::string &name, bool drop_on_failure,
                           const file_record &exported, const sigset_t &stopping)
{
    bool ok = sent.started && !sent.timed_out && WIFEXITED(sent.status) && WEXITSTATUS(sent.status) == 0;
    std::string failure = ok ? "" : how_it_failed(sent, name);
    if (!ok && !drop_on_failure)
        return {exit_sender, failure + "; the notes stay pending"};

    marking_result marked = mark_interruptibly(ok, exported, stopping);
    bool saved = marked.what == marking_result::marked ? marked.status == 0 : marked.status == 1;
    std::string added = marked.what == marking_result::rest_kept ? " (those added meanwhile stay pending)" : "";
    outcome result{exit_ok, ""};
    if (marked.what == marking_result::no_turn) {
        result = {exit_failed, "the marking could not be saved: " + marked.message + "; the notes stay pending"};
    } else if (marked.what == marking_result::changed) {
        result = ok ? outcome{exit_changed, "the notes changed while sending; they stay pending: report again"}
                    : outcome{exit_sender, failure + "; the notes changed meanwhile and stay pending"};
    } else if (marked.what == marking_result::marked && marked.status == -1) {
        result = {exit_no_config, not_loaded};
    } else if (!saved) {
        result = {exit_failed, std::string("the marking could not be saved; ") + after_failed_save};
    } else if (marked.interrupted) {
        result = {exit_sender, "interrupted by " + signal_name(marked.interrupted) +
                                   " when the marking was in place; the notes " +
                                   (ok ? "were reported" : "were dropped") + added};
    } else if (!ok) {
        result = {exit_sender, failure + "; the notes were dropped" + added};
    }
    result.interrupted = marked.interrupted;
    return result;
}

// How often the export is tried while saves of other processes keep
// changing the record between its reading and the library's export.
const int export_tries = 5;

struct report_options {
    std::string json_file;
    bool drop_on_failure = false;
    bool no_wait = false;
    long send_timeout = 0;  // seconds; 0: none
};

// The cycle, with the stopping signals blocked. Everything it made is gone
// when it returns (the private directory; the lock is released).
outcome report_cycle(const report_options &options, char **words, int count, const sigset_t &stopping,
                     const sigset_t &original)
{
    reporter_lock lock;
    std::string message;
    if (!lock.open(message))
        return {exit_failed, message + "; nothing was reported"};
    if (options.no_wait) {
        bool busy = false;
        if (!lock.try_take(busy, message))
            return busy ? outcome{exit_busy, "another report is at work; nothing was done"}
                        : outcome{exit_failed, message + "; nothing was reported"};
    } else {
        int interrupted = 0;
        if (!lock.take(stopping, interrupted, message)) {
            if (interrupted)
                return {exit_sender, "interrupted by " + signal_name(interrupted) + " while waiting for another report",
                        interrupted};
            return {exit_failed, message + "; nothing was reported"};
        }
    }
    remove_leftover_dirs();  // no other report is alive to own them

    private_dir dir;
    std::string path = options.json_file;
    file_record exported;
    for (int tries = 1;; tries++) {
        exported = read_file_record();
        if (exported.what == file_record::unloadable)
            return {exit_no_config, not_loaded};
        if (!exported.pending())
            return {exit_not_needed, ""};
        if (path.empty()) {
            if (!dir.make(message))
                return {exit_output, message};
            path = dir.path() + "/notes.json";
        }
        int result = Quillet_GetJson(path.c_str());
        if (result != 0) {
            dir.remove();  // before a word is printed
            return {export_failure(result, path), ""};
        }
        // The array is the library's record; exported is the file's. Only
        // when they hold the same was the file's record exported (the
        // library may hold another, saved before or after the reading).
        if (library_holds(exported))
            break;
        if (tries == export_tries) {
            dir.remove();
            return {exit_changed, "the notes kept changing while they were exported; they stay pending: report again"};
        }
    }

    sender_result sent = run_sender(sender_words(words, count, path), options.send_timeout, stopping, original);
    dir.remove();  // before the marking, which a signal may end
    if (sent.interrupted)
        return {exit_sender, "interrupted by " + signal_name(sent.interrupted) + "; the notes stay pending",
                sent.interrupted};
    return mark_after_sending(sent, words[0], options.drop_on_failure, exported, stopping);
}

} // namespace

int run_report(const command &self, int argc, char **argv)
{
    report_options options;
    const char *json_file = nullptr;
    const char *wait_text = nullptr;
    const char *send_timeout_text = nullptr;
    int result = parse_options(self, argc, argv,
                               {{"json-file", 0, nullptr, &json_file},
                                {"drop-on-failure", 0, &options.drop_on_failure, nullptr},
                                {"wait", 0, nullptr, &wait_text},
                                {"no-wait", 0, &options.no_wait, nullptr},
                                {"send-timeout", 0, nullptr, &send_timeout_text}});
    if (result >= 0)
        return result;
    if (optind == argc)
        return usage_error(self, "report needs a COMMAND to run");
    if (json_file != nullptr && *json_file == '\0')
        return usage_error(self, "--json-file needs a PATH");
    long wait_seconds = -1;
    if (wait_text != nullptr && !parse_seconds(wait_text, wait_seconds))
        return usage_error(self, "--wait needs a whole number of seconds");
    if (send_timeout_text != nullptr &&
        (!parse_seconds(send_timeout_text, options.send_timeout) || options.send_timeout == 0))
        return usage_error(self, "--send-timeout needs a whole number of seconds, 1 or more");
    if (json_file != nullptr) {
        std::string problem = own_file_problem(json_file);
        if (!problem.empty())
            return usage_error(self, problem);
        options.json_file = json_file;
    }
    keep_standard_streams_open();

    // The wait for notes holds nothing, so a signal may end it as it would
    // end any program.
    if (wait_text != nullptr) {
        std::string message;
        result = wait_until_pending(deadline_after(wait_seconds), message);
        if (result == exit_no_config)
            return fail(result, message);
        if (result != exit_ok)
            return result;
    }

    signal(SIGCHLD, SIG_DFL);  // an inherited "ignore" would hide the children's end
    sigset_t stopping = stopping_signals();
    sigset_t blocked = stopping;
    sigaddset(&blocked, SIGCHLD);  // pending until sigwaitinfo takes it
    sigset_t original;
    sigprocmask(SIG_BLOCK, &blocked, &original);
    outcome ended = report_cycle(options, argv + optind, argc - optind, stopping, original);
    // The private directory is gone; now the outcome may be told, and a
    // stopping signal may end the tool as it would have.
    if (!ended.message.empty())
        fail(ended.code, ended.message);
    if (ended.interrupted)
        raise(ended.interrupted);
    sigprocmask(SIG_SETMASK, &original, nullptr);
    return ended.code;
}
