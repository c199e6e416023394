// quillet status: the report state, as a line or as one JSON object.
#include "commands.h"
#include "diagnose.h"
#include "record_view.h"

namespace {

const char status_help[] =
    "usage: quillet status [--json]\n"
    "Shows the report state: pending (with the number of notes), nothing to\n"
    "report, nothing stored, dropped, or reported at a local date and time.\n"
    "--json prints one JSON object: {\"state\":S,...} with S pending (\"notes\"),\n"
    "nothing, dropped or reported (\"reported\": seconds, \"reported_at\": RFC 3339),\n"
    "or unknown with \"error\" when the record cannot be loaded (see quillet(1)).\n";

// The state's line, or with --json its object (record_view.h); a record
// that cannot be loaded exits 4, with {"error":...,"state":"unknown"} too.
int run_status(const command &self, int argc, char **argv)
{
    bool as_json = false;
    int result = parse_options_only(self, argc, argv, {{"json", 'j', &as_json, nullptr}});
    if (result >= 0)
        return result;

    record_state state = current_state();
    if (state.what == record_state::unloadable) {
        std::string message = load_failure();
        if (as_json)
            write_out(unknown_state_json(message) + "\n");
        return fail(exit_no_config, message);
    }
    return write_out((as_json ? state_json(state) : state_words(state)) + "\n");
}

} // namespace

extern const command status_command = {"status", status_help, run_status};
