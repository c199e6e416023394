// The sender of a report: the command run with the exported file, in a
// process group of its own, waited for with the stopping signals taken, and
// stopped at its time limit with every process it started.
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
// in a process group of its own, and waits for it. From then on the report
// is the reaper of the orphans below it, so that whatever the sender
// started stays below it, in the group or not. A stopping signal is passed
// on to the group and to every process below the report; the report then
// waits for the sender to end, and ends itself. With a timeout (seconds,
// 0: none), a sender still running then is sent SIGTERM with all it
// started, and SIGKILL when it has not ended 2 seconds later; whatever
// else is still alive then is killed too, and run_sender returns when
// nothing below the report is alive.
sender_result run_sender(std::vector<std::string> words, long timeout, const sigset_t &stopping,
                         const sigset_t &original);

// Whether the sender succeeded: it ran and exited 0 within its time.
bool sender_succeeded(const sender_result &sent);

// How a sender named name failed: "the sender NAME exited 3", ...
std::string how_it_failed(const sender_result &sent, const std::string &name);

#endif
