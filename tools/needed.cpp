// quillet needed: whether a report is pending, as its exit code.
#include "commands.h"
#include "quillet/quillet.h"

namespace {

const char needed_help[] =
    "usage: quillet needed [-v]\n"
    "Exits 0 when a report is pending, 1 when not (also when the configuration\n"
    "cannot be loaded). Prints nothing unless -v (--verbose) is given.\n";

int run_needed(const command &self, int argc, char **argv)
{
    bool verbose = false;
    int result = parse_options_only(self, argc, argv, {{"verbose", 'v', &verbose, nullptr}});
    if (result >= 0)
        return result;
    // Any result but 1 counts as not pending, so a configuration that cannot be loaded exits 1
    // here, not exit_no_config.
    bool needed = Quillet_ReportNeeded() == 1;
    int code = needed ? exit_ok : exit_not_needed;
    if (!verbose)
        return code;
    // The code comes back only once the text is written and flushed; a failed write exits 5
    // (exit_output) instead, whatever the answer was.
    return write_out(needed ? "a report is pending\n" : "no report is pending\n", code);
}

} // namespace

extern const command needed_command = {"needed", needed_help, run_needed};
