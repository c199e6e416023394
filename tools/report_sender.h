// The sender of a report: the command run with the exported file, in a
// process group of its own, waited for with the stopping signals taken, and
// stopped at its time limit.
#ifndef TOOLS_REPORT_SENDER_H
#define TOOLS_REPORT_SENDER_H

#include <signal.h>

#include <string>
#include <vector>

// "SIGTERM", or "signal N" for one without a name.
std::string signal_name(int sig);

// The sender's words: the path in place of every {} of words, or appended.
std::vector<std::string> sender_words(char **words, int count, const std::string &path);

struct sender_result {
    bool started;
    int error;        // when not started
    int status;       // waitpid's status
    int interrupted;  // the signal that stopped the report, or 0
    bool timed_out;   // stopped at the send timeout
};


// Runs the sender with the signal mask the tool started with (original),
// in a process group of its own (so that whatever it started goes with
// it), and waits for it. A stopping signal is passed on to the group; the
// report then waits for the sender to end, and ends itself. With a timeout
// (seconds, 0: none), a sender still running then is sent SIGTERM, and
// SIGKILL when it has not ended 2 seconds later.
sender_result run_sender(std::vector<std::string> words, long timeout, const sigset_t &stopping,
                         const sigset_t &original);

// Whether the sender succeeded: it ran and exited 0 within its time.
bool sender_succeeded(const sender_result &sent);

// How a sender named name failed: "the sender NAME exited 3", ...
std::string how_it_failed(const sender_result &sent, const std::string &name);

#endif
