// quillet add: appends notes to those pending. With the host store, the
// pending notes are read from the file and the longer list stored with the
// savers' turn held (save_turn.h), so no other save lands in between, and
// an add never waits for a report's send: a report that marks its notes
// meanwhile holds the same turn, and keeps the notes added after the
// exported ones pending (the store counts the add's save as one that only
// appended, store_turn.h). Built against a device's store (no such turn), the
// add takes the reporter lock instead, so adds and reports of the tool take
// turns (a report holds the lock from its export to its marking).
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "commands.h"
#include "diagnose.h"
#include "note_check.h"
#include "note_input.h"
#include "record_view.h"
#include "reporter_lock.h"
#include "save_turn.h"

namespace {

const char add_help[] =
    "usage: quillet add [--no-wait] NOTE...\n"
    "       quillet add [--no-wait] -\n"
    "Appends the notes to those pending (after a report, or on a new device,\n"
    "they are the only ones); a report becomes pending. Each NOTE is one JSON\n"
    "text; with -, one JSON text a line is read from standard input (blank\n"
    "lines are skipped). Every note is checked first: when one is not valid\n"
    "JSON, or standard input holds a NUL byte or cannot be read, nothing is\n"
    "stored (exit 3). It never waits for a report's send (built against a\n"
    "device's store: it waits while a report is at work, or with --no-wait\n"
    "exits 9 at once). A note that starts with - follows --: quillet add -- -1\n";

// The notes pending in the file now, in order (a node without a text stays
// one), or false when the record cannot be loaded. Nothing stored yet: none.
bool pending_notes(note_texts &notes)
{
    file_record now = read_file_record();
    if (now.pending())
        notes = now.notes;
    return now.what != file_record::unloadable;
}

// Takes the turn that keeps other savers out while the add reads and
// stores: the savers' turn, or without it the reporter lock. On failure
// returns the exit code, having said why.
int take_turn(save_turn &turn, reporter_lock &lock, bool no_wait)
{
    std::string message;
    if (save_turn::available())
        return turn.hold(message) ? exit_ok
                                  : fail(exit_failed, "the notes could not be stored: " + message + "; nothing was stored");
    bool busy = false;
    sigset_t none;
    sigemptyset(&none);
    int interrupted = 0;
    if (!lock.open(message))
        return fail(exit_failed, message + "; nothing was stored");
    if (no_wait ? !lock.try_take(busy, message) : !lock.take(none, interrupted, message))
        return busy ? fail(exit_busy, "a report is at work; nothing was stored")
                    : fail(exit_failed, message + "; nothing was stored");
    return exit_ok;
}

int append_notes(const std::vector<input_note> &added, bool no_wait)
{
    for (size_t i = 0; i < added.size(); i++) {
        std::string problem = note_problem(added[i].text);
        if (!problem.empty()) {
            std::string which = added[i].line ? "line " + std::to_string(added[i].line) + " of standard input"
                                              : "note " + std::to_string(i + 1);
            return fail(exit_bad_input, which + " is not valid JSON (" + problem + "); nothing was stored");
        }
    }

    save_turn turn;
    reporter_lock lock;
    int taken = take_turn(turn, lock, no_wait);
    if (taken != exit_ok)
        return taken;

    note_texts notes;
    if (!pending_notes(notes))
        return fail(exit_no_config, load_failure() + "; nothing was stored");
    for (const input_note &n : added)
        notes.push_back(n.text);
    // The save only appends to what the file held under the turn: a report
    // marking meanwhile marks the notes it exported and keeps these pending.
    turn.next_save_appends();
    return store_note_list(notes);
}

int run_add(const command &self, int argc, char **argv)
{
    bool no_wait = false;
    int result = parse_options(self, argc, argv, {{"no-wait", 0, &no_wait, nullptr}});
    if (result >= 0)
        return result;
    if (optind == argc)
        return usage_error(self, "add needs at least one note");
    keep_standard_streams_open();
    return refusing_too_large([&] {
        std::vector<input_note> added;
        if (optind + 1 == argc && strcmp(argv[optind], "-") == 0) {
            std::string problem;
            if (!read_input_notes(added, problem))
                return fail(exit_bad_input, problem + "; nothing was stored");
            if (added.empty())
                return fail(exit_usage, "standard input holds no note; nothing was stored");
        } else {
            for (int i = optind; i < argc; i++)
                added.push_back({argv[i], 0});
        }
        return append_notes(added, no_wait);
    });
}

} // namespace

extern const command add_command = {"add", add_help, run_add};
