// The sender of a report (report_sender.h).
#include "report_sender.h"

#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

// Builds the sender's argument list, spawns the sender and waits for its end, then judges the
// result and puts a failure into words. run_sender loops over wait_child, which hands back one
// event at a time: the child's end, a reached deadline or a stopping signal. Only the child's end
// leaves the loop. The caller must have blocked the stopping signals and SIGCHLD beforehand, since
// sigwaitinfo takes them from the pending ones.
extern char **environ;

namespace {

double monotonic_seconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

const int no_deadline = -1;
// Negative, so that it can't be taken for a signal number or for the 0 of an ended child.
const int deadline_reached = -2;

// Waits for child, or for a stopping signal (then returns it), or until
// deadline on the monotonic clock (no_deadline: none; then returns
// deadline_reached). 0: the child ended, and status is its wait status.
int wait_child(pid_t child, int &status, const sigset_t &stopping, double deadline)
{
    sigset_t waiting = stopping;
    sigaddset(&waiting, SIGCHLD);
    for (;;) {
        // Looked at before each sleep: one SIGCHLD may stand for several ends, and a blocked one
        // arriving after this look stays pending and wakes the wait.
        if (waitpid(child, &status, WNOHANG) == child)
            return 0;
        int sig;
        if (deadline == no_deadline) {
            sig = sigwaitinfo(&waiting, nullptr);
        } else {
            double left = deadline - monotonic_seconds();
            if (left <= 0)
                return deadline_reached;
            // The added nanosecond rounds up, so the wait doesn't end just short of the deadline:
            // 1.5 s left gives 1 s and 500000001 ns.
            long long nanoseconds = static_cast<long long>(left * 1e9) + 1;
            struct timespec wait_for = {static_cast<time_t>(nanoseconds / 1000000000),
                                        static_cast<long>(nanoseconds % 1000000000)};
            sig = sigtimedwait(&waiting, nullptr, &wait_for);
        }
        // A timeout, an interrupted wait or SIGCHLD goes round again, where the child is checked
        // before the deadline.
        if (sig > 0 && sig != SIGCHLD)
            return sig;
    }
}

// How long a sender stopped at its timeout has to end after SIGTERM,
// before it is killed.
const double sender_grace_seconds = 2;

} // namespace

std::string signal_name(int sig)
{
    const char *abbreviation = sigabbrev_np(sig);
    return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(sig);
}

std::vector<std::string> sender_words(char **words, int count, const std::string &path)
{
    std::vector<std::string> result(words, words + count);
    bool placed = false;
    for (std::string &word : result) {
        // The search resumes behind the inserted path, so a {} within the path itself is not
        // replaced again.
        for (size_t at = word.find("{}"); at != std::string::npos; at = word.find("{}", at + path.size())) {
            word.replace(at, 2, path);
            placed = true;
        }
    }
    if (!placed)
        result.push_back(path);
    return result;
}

sender_result run_sender(std::vector<std::string> words, long timeout, const sigset_t &stopping,
                         const sigset_t &original)
{
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    // The mask is inherited, so without this the sender would start with the stopping signals
    // blocked.
    posix_spawnattr_setsigmask(&attributes, &original);
    // Group 0 means a new group numbered as the child's pid, which kill(-child, ...) relies on.
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t child;
    int error = posix_spawnp(&child, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        return {false, error, 0, 0, false};

    sender_result result{true, 0, 0, 0, false};
    double deadline = timeout > 0 ? monotonic_seconds() + static_cast<double>(timeout) : no_deadline;
    for (;;) {
        int sig = wait_child(child, result.status, stopping, deadline);
        if (sig == 0)
            break;
        if (sig == deadline_reached) {
            // First asked to end, then made to.
            kill(-child, result.timed_out ? SIGKILL : SIGTERM);
            // With a timeout of 10, SIGTERM goes out at 10 s and SIGKILL at 12 s; after that the
            // wait has no limit.
            deadline = result.timed_out ? no_deadline : monotonic_seconds() + sender_grace_seconds;
            result.timed_out = true;
            continue;
        }
        result.interrupted = sig;
        kill(-child, sig);
    }
    if (result.timed_out)
        kill(-child, SIGKILL);  // what it started and left behind
    return result;
}

bool sender_succeeded(const sender_result &sent)
{
    // A sender that exits 0 after the timeout's SIGTERM still counts as failed.
    return sent.started && !sent.timed_out && WIFEXITED(sent.status) && WEXITSTATUS(sent.status) == 0;
}

std::string how_it_failed(const sender_result &sent, const std::string &name)
{
    if (!sent.started)
        return "cannot run " + name + ": " + strerror(sent.error);
    if (sent.timed_out)
        return "the sender " + name + " was stopped at the send timeout";
    if (WIFEXITED(sent.status))
        return "the sender " + name + " exited " + std::to_string(WEXITSTATUS(sent.status));
    return "the sender " + name + " was killed by " + signal_name(WTERMSIG(sent.status));
}

