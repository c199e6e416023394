// quillet needed: whether a report is pending, as its exit code.
#include "commands.h"
#include "diagnose.h"
#include "record_view.h"
#include "quillet/quillet.h"

namespace {

const char needed_help[] =
    "usage: quillet needed [-v]\n"
    "Exits 0 when a report is pending, 1 when not (also when the configuration\n"
    "cannot be loaded). Prints nothing unless -v (--verbose) is given: then\n"
    "whether a report is pending, or why the configuration cannot be loaded.\n";

int run_needed(const command &self, int argc, char **argv)
{
    bool verbose = false;
    int result = parse_options_only(self, argc, argv, {{"verbose", 'v', &verbose, nullptr}});
    if (result >= 0)
        return result;
    if (!verbose)
        return Quillet_ReportNeeded() == 1 ? exit_ok : exit_not_needed;
    // The state tells a record that cannot be loaded from one without a
    // report pending; the exit is 1 for both.
    record_state state = current_state();
    if (state.what == record_state::unloadable)
        return fail(exit_not_needed, load_failure());
    bool needed = state.what == record_state::pending;
    return write_out(needed ? "a report is pending\n" : "no report is pending\n", needed ? exit_ok : exit_not_needed);
}

} // namespace

extern const command needed_command = {"needed", needed_help, run_needed};
