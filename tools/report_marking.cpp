// The last check and the marking of a report (report_marking.h).
#include "report_marking.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "cli.h"
#include "diagnose.h"
#include "host_store.h"
#include "quillet/quillet.h"
#include "save_turn.h"

namespace {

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
    std::vector<stringlist> nodes = list_of(notes);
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

} // namespace

outcome mark_after_sending(const sender_result &sent, const std::string &name, bool drop_on_failure,
                           const file_record &exported, const sigset_t &stopping)
{
    bool ok = sender_succeeded(sent);
    std::string failure = ok ? "" : how_it_failed(sent, name);
    if (!ok && !drop_on_failure)
        return {exit_sender, failure + "; the notes stay pending"};

    const long long started = monotonic_ms();
    marking_result marked = mark_interruptibly(ok, exported, stopping);
    const long long marking_ms = monotonic_ms() - started;
    bool saved = marked.what == marking_result::marked ? marked.status == 0 : marked.status == 1;
    std::string added = marked.what == marking_result::rest_kept ? " (those added meanwhile stay pending)" : "";
    outcome result{exit_ok, ""};
    if (marked.what == marking_result::no_turn) {
        result = {exit_failed, "the marking could not be saved: " + marked.message + "; the notes stay pending"};
    } else if (marked.what == marking_result::changed) {
        result = ok ? outcome{exit_changed, "the notes changed while sending; they stay pending: report again"}
                    : outcome{exit_sender, failure + "; the notes changed meanwhile and stay pending"};
    } else if (marked.what == marking_result::marked && marked.status == -1) {
        result = {exit_no_config, load_failure()};
    } else if (!saved) {
        result = {exit_failed, "the marking could not be saved: " + save_failure([&] { return host_store::marking_file_size(exported, ok); }, marking_ms)};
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

