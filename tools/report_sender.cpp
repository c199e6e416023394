// The sender of a report (report_sender.h).
#include "report_sender.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// In the sender's process before its program starts: the signals the tool
// changed (changed: those it may catch, whose handler must not run in a
// process that shares the tool's memory) back to their default action,
// and the signal mask the tool started with (original). The program then
// starts with default dispositions and that mask for every signal the tool
// changed, and the dispositions of the rest as the tool got them. Only
// these calls: the C library's own spawn resets every signal one by one.
void reset_signals_for_sender(const sigset_t &changed, const sigset_t &original)
{
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++) {
        if (sigismember(&changed, sig) == 1)
            sigaction(sig, &default_action, nullptr);
    }
    sigprocmask(SIG_SETMASK, &original, nullptr);
}

// Starts argv (searched on PATH) in a process group of its own, through
// reset_signals_for_sender. Returns 0 with child set, or the error that
// kept the program from starting. The new process shares the tool's memory
// until its program starts (vfork), with every signal blocked meanwhile;
// a start that fails says why through a pipe closed on exec, which the
// tool reads once the new process has started its program or ended (also
// where vfork is a fork, as under an emulator or valgrind: then the tool
// may have to wait for it).
int start_sender(char *const argv[], const sigset_t &changed, const sigset_t &original, pid_t &child)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0)
        return errno;
    sigset_t all, before;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &before);
    pid_t pid = vfork();
    if (pid == 0) {
        reset_signals_for_sender(changed, original);
        int error = setpgid(0, 0) == 0 ? (execvp(argv[0], argv), errno) : errno;
        ssize_t told = write(report[1], &error, sizeof error);
        (void)told;
        _exit(127);
    }
    int error = pid < 0 ? errno : 0;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    close(report[1]);
    if (pid > 0) {
        // Where vfork is a fork the new process may not have got as far:
        // then the read waits for it (poll, which a test's scheduler can
        // see, where a read of a pipe would block unseen).
        ssize_t got;
        for (;;) {
            got = read(report[0], &error, sizeof error);
            if (got >= 0 || (errno != EINTR && errno != EAGAIN))
                break;
            if (errno == EAGAIN) {
                struct pollfd ready = {report[0], POLLIN, 0};
                poll(&ready, 1, -1);
            }
        }
        if (got != static_cast<ssize_t>(sizeof error))
            error = 0;  // the program started (the pipe closed on exec)
        else
            waitpid(pid, nullptr, 0);  // it ended without starting the program
    }
    close(report[0]);
    child = pid;
    return error;
}

double monotonic_seconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

const int no_deadline = -1;
const int deadline_reached = -2;

// Waits for child, or for a stopping signal (then returns it), or until
// deadline on the monotonic clock (no_deadline: none; then returns
// deadline_reached). 0: the child ended, and status is its wait status.
int wait_child(pid_t child, int &status, const sigset_t &stopping, double deadline)
{
    sigset_t waiting = stopping;
    sigaddset(&waiting, SIGCHLD);
    for (;;) {
        if (waitpid(child, &status, WNOHANG) == child)
            return 0;
        int sig;
        if (deadline == no_deadline) {
            sig = sigwaitinfo(&waiting, nullptr);
        } else {
            double left = deadline - monotonic_seconds();
            if (left <= 0)
                return deadline_reached;
            long long nanoseconds = static_cast<long long>(left * 1e9) + 1;
            struct timespec wait_for = {static_cast<time_t>(nanoseconds / 1000000000),
                                        static_cast<long>(nanoseconds % 1000000000)};
            sig = sigtimedwait(&waiting, nullptr, &wait_for);
        }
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
    // The tool changed the stopping signals (blocked, caught while marking)
    // and SIGCHLD (blocked, its action the default).
    sigset_t changed = stopping;
    sigaddset(&changed, SIGCHLD);
    pid_t child;
    int error = start_sender(argv.data(), changed, original, child);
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

