#include "explorer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <algorithm>
#include <bitset>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>

#include "protocol.h"
#include "quillet/paths.h"
#include "quillet/quillet.h"

namespace {

const char scratch[] = "/var/scratch";  // the scenario's own: the shim leaves it alone
const int hang_guard_ms = 120 * 1000;   // no event for this long: the schedule hangs

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The scenario's processes run in a PID namespace of their own, new for
// each schedule: their ids are then the same in every run of it, and what
// they write that holds their id (the change stamp, whose length decides
// whether it is cut) is too. Its own /proc shows them by those ids.
const char scenario_proc[] = "/var/scratch/proc";

// A scenario process's state letter in /proc (Z: ended, not yet waited
// for), or 0 when it is gone.
char proc_state(int pid)
{
    std::string stat = read_file(std::string(scenario_proc) + "/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// The signals of a process's status lines named (SigPnd, ShdPnd, SigBlk),
// bit n-1 for signal n.
uint64_t signals(int pid, std::initializer_list<const char *> names)
{
    std::istringstream status(read_file(std::string(scenario_proc) + "/" + std::to_string(pid) + "/status"));
    uint64_t set = 0;
    for (std::string line; std::getline(status, line);) {
        for (const char *name : names)
            if (line.rfind(name, 0) == 0 && line.size() > 7 && line[6] == ':')
                set |= std::stoull(line.substr(7), nullptr, 16);
    }
    return set;
}

// The signals pending for a process (its own and its thread group's).
uint64_t pending_signals(int pid)
{
    return signals(pid, {"SigPnd", "ShdPnd"});
}

// Runs what() in a child of this process, without the shim (a fresh copy
// of the library's state: this process never calls it), and returns its
// exit code, or -1.
template <class F> int in_child(F what)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(what());
    int status = -1;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a step reads and writes (protocol.h), for the reduction.
struct step_label {
    std::vector<std::pair<std::string, bool>> accesses;  // object, written
    bool everything = false;                             // depends on every step
};

// Whether anything stands at path (a link is not followed).
bool something_at(const std::string &path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// What a request reads and writes in the state now.
step_label label_of(const explore_message &message)
{
    step_label label;
    for (int i = 0; i < message.accesses && i < EXPLORE_MAX_ACCESSES; i++) {
        std::string object(message.access[i].object, strnlen(message.access[i].object, sizeof message.access[i].object));
        if (object == "*")
            label.everything = true;
        else if (message.access[i].writes == EXPLORE_WRITES_UNLESS_THERE)
            label.accesses.push_back({object, !something_at(object.substr(object.find(':') + 1))});
        else
            label.accesses.push_back({object, message.access[i].writes != 0});
    }
    return label;
}

bool same_object(const std::string &a, const std::string &b)
{
    if (a == b)
        return true;
    // "lock:*" is every lock.
    return (a == "lock:*" && b.rfind("lock:", 0) == 0) || (b == "lock:*" && a.rfind("lock:", 0) == 0);
}

// Whether two steps of different processes may not commute.
bool dependent(const step_label &a, const step_label &b)
{
    if (a.everything || b.everything)
        return true;
    for (const auto &[x, x_writes] : a.accesses)
        for (const auto &[y, y_writes] : b.accesses)
            if ((x_writes || y_writes) && same_object(x, y))
                return true;
    return false;
}

// One step of a schedule: who went, what it did, who could go before it.
struct step_event {
    std::string process;
    std::string text;
    step_label label;
    std::vector<std::string> enabled;  // at the state the step left
    bool expired = false;               // a wait with a time limit ran out: nothing else could go
};

// The record as a rename put it in place, read by the controller itself.
struct file_snapshot {
    bool loaded = false;
    long long reported = 0;
    std::vector<std::string> notes;
};

file_snapshot parse_record(const std::string &text)
{
    file_snapshot record;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("\treported ", 0) == 0) {
            record.loaded = true;
            record.reported = std::atoll(line.c_str() + 10);
        } else if (line.rfind("\t\ttext ", 0) == 0) {
            record.notes.push_back(line.substr(7));
        }
    }
    return record;
}

// The top-level values of a JSON array, as text ("[\"a\",{\"b\":1}]" gives
// "\"a\"" and "{\"b\":1}"); enough for the notes of the scenarios.
std::vector<std::string> array_values(const std::string &text)
{
    std::vector<std::string> values;
    int depth = 0;
    bool in_string = false;
    std::string value;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (in_string) {
            value += c;
            if (c == '\\' && i + 1 < text.size())
                value += text[++i];
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '[' && depth == 0) {
            depth = 1;
            continue;
        }
        if (c == '[' || c == '{')
            depth++;
        if (c == ']' || c == '}') {
            if (--depth == 0) {
                if (!value.empty())
                    values.push_back(value);
                value.clear();
                continue;
            }
        }
        if (c == ',' && depth == 1) {
            values.push_back(value);
            value.clear();
            continue;
        }
        if (c == '"')
            in_string = true;
        if (c != ' ' && c != '\n')
            value += c;
    }
    return values;
}

bool holds(const std::vector<std::string> &list, const std::string &item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The processes of one schedule as the controller sees them.
struct process {
    enum state_t { starting, waiting, running, exec_pending, exiting, ended };
    std::string name;
    int index;
    int parent = -1;
    int children = 0;
    pid_t pid = -1;
    pid_t spawned = -1;  // the controller's own child (strace, or the process itself)
    int fd = -1;         // its connection
    state_t state = starting;
    explore_message request = {};
    step_label next;         // what its request reads and writes
    long steps_mark = 0;     // the steps made when it yielded
    long releases_mark = 0;  // the releases made when it yielded
    long lock_mark = 0;      // the releases of the lock it waits for, when it yielded
    long exits_mark = 0;     // the ends of processes, when it yielded
    bool told_exit = false;  // its end was a step of its own
    int status = -1;         // its wait status, for a process the controller started
    const explore_process *spec = nullptr;
};

// One decision where more than one process could go.
struct decision {
    std::vector<std::string> enabled;  // in the order of their start
    std::string chosen;
    std::string fallback;       // the default: the one that went last when it can, else the first
    bool last_can_go = false;   // the one that went last could go on
    int preemptions_before = 0;
};

// The options of a decision in the order they are tried: the default first.
std::vector<std::string> options_of(const decision &d)
{
    std::vector<std::string> options{d.fallback};
    for (const std::string &name : d.enabled)
        if (name != d.fallback)
            options.push_back(name);
    return options;
}

std::vector<std::string> parse_schedule(const std::string &text)
{
    std::vector<std::string> choices;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        size_t star = word.find('*');
        int count = star == std::string::npos ? 1 : std::stoi(word.substr(star + 1));
        choices.insert(choices.end(), count, word.substr(0, star));
    }
    return choices;
}

// The choices written short, up to the last that is not the default.
std::string format_schedule(const std::vector<decision> &decisions)
{
    size_t end = 0;
    for (size_t i = 0; i < decisions.size(); i++)
        if (decisions[i].chosen != decisions[i].fallback)
            end = i + 1;
    std::string text;
    for (size_t i = 0; i < end;) {
        size_t run = i;
        while (run < end && decisions[run].chosen == decisions[i].chosen)
            run++;
        text += (text.empty() ? "" : " ") + decisions[i].chosen + (run - i > 1 ? "*" + std::to_string(run - i) : "");
        i = run;
    }
    return text;
}

// Chooses the process to go at each state of a schedule (the reduced
// search): "" when every process that can go is asleep (the run would
// repeat one run already), or a failure when the state is not the one this
// choice was made at before.
class step_chooser {
public:
    virtual ~step_chooser() = default;
    // states: what every process waits for and whether it can go (for a
    // failure's message).
    virtual std::string choose(size_t index, const std::vector<std::string> &enabled,
                               const std::map<std::string, step_label> &labels, const std::string &last,
                               const std::string &states, std::string &failure) = 0;
};

class schedule_run {
public:
    schedule_run(const explore_scenario &scenario, const explore_options &options,
                 const std::vector<std::string> &forced, step_chooser *chooser = nullptr)
        : scenario_(scenario), options_(options), forced_(forced), chooser_(chooser)
    {
    }

    schedule_result run();
    const std::vector<decision> &decisions() const { return decisions_; }
    const std::vector<step_event> &trace() const { return trace_; }

private:
    void fresh_var();
    bool enter_pid_namespace();
    void leave_pid_namespace();
    void start(const explore_process &spec);
    bool settle();
    void handle(int fd);
    void accept_connection();
    void end_if_gone(process &p);
    void bind_hello(int fd, const explore_message &message);
    bool can_go(const process &p) const;
    std::string states() const;
    void grant(process &p, int reply);
    void check(schedule_result &result);
    void record_step(process &p, bool expired, const std::vector<process *> &enabled);
    void kill_all();

    process *by_pid(pid_t pid, process::state_t state)
    {
        for (process &p : processes_)
            if (p.pid == pid && p.state == state)
                return &p;
        return nullptr;
    }

    const explore_scenario &scenario_;
    const explore_options &options_;
    std::vector<std::string> forced_;
    step_chooser *chooser_;
    std::vector<decision> decisions_;
    std::vector<step_event> trace_;
    std::map<size_t, file_snapshot> snapshots_;  // after each step that renamed a file onto the record's
    std::map<std::string, long> lock_releases_;  // by lock path
    long exits_ = 0;
    int32_t passed_seconds_ = 0;  // every process's clocks (protocol.h)
    std::vector<process> processes_;
    std::map<int, int> connections_;  // descriptor → process index (-1: no hello yet)
    std::vector<std::pair<int, explore_message>> unannounced_;  // hellos of processes not yet announced
    int listener_ = -1;
    int own_pid_namespace_ = -1;  // the controller's
    pid_t init_ = -1;             // the scenario's PID namespace's first process
    std::string socket_name_;
    long steps_ = 0;
    long releases_ = 0;
    int var_calls_ = 0;
    std::string failure_;
};

void schedule_run::fresh_var()
{
    // A fresh tmpfs over the test's private /var, gone at the end.
    if (mount("tmpfs", "/var", "tmpfs", 0, "size=64m,mode=0755") != 0)
        failure_ = std::string("cannot mount a fresh /var: ") + strerror(errno);
    for (std::string dir : {std::string(flash_dir), std::string(scratch), std::string(scratch) + "/tmp",
                            std::string(scratch) + "/sent"})
        mkdir(dir.c_str(), 0755);
    // The first record's stamp too is written from the namespace: its
    // writer's id has as many digits as the scenario's processes' ids.
    if (!enter_pid_namespace())
        return;
    if (scenario_.nothing_stored)
        return;
    // The record to start from: one pending note.
    char first[] = "\"a\"";
    stringlist note = {nullptr, first};
    if (in_child([&] { return Quillet_SetNotes(&note) == 1 ? 0 : 1; }) != 0)
        failure_ = "cannot store the first record";
}

// Makes the processes started from now on those of a new PID namespace:
// its first process (init_, id 1) mounts the namespace's /proc and reaps
// the orphans whose parent ended; the scenario's processes come next. The
// controller's own children after leave_pid_namespace stay in its own.
bool schedule_run::enter_pid_namespace()
{
    own_pid_namespace_ = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
    int ready[2];
    if (own_pid_namespace_ < 0 || unshare(CLONE_NEWPID) != 0 || pipe2(ready, O_CLOEXEC) != 0) {
        failure_ = std::string("cannot make a PID namespace: ") + strerror(errno);
        return false;
    }
    init_ = fork();
    if (init_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // it ends with the controller, however that ends
        close(ready[0]);
        sigset_t child;
        sigemptyset(&child);
        sigaddset(&child, SIGCHLD);
        sigprocmask(SIG_BLOCK, &child, nullptr);
        mkdir(scenario_proc, 0755);
        char ok = mount("proc", scenario_proc, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
        if (write(ready[1], &ok, 1) != 1 || !ok)
            _exit(1);
        close(ready[1]);
        for (;;) {
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            sigwaitinfo(&child, nullptr);
        }
    }
    close(ready[1]);
    char ok = 0;
    bool started = init_ > 0 && read(ready[0], &ok, 1) == 1 && ok;
    close(ready[0]);
    if (!started)
        failure_ = "cannot start the PID namespace's first process";
    return started;
}

void schedule_run::leave_pid_namespace()
{
    if (own_pid_namespace_ >= 0 && setns(own_pid_namespace_, CLONE_NEWPID) != 0 && failure_.empty())
        failure_ = std::string("cannot leave the PID namespace: ") + strerror(errno);
}

void schedule_run::start(const explore_process &spec)
{
    process p;
    p.name = spec.name;
    p.index = static_cast<int>(processes_.size());
    p.spec = &spec;
    std::vector<std::string> words;
    if (!options_.trace_prefix.empty())
        words = {"strace", "-ff", "-y", "-qq", "-o", options_.trace_prefix + "." + spec.name, "-E",
                 "LD_PRELOAD=" + options_.shim};
    words.insert(words.end(), spec.argv.begin(), spec.argv.end());
    std::string out = std::string(scratch) + "/" + spec.name + ".out";
    p.spawned = fork();
    if (p.spawned == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0 || chdir("/") != 0)
            _exit(127);
        if (options_.trace_prefix.empty())
            setenv("LD_PRELOAD", options_.shim.c_str(), 1);
        setenv(EXPLORE_SOCKET_ENV, socket_name_.c_str(), 1);
        setenv(EXPLORE_NAME_ENV, spec.name.c_str(), 1);
        setenv("TMPDIR", (std::string(scratch) + "/tmp").c_str(), 1);
        std::vector<char *> argv;
        for (std::string &word : words)
            argv.push_back(&word[0]);
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    processes_.push_back(p);
}

void schedule_run::accept_connection()
{
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0)
        connections_[fd] = -1;
}

// A hello: the process it comes from is one the controller started (named),
// one announced by its parent, or one that has just exec'd.
void schedule_run::bind_hello(int fd, const explore_message &message)
{
    process *p = nullptr;
    if (message.text[0] != '\0') {
        for (process &q : processes_)
            if (q.name == message.text && q.state == process::starting)
                p = &q;
    } else {
        p = by_pid(message.pid, process::starting);
        if (p == nullptr)
            p = by_pid(message.pid, process::exec_pending);
    }
    if (p == nullptr) {
        unannounced_.push_back({fd, message});
        return;
    }
    if (p->fd >= 0 && p->fd != fd) {
        connections_.erase(p->fd);
        close(p->fd);
    }
    p->fd = fd;
    p->pid = message.pid;
    p->state = process::waiting;
    p->request = message;
    p->next = step_label();
    connections_[fd] = p->index;
}

void schedule_run::handle(int fd)
{
    explore_message message;
    ssize_t got = recv(fd, &message, sizeof message, 0);
    int index = connections_[fd];
    if (got != static_cast<ssize_t>(sizeof message)) {  // the end of the connection
        connections_.erase(fd);
        close(fd);
        if (index < 0)
            return;
        process &p = processes_[index];
        if (p.fd != fd)
            return;
        p.fd = -1;
        if (p.state != process::exec_pending)  // (after an exec its new image says hello)
            p.state = process::exiting;
        return;
    }
    if (message.kind == EXPLORE_HELLO) {
        bind_hello(fd, message);
        return;
    }
    if (index < 0) {
        failure_ = "a message before its process's hello";
        return;
    }
    process &p = processes_[index];
    switch (message.kind) {
    case EXPLORE_FORKED: {
        process child;
        child.name = p.name + "." + std::to_string(++p.children);
        child.index = static_cast<int>(processes_.size());
        child.parent = p.index;
        child.pid = static_cast<pid_t>(message.arg);
        processes_.push_back(child);
        for (size_t i = 0; i < unannounced_.size(); i++) {
            if (unannounced_[i].second.pid == child.pid) {
                auto [hello_fd, hello] = unannounced_[i];
                unannounced_.erase(unannounced_.begin() + static_cast<long>(i));
                bind_hello(hello_fd, hello);
                break;
            }
        }
        return;
    }
    case EXPLORE_EXEC:
        p.state = process::exec_pending;
        return;
    case EXPLORE_EXEC_FAILED:
        p.state = process::running;
        return;
    case EXPLORE_LOCAL:
        if (options_.print_steps)
            printf("  %-5s %s (needs no turn)\n", p.name.c_str(), message.text);
        var_calls_ += (message.flags & EXPLORE_SYSCALL) != 0;
        return;
    default:
        p.state = process::waiting;
        p.request = message;
        p.next = label_of(message);
        p.steps_mark = steps_;
        p.releases_mark = releases_;
        p.exits_mark = exits_;
        p.lock_mark = 0;
        if (message.kind == EXPLORE_YIELD_LOCK && message.accesses > 0)
            p.lock_mark = lock_releases_[message.access[0].object];
        if (message.kind == EXPLORE_STEP && strcmp(message.text, "exits") == 0)
            p.told_exit = true;
    }
}

// An exiting process has ended once it can be waited for: then its parent
// has its SIGCHLD.
void schedule_run::end_if_gone(process &p)
{
    if (p.spawned > 0) {
        while (waitpid(p.spawned, &p.status, 0) < 0 && errno == EINTR) {
        }
    } else {
        char state = proc_state(p.pid);
        if (state != 'Z' && state != 'X' && state != 0)
            return;
        // The kernel shows the zombie a moment before it sends the parent
        // its SIGCHLD: a parent that blocks it (to take it with
        // sigwaitinfo) must have it pending before anything is decided.
        const uint64_t child_signal = 1ull << (SIGCHLD - 1);
        pid_t parent = processes_[p.parent].pid;
        if ((signals(parent, {"SigBlk"}) & child_signal) && !(pending_signals(parent) & child_signal))
            return;
    }
    p.state = process::ended;
    steps_++;
    releases_++;  // its locks are gone
    exits_++;
}

// Handles what the processes say until each of them waits for its turn or
// has ended. False when the hang guard ran out.
bool schedule_run::settle()
{
    auto last_event = std::chrono::steady_clock::now();
    for (;;) {
        bool busy = !unannounced_.empty();
        bool exiting = false;
        for (process &p : processes_) {
            if (p.state == process::exiting)
                end_if_gone(p);
            exiting = exiting || p.state == process::exiting;
            busy = busy || (p.state != process::waiting && p.state != process::ended);
        }
        if (!busy)
            return true;
        std::vector<pollfd> fds{{listener_, POLLIN, 0}};
        for (auto [fd, index] : connections_)
            fds.push_back({fd, POLLIN, 0});
        int ready = poll(fds.data(), fds.size(), exiting ? 1 : 1000);
        if (ready > 0) {
            last_event = std::chrono::steady_clock::now();
            if (fds[0].revents)
                accept_connection();
            for (size_t i = 1; i < fds.size(); i++)
                if (fds[i].revents)
                    handle(fds[i].fd);
        } else if (std::chrono::steady_clock::now() - last_event > std::chrono::milliseconds(hang_guard_ms)) {
            return false;
        }
        if (!failure_.empty())
            return false;
    }
}

bool schedule_run::can_go(const process &p) const
{
    if (p.state != process::waiting)
        return false;
    switch (p.request.kind) {
    case EXPLORE_YIELD_LOCK:
        // Once the lock it waits for may have been released: a close or an
        // unlock of it, or the end of a process.
        if (p.request.accesses > 0) {
            auto released = lock_releases_.find(p.request.access[0].object);
            return exits_ > p.exits_mark || (released != lock_releases_.end() && released->second > p.lock_mark);
        }
        return releases_ > p.releases_mark;
    case EXPLORE_YIELD_ANY:
        return steps_ > p.steps_mark;
    case EXPLORE_YIELD_SIGNAL:
        return (pending_signals(p.pid) & p.request.mask) != 0;
    case EXPLORE_YIELD_CHILD:
        for (const process &child : processes_) {
            if (child.parent == p.index && child.state == process::ended &&
                (p.request.arg <= 0 || child.pid == p.request.arg) && proc_state(child.pid) == 'Z')
                return true;
        }
        return false;
    case EXPLORE_YIELD_ALONE:
        for (const process &q : processes_)
            if (q.index != p.index && q.state != process::ended)
                return false;
        return true;
    default:
        return true;
    }
}

// Each process, what it waits for, and + when it can go or - when not: a
// state's description for a failure's message.
std::string schedule_run::states() const
{
    static const char *const kinds[] = {"?", "hello", "step", "lock", "any", "signal", "child", "alone"};
    std::string text;
    for (const process &p : processes_) {
        text += (text.empty() ? "" : ", ") + p.name + (can_go(p) ? " +" : " -");
        if (p.state == process::ended) {
            text += "ended";
            continue;
        }
        if (p.state != process::waiting) {
            text += "state " + std::to_string(static_cast<int>(p.state));
            continue;
        }
        int kind = p.request.kind;
        text += std::string(kind > 0 && kind < 8 ? kinds[kind] : "?");
        if (kind != EXPLORE_YIELD_CHILD)  // (its text names the child's pid, which differs from run to run)
            text += std::string(" '") + p.request.text + "'";
        if (kind == EXPLORE_YIELD_SIGNAL)
            text += " pending " + std::to_string(pending_signals(p.pid)) + " of " + std::to_string(p.request.mask);
        if (kind == EXPLORE_YIELD_LOCK || kind == EXPLORE_YIELD_ANY)
            text += " marks " + std::to_string(p.steps_mark) + "/" + std::to_string(p.releases_mark) + "/" +
                    std::to_string(p.exits_mark) + "/" + std::to_string(p.lock_mark) + " now " +
                    std::to_string(steps_) + "/" + std::to_string(releases_) + "/" + std::to_string(exits_);
    }
    return text;
}

void schedule_run::grant(process &p, int reply)
{
    if (options_.print_steps)
        printf("  %-5s %s%s\n", p.name.c_str(), p.request.kind == EXPLORE_HELLO ? "starts" : p.request.text, reply == EXPLORE_EXPIRED ? " (time passes)" : "");
    if (p.request.flags & EXPLORE_SYSCALL)
        var_calls_++;
    if (p.request.flags & EXPLORE_RELEASE) {
        releases_++;
        for (int i = 0; i < p.request.accesses && i < EXPLORE_MAX_ACCESSES; i++) {
            if (strcmp(p.request.access[i].object, "lock:*") == 0)
                exits_++;
            else if (p.request.access[i].writes)
                lock_releases_[p.request.access[i].object]++;
        }
    }
    steps_++;
    p.state = process::running;
    if (reply == EXPLORE_EXPIRED)
        passed_seconds_ += 3600;
    explore_answer answer = {reply, passed_seconds_};
    if (send(p.fd, &answer, sizeof answer, MSG_NOSIGNAL) != sizeof answer)
        p.state = process::exiting;  // it is gone already
}

void schedule_run::kill_all()
{
    if (init_ > 0)
        kill(init_, SIGKILL);  // and with it every process of its namespace
    for (process &p : processes_) {
        if (p.spawned > 0 && p.state != process::ended) {
            kill(p.spawned, SIGKILL);
            waitpid(p.spawned, &p.status, 0);
        }
    }
}

bool ends_with(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string exit_text(int status)
{
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by ") + strsignal(WTERMSIG(status));
    return "no end";
}

void schedule_run::record_step(process &p, bool expired, const std::vector<process *> &enabled)
{
    step_event event;
    event.process = p.name;
    event.text = p.request.kind == EXPLORE_HELLO ? "starts" : p.request.text;
    event.label = p.next;
    event.expired = expired;
    if (expired)
        event.label.everything = true;  // time passed for every process
    for (process *q : enabled)
        event.enabled.push_back(q->name);
    if (expired)
        event.enabled = {p.name};
    trace_.push_back(event);
}

// Whether a step put a file in place of the record.
bool renames_onto_record(const std::string &text)
{
    return text.rfind("rename ", 0) == 0 && ends_with(text, std::string(" ") + config_path);
}

// The end of a schedule, as a user would see it (schedule_result).
void schedule_run::check(schedule_result &result)
{
    // The file's notes, as a process that has not seen them before reads them
    // (the lines a long-lived caller's view prints, and its export).
    std::string truth_json = std::string(scratch) + "/truth.json";
    int needed = in_child([&] {
        int answer = Quillet_ReportNeeded();
        return Quillet_GetJson(truth_json.c_str()) == 0 ? answer : 9;
    });
    std::string truth_lines = "needed " + std::to_string(needed) + "\njson 0\n";
    std::string truth = read_file(truth_json);
    file_snapshot end = parse_record(read_file(config_path));
    std::vector<std::string> pending = end.reported == 0 ? end.notes : std::vector<std::string>();
    auto fault = [&](const std::string &what) {
        if (!holds(result.faults, what))
            result.faults.push_back(what);
    };

    // Each scenario process, by name: how it ended, the steps of it and of
    // its children.
    std::map<std::string, const process *> top;
    for (const process &p : processes_) {
        if (p.spec == nullptr)
            continue;
        top[p.name] = &p;
        result.exits += (result.exits.empty() ? "" : ", ") + p.name + " " + exit_text(p.status);
        if (WIFEXITED(p.status) && WEXITSTATUS(p.status) >= 112 && WEXITSTATUS(p.status) <= 114)
            result.failure = p.name + " lost the controller or made a call the shim cannot control (" +
                             exit_text(p.status) + ")";
    }
    auto owner = [&](const std::string &name) { return name.substr(0, name.find('.')); };
    auto ok = [&](const std::string &name) {
        return WIFEXITED(top[name]->status) && WEXITSTATUS(top[name]->status) == 0;
    };
    // The last rename onto the record by each process; a report's export (its
    // last open of the record before its sender started) and its marking
    // (a rename after that).
    // (The sender is a report's last child: one before it waits for the
    // reporter lock.)
    std::map<std::string, long> stored_at, export_at, sender_at, marked_at;
    for (size_t i = 0; i < trace_.size(); i++)
        if (trace_[i].process != owner(trace_[i].process) && trace_[i].text == "starts")
            sender_at[owner(trace_[i].process)] = static_cast<long>(i);
    for (size_t i = 0; i < trace_.size(); i++) {
        const step_event &e = trace_[i];
        std::string who = owner(e.process);
        if (e.process != who)
            continue;
        if (renames_onto_record(e.text)) {
            stored_at[who] = static_cast<long>(i);
            if (sender_at.count(who) && sender_at[who] < static_cast<long>(i))
                marked_at[who] = static_cast<long>(i);
        }
        if (e.text == std::string("open ") + config_path && (!sender_at.count(who) || static_cast<long>(i) < sender_at[who]))
            export_at[who] = static_cast<long>(i);
    }
    std::map<std::string, std::vector<std::string>> sent;
    for (const explore_process &spec : scenario_.processes)
        if (spec.report)
            sent[spec.name] = array_values(read_file(std::string(scratch) + "/sent/" + spec.name));
    result.outcome = result.exits + "; file " + (end.reported == 0 ? "pending" : end.reported == 1 ? "dropped" : "reported");
    for (const std::string &note : end.notes)
        result.outcome += " " + note;
    for (const auto &[report, notes] : sent) {
        result.outcome += "; " + report + " sent";
        for (const std::string &note : notes)
            result.outcome += " " + note;
    }
    for (const process &p : processes_)
        if (p.spec != nullptr && !p.spec->view.empty())
            result.outcome += "; " + p.name + " sees " + read_file(p.spec->view);

    // Every note stored with success: the first, and each storer's that exited 0.
    struct stored_note {
        std::string note;
        std::string by;  // "" for the first record
        long at;
    };
    std::vector<stored_note> stored;
    if (!scenario_.nothing_stored)
        stored.push_back({"\"a\"", "", -1});
    for (const explore_process &spec : scenario_.processes) {
        if (spec.stores.empty() || !top.count(spec.name) || !ok(spec.name))
            continue;
        auto at = stored_at.find(spec.name);
        if (at == stored_at.end() || !holds(snapshots_[static_cast<size_t>(at->second)].notes, spec.stores)) {
            fault(spec.name + " exited 0, but " + spec.stores + " never reached the file");
            continue;
        }
        stored.push_back({spec.stores, spec.name, at->second});
    }
    for (const stored_note &s : stored) {
        bool replaced = false;
        for (const explore_process &spec : scenario_.processes)
            replaced = replaced || (spec.replaces && spec.name != s.by && top.count(spec.name) && ok(spec.name) &&
                                    stored_at.count(spec.name) && stored_at[spec.name] > s.at);
        bool sent_after = false;
        for (const auto &[report, notes] : sent)
            sent_after = sent_after || (holds(notes, s.note) && export_at.count(report) && export_at[report] > s.at);
        if (replaced || sent_after || holds(pending, s.note))
            continue;
        // Who put it out of the file: the first record in place after it
        // was stored that does not hold it pending.
        std::string culprit;
        for (const auto &[i, record] : snapshots_) {
            if (static_cast<long>(i) > s.at && (record.reported != 0 || !holds(record.notes, s.note))) {
                culprit = owner(trace_[i].process);
                break;
            }
        }
        bool by_report = !culprit.empty() && top.count(culprit) && top[culprit]->spec->report;
        fault(s.note + (s.by.empty() ? "" : " (stored by " + s.by + ")") +
              (by_report ? " marked reported unsent by " + culprit : " lost" + (culprit.empty() ? "" : " (written over by " + culprit + ")")));
    }

    // The reports' exit codes against the file and the logs.
    for (const auto &[report, notes] : sent) {
        if (!top.count(report) || !ok(report))
            continue;
        if (notes.empty() || !marked_at.count(report)) {
            fault(report + " exited 0, but " + (notes.empty() ? "sent nothing" : "marked nothing"));
            continue;
        }
        for (const std::string &note : notes) {
            bool stored_again = false;
            for (const stored_note &s : stored)
                stored_again = stored_again || (s.note == note && s.at > marked_at[report]);
            if (holds(pending, note) && !stored_again)
                fault(note + " sent by " + report + ", which exited 0, and still pending: it will be sent again");
            for (const auto &[other, other_notes] : sent) {
                bool later = other != report && export_at.count(other) && export_at[other] > export_at[report];
                bool between = false;
                for (const stored_note &s : stored)
                    between = between || (s.note == note && s.at > export_at[report] && later && s.at < export_at[other]);
                if (later && holds(other_notes, note) && !between)
                    fault(note + " sent again by " + other + " after " + report + ", which sent it, exited 0");
            }
        }
    }

    // A wait for a pending report (its poll) runs out only when nothing else
    // can go: then the record in place must not be pending. (Other waits
    // of such a process, as a save's pauses while another holds the savers'
    // lock, may run out whatever the record holds.)
    for (size_t i = 0; i < trace_.size(); i++) {
        const step_event &e = trace_[i];
        if (!e.expired || e.text.rfind("polls", 0) != 0 || !top.count(e.process) ||
            !top[e.process]->spec->waits_for_pending)
            continue;
        bool pending_then = !scenario_.nothing_stored;
        for (const auto &[at, record] : snapshots_)
            if (at < i)
                pending_then = record.reported == 0 && !record.notes.empty();
        if (pending_then)
            fault(e.process + "'s wait for a pending report ran out while one was pending");
    }

    // Each long-lived caller's last view against the file: unlike it only in
    // the window of its own stamp write (another process's stamp written
    // between this one's read of the stamp it replaces and its write).
    for (const process &p : processes_) {
        if (p.spec == nullptr || p.spec->view.empty())
            continue;
        if (read_file(p.spec->view) == truth && ends_with(read_file(std::string(scratch) + "/" + p.name + ".out"), truth_lines))
            continue;
        const std::string stamp = std::string(" ") + stamp_path;
        bool in_window = false;
        long read_at = -1;
        for (size_t i = 0; i < trace_.size(); i++) {
            const step_event &e = trace_[i];
            if (e.process == p.name && e.text == "read" + stamp)
                read_at = static_cast<long>(i);
            if (e.process == p.name && e.text == "pwrite" + stamp && read_at >= 0) {
                for (long k = read_at + 1; k < static_cast<long>(i); k++)
                    in_window = in_window || (trace_[static_cast<size_t>(k)].process != p.name &&
                                              (trace_[static_cast<size_t>(k)].text == "pwrite" + stamp ||
                                               trace_[static_cast<size_t>(k)].text == "ftruncate" + stamp));
            }
        }
        if (in_window)
            result.window_views++;
        else
            fault(p.name + "'s last view is not the file's, outside the window of its stamp write");
    }
}

schedule_result schedule_run::run()
{
    schedule_result result;
    socket_name_ = "quillet-explore-" + std::to_string(getpid());
    listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path + 1, socket_name_.data(), socket_name_.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socket_name_.size());
    if (bind(listener_, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(listener_, 64) != 0)
        failure_ = std::string("cannot listen: ") + strerror(errno);
    fresh_var();
    if (failure_.empty())
        for (const explore_process &spec : scenario_.processes)
            start(spec);
    leave_pid_namespace();

    std::string last;  // the one that went last
    size_t forced_at = 0;
    int traced_waits = 0;
    bool stopped = false;  // by the chooser: every order left is one run already
    while (failure_.empty()) {
        if (!settle()) {
            if (failure_.empty())
                failure_ = "hang: no process said anything for " + std::to_string(hang_guard_ms / 1000) + " s";
            break;
        }
        // A file just put in place of the record, as it stands.
        if (!trace_.empty() && renames_onto_record(trace_.back().text))
            snapshots_[trace_.size() - 1] = parse_record(read_file(config_path));
        std::vector<process *> enabled;
        bool all_ended = true;
        for (process &p : processes_) {
            all_ended = all_ended && p.state == process::ended;
            if (can_go(p))
                enabled.push_back(&p);
        }
        if (all_ended)
            break;
        if (enabled.empty() && !options_.trace_prefix.empty() && traced_waits++ < 2000) {
            // Under strace a child's end reaches its parent only once
            // strace has seen it: a moment later.
            usleep(1000);
            continue;
        }
        traced_waits = 0;
        if (enabled.empty()) {
            // Nothing can go: a wait with a time limit expires (the first),
            // or the schedule hangs for good.
            process *expiring = nullptr;
            for (process &p : processes_)
                if (expiring == nullptr && p.state == process::waiting && (p.request.flags & EXPLORE_MAY_EXPIRE))
                    expiring = &p;
            if (expiring == nullptr) {
                failure_ = "deadlock: every process waits for another";
                break;
            }
            if (chooser_ != nullptr) {
                std::map<std::string, step_label> labels;
                labels[expiring->name].everything = true;
                if (chooser_->choose(trace_.size(), {expiring->name}, labels, last, states(), failure_).empty())
                    break;
            }
            record_step(*expiring, true, enabled);
            grant(*expiring, EXPLORE_EXPIRED);
            last = expiring->name;
            continue;
        }
        process *chosen = enabled[0];
        decision d;
        for (process *p : enabled) {
            d.enabled.push_back(p->name);
            d.last_can_go = d.last_can_go || p->name == last;
        }
        d.fallback = d.last_can_go ? last : enabled[0]->name;
        if (chooser_ != nullptr) {
            std::map<std::string, step_label> labels;
            for (process *p : enabled)
                labels[p->name] = p->next = label_of(p->request);
            d.chosen = chooser_->choose(trace_.size(), d.enabled, labels, last, states(), failure_);
            if (!failure_.empty())
                break;
            if (d.chosen.empty()) {
                stopped = true;
                break;
            }
        } else if (enabled.size() > 1) {
            d.chosen = forced_at < forced_.size() ? forced_[forced_at++] : d.fallback;
        } else {
            d.chosen = enabled[0]->name;
        }
        chosen = nullptr;
        for (process *p : enabled)
            if (p->name == d.chosen)
                chosen = p;
        if (chosen == nullptr) {
            failure_ = "the schedule does not fit: " + d.chosen + " cannot go at choice " +
                       std::to_string(decisions_.size() + 1);
            break;
        }
        if (enabled.size() > 1)
            decisions_.push_back(d);
        record_step(*chosen, false, enabled);
        grant(*chosen, EXPLORE_GO);
        last = chosen->name;
    }
    if (failure_.empty() && forced_at < forced_.size())
        failure_ = "the schedule does not fit: the run had " + std::to_string(decisions_.size()) + " choices";
    if (!failure_.empty() || stopped)
        kill_all();
    else
        check(result);
    for (auto [fd, index] : connections_)
        close(fd);
    for (auto &[fd, hello] : unannounced_)
        close(fd);
    close(listener_);
    if (init_ > 0) {
        kill(init_, SIGKILL);
        while (waitpid(init_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (own_pid_namespace_ >= 0)
        close(own_pid_namespace_);
    umount2("/var", MNT_DETACH);
    if (result.failure.empty())
        result.failure = failure_;
    result.redundant = stopped && failure_.empty();
    result.schedule = format_schedule(decisions_);
    result.var_calls = var_calls_;
    return result;
}

} // namespace

schedule_result run_schedule(const explore_scenario &scenario, const std::string &schedule,
                             const explore_options &options)
{
    schedule_run run(scenario, options, parse_schedule(schedule));
    return run.run();
}

namespace {

void count(explore_summary &summary, const schedule_result &result, size_t steps)
{
    if (result.redundant) {
        summary.redundant++;
        return;
    }
    summary.schedules++;
    summary.longest = std::max(summary.longest, static_cast<int>(steps));
    summary.faulty += !result.faults.empty();
    summary.window_views += result.window_views;
    summary.failed += !result.failure.empty();
    if (result.failure.empty())
        summary.outcomes.insert(result.outcome);
    if (!result.faults.empty() || !result.failure.empty())
        summary.bad.push_back(result);
    else if (result.window_views > 0 && summary.windows.size() < 5)
        summary.windows.push_back(result);
}

} // namespace

// Depth first over the choices: after each schedule, the last decision that
// has an option left within the bound takes its next option, and the
// decisions after it take their defaults.
explore_summary explore(const explore_scenario &scenario, int bound, const explore_options &options)
{
    explore_summary summary;
    auto started = std::chrono::steady_clock::now();
    std::vector<std::string> forced;
    std::vector<decision> previous;  // the decisions of the schedule run before
    for (;;) {
        schedule_run run(scenario, options, forced);
        schedule_result result = run.run();
        // The same choices must meet the same processes able to go.
        std::vector<decision> decisions = run.decisions();
        for (size_t i = 0; i + 1 < forced.size() && i < decisions.size(); i++) {
            if (decisions[i].enabled != previous[i].enabled) {
                result.failure = "not deterministic: other processes can go at choice " + std::to_string(i + 1);
                break;
            }
        }
        previous = decisions;
        count(summary, result, run.trace().size());
        if (!result.failure.empty())
            break;  // a hang or a harness fault: the rest would not be sound

        // The preemptions spent before each decision.
        int spent = 0;
        for (decision &d : decisions) {
            d.preemptions_before = spent;
            spent += d.last_can_go && d.chosen != d.fallback;
        }
        forced.clear();
        for (size_t at = decisions.size(); at-- > 0;) {
            const decision &d = decisions[at];
            std::vector<std::string> options_here = options_of(d);
            size_t next = 0;
            while (options_here[next] != d.chosen)
                next++;
            for (next++; next < options_here.size(); next++) {
                int cost = d.last_can_go && options_here[next] != d.fallback;
                if (d.preemptions_before + cost <= bound)
                    break;
            }
            if (next < options_here.size()) {
                for (size_t i = 0; i < at; i++)
                    forced.push_back(decisions[i].chosen);
                forced.push_back(options_here[next]);
                break;
            }
        }
        if (forced.empty())
            break;
    }
    summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return summary;
}

namespace {

// The reduced search's stack: one node for each state of the schedule run
// last, with the processes that could go there, what their steps read and
// write, those already explored from it (done), those still to explore
// (backtrack), and those asleep (an order with them first was explored, and
// nothing that depends on their step has run since).
struct search_node {
    std::vector<std::string> enabled;
    std::string states;  // what every process waited for (schedule_run::states)
    std::map<std::string, step_label> labels;
    std::map<std::string, step_label> sleep;
    std::set<std::string> backtrack;
    std::set<std::string> done;
    std::string chosen;
};

class reduced_search : public step_chooser {
public:
    std::string choose(size_t index, const std::vector<std::string> &enabled,
                       const std::map<std::string, step_label> &labels, const std::string &last,
                       const std::string &states, std::string &failure) override
    {
        if (index < nodes_.size()) {
            if (nodes_[index].enabled != enabled || nodes_[index].states != states) {
                failure = std::string("not deterministic: ") +
                          (nodes_[index].enabled != enabled ? "other processes can go" : "the processes ask otherwise") +
                          " at step " + std::to_string(index + 1) + " (before: " + nodes_[index].states +
                          "; now: " + states + ")";
                return "";
            }
            return nodes_[index].chosen;
        }
        search_node node;
        node.enabled = enabled;
        node.states = states;
        node.labels = labels;
        if (index > 0) {
            // Asleep here: those asleep before, and those explored before
            // from there, unless the step just made depends on theirs.
            const search_node &before = nodes_[index - 1];
            const step_label &made = before.labels.at(before.chosen);
            std::map<std::string, step_label> candidates = before.sleep;
            for (const std::string &name : before.done)
                if (name != before.chosen)
                    candidates[name] = before.labels.at(name);
            for (const auto &[name, label] : candidates)
                if (name != before.chosen && !dependent(label, made) && holds(enabled, name))
                    node.sleep[name] = label;
        }
        std::string pick;
        if (holds(enabled, last) && !node.sleep.count(last))
            pick = last;
        for (size_t i = 0; pick.empty() && i < enabled.size(); i++)
            if (!node.sleep.count(enabled[i]))
                pick = enabled[i];
        node.chosen = pick;
        node.done.insert(pick);
        node.backtrack.insert(pick);
        nodes_.push_back(node);
        return pick;
    }

    // The races of the schedule run last (two dependent steps of different
    // processes with no other order between them): each adds, at the state
    // before the first, a process that starts the other order.
    void add_races(const std::vector<step_event> &trace)
    {
        const size_t n = std::min(trace.size(), nodes_.size());
        const size_t most = 4096;
        if (n > most) {
            fallbacks_++;
            return;
        }
        std::vector<std::bitset<most>> before(n);  // the steps that happen before each
        std::vector<std::vector<size_t>> dependencies(n);
        std::vector<long> enabler(n, -1);
        std::map<std::string, long> last_of;
        for (size_t j = 0; j < n; j++) {
            const std::string &p = trace[j].process;
            long previous = last_of.count(p) ? last_of[p] : -1;
            for (long m = static_cast<long>(j) - 1; m > previous; m--) {
                if (!holds(nodes_[static_cast<size_t>(m)].enabled, p)) {
                    enabler[j] = m;
                    break;
                }
            }
            if (previous >= 0) {
                before[j] |= before[static_cast<size_t>(previous)];
                before[j].set(static_cast<size_t>(previous));
            }
            if (enabler[j] >= 0) {
                before[j] |= before[static_cast<size_t>(enabler[j])];
                before[j].set(static_cast<size_t>(enabler[j]));
            }
            for (size_t i = 0; i < j; i++) {
                if (trace[i].process != p && dependent(trace[i].label, trace[j].label)) {
                    dependencies[j].push_back(i);
                    before[j] |= before[i];
                    before[j].set(i);
                }
            }
            last_of[p] = static_cast<long>(j);
        }
        for (size_t j = 0; j < n; j++) {
            if (trace[j].expired)
                continue;  // only when nothing else could go: never first
            long previous = -1;
            for (long m = static_cast<long>(j) - 1; m >= 0; m--)
                if (trace[static_cast<size_t>(m)].process == trace[j].process) {
                    previous = m;
                    break;
                }
            for (size_t i : dependencies[j]) {
                if (static_cast<long>(i) == enabler[j] || trace[i].expired)
                    continue;
                // A race only when nothing else orders them.
                bool ordered = (previous >= 0 && before[static_cast<size_t>(previous)].test(i)) ||
                               (enabler[j] >= 0 && (before[static_cast<size_t>(enabler[j])].test(i) ||
                                                    static_cast<long>(i) == enabler[j]));
                for (size_t k : dependencies[j])
                    ordered = ordered || (k != i && before[k].test(i));
                if (!ordered)
                    reverse(trace, before, i, j);
            }
        }
    }

    // The next schedule: at the deepest state with a process left to
    // explore, that process. False when there is none.
    bool next()
    {
        while (!nodes_.empty()) {
            search_node &node = nodes_.back();
            for (const std::string &name : node.enabled) {
                if (node.backtrack.count(name) && !node.done.count(name) && !node.sleep.count(name)) {
                    node.done.insert(name);
                    node.chosen = name;
                    return true;
                }
            }
            nodes_.pop_back();
        }
        return false;
    }

    int fallbacks() const { return fallbacks_; }

private:
    // Adds to the state before step i a process whose first step in the
    // order "the steps after i that do not follow it, then j" can go there.
    template <class Bits>
    void reverse(const std::vector<step_event> &trace, const std::vector<Bits> &before, size_t i, size_t j)
    {
        search_node &node = nodes_[i];
        std::vector<size_t> order;
        for (size_t k = i + 1; k < j; k++)
            if (!before[k].test(i))
                order.push_back(k);
        order.push_back(j);
        std::vector<std::string> initials;
        std::set<std::string> seen;
        for (size_t a = 0; a < order.size(); a++) {
            const std::string &p = trace[order[a]].process;
            if (seen.count(p))
                continue;
            seen.insert(p);
            bool first = true;
            for (size_t b = 0; b < a && first; b++)
                first = !before[order[a]].test(order[b]);
            if (first)
                initials.push_back(p);
        }
        for (const std::string &p : initials)
            if (node.backtrack.count(p))
                return;
        for (const std::string &p : initials) {
            if (holds(node.enabled, p) && !node.sleep.count(p)) {
                node.backtrack.insert(p);
                return;
            }
        }
        for (const std::string &p : initials)
            if (node.sleep.count(p))
                return;  // that order was explored already
        fallbacks_++;  // none can go there: every process that can
        for (const std::string &p : node.enabled)
            node.backtrack.insert(p);
    }

    std::vector<search_node> nodes_;
    int fallbacks_ = 0;
};

} // namespace

explore_summary explore_all(const explore_scenario &scenario, const explore_options &options)
{
    explore_summary summary;
    auto started = std::chrono::steady_clock::now();
    reduced_search search;
    do {
        schedule_run run(scenario, options, {}, &search);
        schedule_result result = run.run();
        count(summary, result, run.trace().size());
        if (!result.failure.empty())
            break;  // a hang or a harness fault: the rest would not be sound
        search.add_races(run.trace());
    } while (search.next());
    summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return summary;
}
