// The sender of a report (report_sender.h).
#include "report_sender.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "common/monotonic_clock.h"
#include "common/unique_fd.h"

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

// Reaps the report's children that have ended: the sender (then true, and
// status is its wait status) and the orphans it adopted (adopt_orphans),
// which would otherwise stay zombies as long as the report lives.
bool reaped_sender(pid_t child, int &status)
{
    for (;;) {
        int ended_status;
        pid_t ended = waitpid(-1, &ended_status, WNOHANG);
        if (ended == child) {
            status = ended_status;
            return true;
        }
        if (ended <= 0)
            return false;
    }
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
        if (reaped_sender(child, status))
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

// How long the report waits for killed processes to be gone.
const double killed_wait_seconds = 5;

// ---- Everything the sender started ----
//
// A process may leave the sender's process group (setpgid, setsid), so
// the group alone does not reach all the sender started. The report is
// the reaper of its orphaned descendants (PR_SET_CHILD_SUBREAPER, which
// needs no privilege), so every process the sender started stays below it
// in the process tree, whatever group or session it joined, and a walk of
// /proc finds them all.

// Makes the report the parent of every orphan below it, from now on.
void adopt_orphans()
{
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

struct process_entry {
    pid_t pid;
    pid_t parent;
    bool alive;                // not a zombie
    unsigned long long start;  // in clock ticks since boot: with the pid, one process
};

// The entry of pid from /proc/PID/stat; false when it is gone.
bool read_entry(pid_t pid, process_entry &entry)
{
    char path[40];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    char text[1024];
    ssize_t got = read(fd.get(), text, sizeof text - 1);
    if (got <= 0)
        return false;
    text[got] = '\0';
    const char *after_name = strrchr(text, ')');  // the name may hold anything, ")" too
    char state;
    int parent;
    if (after_name == nullptr ||
        sscanf(after_name + 1, " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
               &state, &parent, &entry.start) != 3)
        return false;
    entry.pid = pid;
    entry.parent = parent;
    entry.alive = state != 'Z' && state != 'X';
    return true;
}

// Every process below this one, zombies too.
std::vector<process_entry> descendants()
{
    std::vector<process_entry> all;
    if (DIR *proc = opendir("/proc")) {
        while (const dirent *entry = readdir(proc)) {
            char *end;
            long pid = strtol(entry->d_name, &end, 10);
            process_entry read;
            if (*end == '\0' && pid > 0 && read_entry(static_cast<pid_t>(pid), read))
                all.push_back(read);
        }
        closedir(proc);
    }
    std::vector<process_entry> below;
    std::vector<pid_t> parents{getpid()};
    while (!parents.empty()) {
        pid_t parent = parents.back();
        parents.pop_back();
        for (const process_entry &entry : all) {
            if (entry.parent == parent) {
                below.push_back(entry);
                parents.push_back(entry.pid);
            }
        }
    }
    return below;
}

// Sends sig to the process of entry, and to no other that took its pid
// since it was read: through a pidfd, opened and then checked to be that
// process still (its start time), where the kernel has them; else by its
// pid right after the same check.
void signal_process(const process_entry &entry, int sig)
{
    process_entry now;
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    unique_fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, entry.pid, 0)));
    if (!pidfd && errno != ENOSYS)
        return;  // gone
    if (pidfd) {
        if (!read_entry(entry.pid, now) || now.start != entry.start)
            return;
        if (syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) == 0 || errno != ENOSYS)
            return;
    }
#endif
    if (read_entry(entry.pid, now) && now.start == entry.start)
        kill(entry.pid, sig);
}

// Sends sig to the sender's process group and to every process below the
// report; the number of those alive.
int signal_all(pid_t sender, int sig)
{
    // Found before the group is signalled: where the report cannot be the
    // reaper of orphans (an emulator that refuses it), a child of a sender
    // that ends at once is still found below it.
    std::vector<process_entry> below = descendants();
    kill(-sender, sig);
    int alive = 0;
    for (const process_entry &entry : below) {
        if (entry.alive) {
            signal_process(entry, sig);
            alive++;
        }
    }
    return alive;
}

int alive_descendants()
{
    int alive = 0;
    for (const process_entry &entry : descendants())
        alive += entry.alive ? 1 : 0;
    return alive;
}

// After the sender stopped at its timeout has ended: what it started and
// left behind has until grace_end (on the monotonic clock) to end after
// its SIGTERM, and is then killed, until nothing below the report is
// alive. Looked at every 20 ms: a descendant that is not the report's
// child tells nothing when it ends.
void end_what_is_left(pid_t sender, double grace_end)
{
    int status;  // the sender was reaped already: none of those reaped here
    sigset_t child_ended;
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);
    const struct timespec tick = {0, 20 * 1000 * 1000};
    for (;;) {
        reaped_sender(sender, status);
        double now = monotonic_seconds();
        if (now >= grace_end + killed_wait_seconds)
            break;  // killed, but held in the kernel (a hung file system): they end when they leave it
        // The group too: where the report cannot adopt orphans, its
        // members may no longer be below the report.
        bool group_left = kill(-sender, 0) == 0;
        if (now >= grace_end ? signal_all(sender, SIGKILL) == 0 && !group_left
                             : alive_descendants() == 0 && !group_left)
            break;
        sigtimedwait(&child_ended, nullptr, &tick);
    }
    reaped_sender(sender, status);
}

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
    // The tool changed the stopping signals (blocked, caught while marking)
    // and SIGCHLD (blocked, its action the default).
    sigset_t changed = stopping;
    sigaddset(&changed, SIGCHLD);
    adopt_orphans();
    pid_t child;
    int error = start_sender(argv.data(), changed, original, child);
    if (error != 0)
        return {false, error, 0, 0, false};

    sender_result result{true, 0, 0, 0, false};
    double deadline = timeout > 0 ? monotonic_seconds() + static_cast<double>(timeout) : no_deadline;
    double grace_end = 0;
    for (;;) {
        int sig = wait_child(child, result.status, stopping, deadline);
        if (sig == 0)
            break;
        if (sig == deadline_reached) {
            // First asked to end, then made to: the sender and all it
            // started, in its process group or not.
            signal_all(child, result.timed_out ? SIGKILL : SIGTERM);
            if (!result.timed_out)
                grace_end = monotonic_seconds() + sender_grace_seconds;
            deadline = result.timed_out ? no_deadline : grace_end;
            result.timed_out = true;
            continue;
        }
        result.interrupted = sig;
        signal_all(child, sig);
    }
    if (result.timed_out)
        end_what_is_left(child, grace_end);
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

