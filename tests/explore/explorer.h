// The schedule explorer's controller. It runs a scenario (a few processes,
// each a command line) with the shim (shim.c) preloaded, lets one process
// make one call on /var at a time, and so decides the order of every call
// that the processes can see of each other. Each schedule starts from a
// fresh /var holding a record with the one pending note "a" (or nothing
// stored), and is checked at the end as a user would see it
// (schedule_result).
//
// Two searches: explore_all tries every order of the calls that depend on
// each other (a dynamic partial-order reduction with sleep sets: two calls
// of different processes on different objects, or both reading one,
// commute, and only one order of them is run; protocol.h names the
// objects), which is complete; explore tries every order up to a bound of
// preemptions, for scenarios too large for the first.
//
// A preemption is letting another process go while the one that went last
// could go on; when that one yields (a lock is held, it waits for a
// signal) or ends, any choice is free. Without a preemption the one that
// went last goes on, or else the first process that can, in the order of
// their start. So a schedule is written as the choices made where more
// than one process could go, a run of one name written NAME*COUNT:
// QUILLET_SCHEDULE='R*14 S*3 R' lets R go at the first 14 such choices,
// then S at 3, then R once, and every later choice is the default. Process
// names are the scenario's, and a child is its parent's name with .1, .2,
// ... in the order they were started (R.1: R's first child).
#ifndef TESTS_EXPLORE_EXPLORER_H
#define TESTS_EXPLORE_EXPLORER_H

#include <set>
#include <string>
#include <vector>

struct explore_process {
    std::string name;                // R, S, ...
    std::vector<std::string> argv;   // the command line
    std::string stores;              // the note it stores when it exits 0 ("" none)
    bool replaces = false;           // it stores its note in place of the others (set)
    std::string view;                // where it writes its last view of the notes ("" none)
    bool report = false;             // a quillet report whose sender logs to /var/scratch/sent/NAME
    bool waits_for_pending = false;  // it waits until a report is pending (report --wait, watch --until pending)
};

struct explore_scenario {
    std::string name;
    std::vector<explore_process> processes;
    // A fault of today's code that the scenario shows and a change under
    // way fixes: its findings are expected (and the test fails once they are
    // gone, so that the mark is removed). "" for none.
    std::string known_fault;
    bool nothing_stored = false;  // it starts from a /var/flash without a record, not from "a" pending
};

// What the end of one schedule showed, as a user would see it: each entry
// of faults is one broken promise, in words.
//   - a note stored with success that ends neither pending nor in the log
//     of a sender that exported it after it was stored ("lost"), or that a
//     report's marking discarded so ("marked reported unsent");
//   - a note a report sent and that stays pending although that report
//     exited 0, or that a second report sends again;
//   - an exit code the file contradicts: a report's exit 0 with nothing
//     sent or nothing marked, a storer's exit 0 whose notes never reached
//     the file;
//   - a long-lived caller's last view unlike the file, outside the one
//     window behaviour.md states (another process's stamp written between
//     this one's read of the stamp it replaces and its own write): in the
//     window it is counted in window_views, not a fault;
//   - a wait for a pending report that ran out while one was pending.
struct schedule_result {
    std::string schedule;             // replayable (QUILLET_SCHEDULE)
    std::vector<std::string> faults;  // broken promises (above)
    int window_views = 0;             // last views unlike the file, in the stated window
    std::string failure;              // a fault of the harness, a hang, or not deterministic ("" none)
    std::string exits;                // each process's end, for the message
    int var_calls = 0;                // the system calls on /var the shim let go
    bool redundant = false;           // a reduced search stopped it: every order left is one run already
    std::string outcome;              // what a user sees at the end: exits, the file, the logs, the views
};

struct explore_summary {
    int schedules = 0;   // run to their end and checked
    int redundant = 0;   // stopped early by the sleep sets (explore_all)
    int faulty = 0;      // with a broken promise
    int window_views = 0;
    int failed = 0;      // hangs and harness faults
    int longest = 0;     // the most steps in one schedule
    double seconds = 0;
    std::vector<schedule_result> bad;    // those with a fault or a failure
    std::vector<schedule_result> windows;  // a few of those with a view in the window
    std::set<std::string> outcomes;        // each schedule's outcome
};

struct explore_options {
    std::string shim;           // the shim to preload
    std::string trace_prefix;   // when set, each process runs under strace -ff -o PREFIX.NAME
    bool print_steps = false;   // print every step as it goes (a replay)
};

// Explores every schedule up to bound preemptions.
explore_summary explore(const explore_scenario &scenario, int bound, const explore_options &options);

// Explores every order of the calls that depend on each other.
explore_summary explore_all(const explore_scenario &scenario, const explore_options &options);

// Runs the one schedule written (see above).
schedule_result run_schedule(const explore_scenario &scenario, const std::string &schedule,
                             const explore_options &options);

#endif
