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
// turn is waited for and the notes are marked. One that comes during a
// step that does not wait (reading the record, the export, which never
// blocks: its file is a regular one, opened without blocking) is taken
// after it, before the sender starts. An interrupted report
// leaves the notes pending, removes its private directory, and only then
// says so and ends by the signal. Nothing is printed before the private directory is gone, so a
// failing standard error (a broken pipe) can never leave it behind.
#include <signal.h>
#include <time.h>

#include <string>

#include "commands.h"
#include "diagnose.h"
#include "invalid_notes.h"
#include "own_files.h"
#include "private_dir.h"
#include "quillet/quillet.h"
#include "record_view.h"
#include "record_watch.h"
#include "report_marking.h"
#include "reporter_lock.h"

namespace {

const char report_help[] =
    "usage: quillet report [--wait SECONDS] [--no-wait] [--send-timeout SECONDS]\n"
    "                      [--json-file PATH] [--drop-on-failure] [--discard-invalid]\n"
    "                      -- COMMAND [ARG...]\n"
    "Exports the notes as one JSON array to a private temporary file (or PATH,\n"
    "which is left in place) and runs COMMAND with the file's path in the place\n"
    "of every {} in its arguments, or as its last argument when none has {}.\n"
    "When COMMAND exits 0 and the file still holds the exported notes, they are\n"
    "marked reported (notes added after them meanwhile stay pending). Otherwise\n"
    "they stay pending: exit 7 when COMMAND failed (with --drop-on-failure they\n"
    "are marked dropped instead), exit 8 when the notes changed while sending\n"
    "(report again). Nothing pending: exit 1\n"
    "without running COMMAND. With --send-timeout, a COMMAND still running after\n"
    "SECONDS is stopped with every process it started, in its process group or\n"
    "not (SIGTERM, SIGKILL after 2 seconds more), and counts as failed, whatever\n"
    "it exits. PATH must be a regular file, not one of the store or the tool\n"
    "(exit 2). --wait first waits up to SECONDS until a report is\n"
    "pending (at once when one is). One report runs at a time: another waits for\n"
    "it, or with --no-wait exits 9 at once. A stored note that is not valid JSON\n"
    "stops the export (exit 6, naming it); with --discard-invalid each such note\n"
    "is first written whole to standard error and then discarded, and the\n"
    "others are reported.\n";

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

// A stopping signal that came while a step that does not wait ran (the
// reading of the record, the export): taken now, so that the report ends
// before its sender is started. 0 when none came.
int stop_pending(const sigset_t &stopping)
{
    if (sigisemptyset(&stopping))
        return 0;
    struct timespec now = {0, 0};
    int sig = sigtimedwait(&stopping, nullptr, &now);
    return sig > 0 ? sig : 0;
}

outcome interrupted_before_sending(int sig)
{
    return {exit_sender, "interrupted by " + signal_name(sig) + " before sending; the notes stay pending", sig};
}

// How often the export is tried while saves of other processes keep
// changing the record between its reading and the library's export.
const int export_tries = 5;

struct report_options {
    std::string json_file;
    bool drop_on_failure = false;
    bool discard_invalid = false;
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
    if (int code = options.discard_invalid ? discard_invalid_notes(message) : exit_ok; code != exit_ok)
        return {code, message};

    private_dir dir;
    std::string path = options.json_file;
    // --json-file's file: opened once the notes are known to be pending,
    // and written by the library as the file that was checked.
    bool to_file = !path.empty();
    export_target target;
    file_record exported;
    for (int tries = 1;; tries++) {
        exported = read_exported_record();
        if (exported.what == file_record::unloadable)
            return {exit_no_config, load_failure()};
        if (!exported.pending())
            return {exit_not_needed, ""};
        if (int sig = stop_pending(stopping))
            return interrupted_before_sending(sig);
        if (tries == 1 && to_file) {
            if (int opened = target.open(path, message); opened != exit_ok)
                return {opened, message};
        } else if (path.empty()) {
            if (!dir.make(message))
                return {exit_output, message};
            path = dir.path() + "/notes.json";
        }
        int result = to_file ? target.export_notes() : Quillet_GetJson(path.c_str());
        if (result != 0) {
            dir.remove();  // before a word is printed
            return {export_failure(result, path), ""};
        }
        if (int sig = stop_pending(stopping)) {
            dir.remove();
            return interrupted_before_sending(sig);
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

    if (std::optional<outcome> refused = check_marking())
        return *refused;  // nothing sent: the marking could not be saved
    sender_result sent = run_sender(sender_words(words, count, path), options.send_timeout, stopping, original);
    dir.remove();  // before the marking, which a signal may end
    if (sent.interrupted)
        return {exit_sender, "interrupted by " + signal_name(sent.interrupted) + "; the notes stay pending",
                sent.interrupted};
    return mark_after_sending(sent, words[0], options.drop_on_failure, exported, stopping);
}

int run_report(const command &self, int argc, char **argv)
{
    report_options options;
    const char *json_file = nullptr;
    const char *wait_text = nullptr;
    const char *send_timeout_text = nullptr;
    int result = parse_options(self, argc, argv,
                               {{"json-file", 0, nullptr, &json_file},
                                {"drop-on-failure", 0, &options.drop_on_failure, nullptr},
                                {"discard-invalid", 0, &options.discard_invalid, nullptr},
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

} // namespace

extern const command report_command = {"report", report_help, run_report};
