// The last check and the marking of a report (report_marking.h).
#include "report_marking.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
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

// The count of saves (save_turn.h) when the exported record was read, as
// read_exported_record found it; not counted without a savers' turn, or
// when the turn did not come then.
struct export_point {
    bool counted = false;
    save_turn::count at;
};
export_point exported_at;
// Why the savers' turn can never be taken ("" when it came, or may come).
std::string refused_turn;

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
    file_record now;      // the file's record at the last check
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
        result.now = read_file_record();
        const file_record &now = result.now;
        std::optional<note_texts> added = notes_added(exported, now);
        // With the count of saves, the content alone does not decide: the
        // same texts stored again since the export are not the exported
        // ones. Nothing saved since: the exported record; only appends
        // (quillet add): the exported notes and more; anything else, or a
        // count that cannot be compared: changed.
        bool same = now == exported;
        if (exported_at.counted) {
            save_turn::count count;
            const save_turn::count &at = exported_at.at;
            bool comparable = turn.read_count(count) && count.device == at.device && count.inode == at.inode &&
                              count.saves >= at.saves && count.appends >= at.appends;
            unsigned long long saves = count.saves - at.saves;
            bool only_appends = comparable && saves > 0 && count.appends - at.appends == saves;
            same = same && comparable && saves == 0;
            if (!only_appends)
                added.reset();
        }
        if (same) {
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

// What another process made of the notes while they were sent, when the
// record no longer holds any pending: "another process marked the notes
// dropped; nothing more was marked". "" when notes are pending (they stay
// so) or the record cannot be loaded.
std::string what_changed(const file_record &now)
{
    if (now.what == file_record::unloadable || now.pending())
        return "";
    if (now.what == file_record::unstored)
        return "the record was removed while sending; nothing was marked";
    if (now.reported == 1)
        return "another process marked the notes dropped while sending; the record says dropped, nothing more was "
               "marked";
    if (now.reported > 1)
        return "another process marked the notes reported while sending; the record says reported at " +
               local_time(now.reported) + ", nothing more was marked";
    return "another process stored the record without notes while sending; nothing was marked";
}

// Why the directory of the record cannot take the marked record's file,
// or "": it is on a read-only file system, the tool may not write in it,
// or its file system has no space for the file (record_bytes) or no inode
// for it.
std::string directory_problem_for(size_t record_bytes)
{
    const std::string dir = flash_dir;
    if (faccessat(AT_FDCWD, flash_dir, W_OK, AT_EACCESS) != 0) {
        if (errno == EROFS)
            return dir + " is on a read-only file system";
        return "the tool may not write in " + dir + " (" + strerror(errno) + ")";
    }
    struct statvfs fs;
    if (statvfs(flash_dir, &fs) != 0 || fs.f_frsize == 0)
        return "";
    const bool root = geteuid() == 0;  // (root may use the blocks kept for it)
    const unsigned long long free_blocks = root ? fs.f_bfree : fs.f_bavail;
    unsigned long long blocks = (record_bytes + fs.f_frsize - 1) / fs.f_frsize;
    // A lock file without its count of saves yet takes a block for it.
    struct stat lock;
    if (save_turn::available() && (stat(config_lock_path, &lock) != 0 || lock.st_size == 0))
        blocks++;
    if (free_blocks < blocks)
        return "no space on the file system of " + dir + " for the marked record (" + std::to_string(record_bytes) +
               " bytes; " + std::to_string(free_blocks * fs.f_frsize) + " bytes free)";
    const unsigned long long free_inodes = root ? fs.f_ffree : fs.f_favail;
    if (fs.f_files > 0 && free_inodes == 0)
        return "no free inode on the file system of " + dir + " for the marked record's file";
    return "";
}

} // namespace

file_record read_exported_record()
{
    exported_at = {};
    refused_turn.clear();
    save_turn turn;
    std::string message;
    if (!save_turn::available())
        return read_file_record();
    if (!turn.hold(message)) {
        // A turn kept by other savers all the wait (a save under way that
        // takes long) may well come at the marking: then the marking
        // decides on the content alone. One that can never be taken
        // refuses the report before its send.
        if (!turn.kept_by_others())
            refused_turn = message;
        return read_file_record();
    }
    // The record and the count read as one step: every save after this
    // reading, also one that stores the same texts again, counts.
    file_record record = read_file_record();
    exported_at.counted = turn.read_count(exported_at.at);
    return record;
}

std::optional<outcome> check_marking()
{
    // The marked record's file: one without notes, with the time of the
    // report (now's digits: the report's own come within the send).
    size_t record_bytes = host_store::file_size({}, static_cast<int64_t>(time(nullptr)));
    std::string cause = directory_problem_for(record_bytes);
    if (cause.empty())
        cause = refused_turn;
    if (cause.empty())
        return std::nullopt;
    return outcome{exit_failed, "the marking could not be saved: " + cause + "; nothing was sent, the notes stay pending"};
}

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
        std::string holds = what_changed(marked.now);
        if (holds.empty())
            result = ok ? outcome{exit_changed, "the notes changed while sending; they stay pending: report again"}
                        : outcome{exit_sender, failure + "; the notes changed meanwhile and stay pending"};
        else
            result = ok ? outcome{exit_changed, holds} : outcome{exit_sender, failure + "; meanwhile " + holds};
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

