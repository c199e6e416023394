// The schedule explorer's controller. It runs a scenario (a few processes,
// each a command line) with the shim (shim.c) preloaded, lets one process
// make one call on /var at a time, and so decides the order of every call
// that the processes can see of each other. It tries every order up to a
// bound of preemptions, each from a fresh /var holding a record with the
// one pending note "a", and checks each at the end.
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

#include <string>
#include <vector>

struct explore_process {
    std::string name;                // R, S, ...
    std::vector<std::string> argv;   // the command line
    std::string stores;              // the note it stores when it exits 0 ("" none)
    bool replaces = false;           // it stores its note in place of the others (set)
    std::string view;                // where it writes its last view of the notes ("" none)
};

struct explore_scenario {
    std::string name;
    std::vector<explore_process> processes;
};

// What the end of one schedule showed.
struct schedule_result {
    std::string schedule;           // replayable (QUILLET_SCHEDULE)
    std::vector<std::string> lost;  // notes stored with success, neither pending nor sent
    bool view_differs = false;      // a process's last view is not the file's
    std::string failure;            // a fault of the harness or a hang ("" none)
    std::string exits;              // each process's end, for the message
    int var_calls = 0;              // the system calls on /var the shim let go
};

struct explore_summary {
    int schedules = 0;
    int losing = 0;
    int views_differ = 0;
    int failed = 0;  // hangs and harness faults
    double seconds = 0;
    std::vector<schedule_result> bad;  // those that lose a note, hang or end with a view not the file's
};

struct explore_options {
    std::string shim;           // the shim to preload
    std::string trace_prefix;   // when set, each process runs under strace -ff -o PREFIX.NAME
    bool print_steps = false;   // print every step as it goes (a replay)
};

// Explores every schedule up to bound preemptions.
explore_summary explore(const explore_scenario &scenario, int bound, const explore_options &options);

// Runs the one schedule written (see above).
schedule_result run_schedule(const explore_scenario &scenario, const std::string &schedule,
                             const explore_options &options);

#endif
