// quillet reported and quillet dropped: the two markings of the pending
// notes, one operation of the library each. Only pending notes are marked;
// otherwise nothing changes (the time of the last report stays) and the
// exit is 1. The library's operations mark whatever the record holds, so
// the state is taken first.
#include <time.h>

#include <functional>

#include "commands.h"
#include "diagnose.h"
#include "host_store.h"
#include "quillet/quillet.h"
#include "record_view.h"

namespace {

const char reported_help[] =
    "usage: quillet reported\n"
    "Marks the pending notes reported at the current time and discards them.\n"
    "With none pending it changes nothing (the last report's time stays) and\n"
    "exits 1.\n";

const char dropped_help[] =
    "usage: quillet dropped\n"
    "Marks the pending notes dropped without a report and discards them.\n"
    "With none pending it changes nothing and exits 1.\n";

int mark(bool as_reported)
{
    record_state state = current_state();
    if (state.what == record_state::unloadable)
        return fail(exit_no_config, load_failure());
    if (state.what != record_state::pending)
        return exit_not_needed;
    const long long started = monotonic_ms();
    int result = as_reported ? Quillet_Reported() : Quillet_NotReported();
    if (result == -1)
        return fail(exit_no_config, load_failure());
    // (The marked record's file: one without notes, with the time of the
    // report or 1 for dropped.)
    const long long ms = monotonic_ms() - started;
    if (result != 0)
        return fail(exit_failed, "the marking could not be saved: " + save_failure([&] {
                        return host_store::file_size({}, as_reported ? static_cast<int64_t>(time(nullptr)) : 1);
                    }, ms));
    return exit_ok;
}

int run_reported(const command &self, int argc, char **argv)
{
    int result = parse_options_only(self, argc, argv);
    return result >= 0 ? result : mark(true);
}

int run_dropped(const command &self, int argc, char **argv)
{
    int result = parse_options_only(self, argc, argv);
    return result >= 0 ? result : mark(false);
}

} // namespace

extern const command reported_command = {"reported", reported_help, run_reported};
extern const command dropped_command = {"dropped", dropped_help, run_dropped};
