// quillet watch: one line at start and one at each change of the record,
// so that a shell reporter can block until a report is pending. A save
// renames the new file into place and then rewrites the stamp; a line is
// printed once a new stamp stands in the file, which is when the library's
// users see the save, so one save gives one line.
#include <string.h>

#include <string>

#include "cli.h"
#include "commands.h"
#include "diagnose.h"
#include "record_view.h"
#include "record_watch.h"

namespace {

const char watch_help[] =
    "usage: quillet watch [--once | --until STATE] [--timeout SECONDS] [--json]\n"
    "Prints the report state at start and whenever the record changes, one\n"
    "line each: pending N, reported DATE (a local date, as status shows it),\n"
    "dropped, or nothing (also when the configuration cannot be loaded: then\n"
    "why goes to standard error).\n"
    "--json prints each as the object of status --json instead. With --once\n"
    "it ends after the first change; with --until at the first line of STATE\n"
    "(pending, reported, dropped or nothing), also the first line of all:\n"
    "--until pending returns at once when a report is pending. --timeout ends\n"
    "it SECONDS after its start. Exits 0 when it saw a change (--until: the\n"
    "state), 1 when the timeout passed first.\n";

const char *const known_states[] = {"pending", "reported", "dropped", "nothing"};

// The line of the current state (as_json: its status object); its state's
// word goes to word.
std::string state_line(bool as_json, std::string &word)
{
    record_state state = current_state();
    switch (state.what) {
    case record_state::pending:
        word = "pending";
        break;
    case record_state::dropped:
        word = "dropped";
        break;
    case record_state::reported:
        word = "reported";
        break;
    default:
        word = "nothing";
        break;
    }
    if (state.what == record_state::unloadable) {
        std::string message = load_failure();
        if (as_json)
            return unknown_state_json(message) + "\n";
        fail(exit_no_config, message);  // beside the line: why it says nothing
    }
    if (as_json)
        return state_json(state) + "\n";
    if (state.what == record_state::pending)
        return word + " " + std::to_string(state.notes) + "\n";
    if (state.what == record_state::reported)
        return word + " " + local_time(state.when) + "\n";
    return word + "\n";
}

bool known_state(const char *word)
{
    for (const char *known : known_states) {
        if (strcmp(word, known) == 0)
            return true;
    }
    return false;
}

int run_watch(const command &self, int argc, char **argv)
{
    bool once = false;
    bool as_json = false;
    const char *timeout_text = nullptr;
    const char *until = nullptr;
    int result = parse_options_only(self, argc, argv,
                                    {{"once", 0, &once, nullptr},
                                     {"until", 0, nullptr, &until},
                                     {"timeout", 0, nullptr, &timeout_text},
                                     {"json", 'j', &as_json, nullptr}});
    if (result >= 0)
        return result;
    long seconds = -1;
    if (timeout_text != nullptr && !parse_seconds(timeout_text, seconds))
        return usage_error(self, "--timeout needs a whole number of seconds");
    if (until != nullptr && !known_state(until))
        return usage_error(self, std::string("--until needs a state: pending, reported, dropped or nothing, not '") +
                                     until + "'");
    if (until != nullptr && once)
        return usage_error(self, "--once and --until do not go together");
    double deadline = deadline_after(seconds);

    // The watches come first, so that no change between the first line and
    // them goes unseen.
    std::string message;
    record_watch watch;
    if (!watch.arm(message))
        return fail(exit_no_config, message);

    record_version seen = current_version();
    std::string word;
    result = write_out(state_line(as_json, word));
    if (result != exit_ok || (until != nullptr && word == until))
        return result;
    bool changed = false;
    for (;;) {
        int woken = watch.wait(deadline, message);
        if (woken < 0)
            return fail(exit_no_config, message);
        if (woken == 0)
            return changed && until == nullptr ? exit_ok : exit_not_needed;
        record_version now = current_version();
        // No new stamp yet: nothing saved, or a save whose stamp is still to
        // be written (an empty stamp is one being rewritten).
        if (now.stamp.empty() || now.stamp == seen.stamp)
            continue;
        seen = now;
        result = write_out(state_line(as_json, word));
        if (result != exit_ok)
            return result;
        changed = true;
        if (once || (until != nullptr && word == until))
            return exit_ok;
    }
}

} // namespace

extern const command watch_command = {"watch", watch_help, run_watch};
