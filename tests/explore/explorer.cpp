#include "explorer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <initializer_list>
#include <map>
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

// A process's state letter in /proc (Z: ended, not yet waited for), or 0
// when it is gone.
char proc_state(int pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// The signals of a process's status lines named (SigPnd, ShdPnd, SigBlk),
// bit n-1 for signal n.
uint64_t signals(int pid, std::initializer_list<const char *> names)
{
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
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
    long steps_mark = 0;     // the steps made when it yielded
    long releases_mark = 0;  // the releases made when it yielded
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

class schedule_run {
public:
    schedule_run(const explore_scenario &scenario, const explore_options &options,
                 const std::vector<std::string> &forced)
        : scenario_(scenario), options_(options), forced_(forced)
    {
    }

    schedule_result run();
    const std::vector<decision> &decisions() const { return decisions_; }

private:
    void fresh_var();
    void start(const explore_process &spec);
    bool settle();
    void handle(int fd);
    void accept_connection();
    void end_if_gone(process &p);
    void bind_hello(int fd, const explore_message &message);
    bool can_go(const process &p) const;
    void grant(process &p, int reply);
    void check(schedule_result &result);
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
    std::vector<decision> decisions_;
    std::vector<process> processes_;
    std::map<int, int> connections_;  // descriptor → process index (-1: no hello yet)
    std::vector<std::pair<int, explore_message>> unannounced_;  // hellos of processes not yet announced
    int listener_ = -1;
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
    // The record to start from: one pending note.
    char first[] = "\"a\"";
    stringlist note = {nullptr, first};
    if (in_child([&] { return Quillet_SetNotes(&note) == 1 ? 0 : 1; }) != 0)
        failure_ = "cannot store the first record";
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
        p.steps_mark = steps_;
        p.releases_mark = releases_;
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

void schedule_run::grant(process &p, int reply)
{
    if (options_.print_steps)
        printf("  %-5s %s%s\n", p.name.c_str(), p.request.kind == EXPLORE_HELLO ? "starts" : p.request.text, reply == EXPLORE_EXPIRED ? " (time passes)" : "");
    if (p.request.flags & EXPLORE_SYSCALL)
        var_calls_++;
    if (p.request.flags & EXPLORE_RELEASE)
        releases_++;
    steps_++;
    p.state = process::running;
    int32_t word = reply;
    if (send(p.fd, &word, sizeof word, MSG_NOSIGNAL) != sizeof word)
        p.state = process::exiting;  // it is gone already
}

void schedule_run::kill_all()
{
    for (process &p : processes_) {
        if (p.state != process::ended && p.pid > 0)
            kill(p.pid, SIGKILL);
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

// The end of a schedule: every note stored with success is pending in the
// file or in a sender's log, and each last view is the file's.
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
    std::string pending = read_file(truth_json);
    std::string sent;
    for (const explore_process &spec : scenario_.processes)
        sent += read_file(std::string(scratch) + "/sent/" + spec.name);
    bool replaced = false;
    std::vector<std::string> stored;
    for (const process &p : processes_) {
        if (p.spec == nullptr)
            continue;
        result.exits += (result.exits.empty() ? "" : ", ") + p.name + " " + exit_text(p.status);
        bool ok = WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0;
        if (ok && !p.spec->stores.empty())
            stored.push_back(p.spec->stores);
        replaced = replaced || (ok && p.spec->replaces);
        if (!p.spec->view.empty() &&
            (read_file(p.spec->view) != pending || !ends_with(read_file(std::string(scratch) + "/" + p.name + ".out"),
                                                               truth_lines)))
            result.view_differs = true;
    }
    if (!replaced)
        stored.push_back("\"a\"");
    for (const std::string &note : stored)
        if (pending.find(note) == std::string::npos && sent.find(note) == std::string::npos)
            result.lost.push_back(note);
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

    std::string last;  // the one that went last
    size_t forced_at = 0;
    int traced_waits = 0;
    while (failure_.empty()) {
        if (!settle()) {
            if (failure_.empty())
                failure_ = "hang: no process said anything for " + std::to_string(hang_guard_ms / 1000) + " s";
            break;
        }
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
            grant(*expiring, EXPLORE_EXPIRED);
            last = expiring->name;
            continue;
        }
        process *chosen = enabled[0];
        if (enabled.size() > 1) {
            decision d;
            for (process *p : enabled) {
                d.enabled.push_back(p->name);
                d.last_can_go = d.last_can_go || p->name == last;
            }
            d.fallback = d.last_can_go ? last : enabled[0]->name;
            d.chosen = forced_at < forced_.size() ? forced_[forced_at++] : d.fallback;
            chosen = nullptr;
            for (process *p : enabled)
                if (p->name == d.chosen)
                    chosen = p;
            if (chosen == nullptr) {
                failure_ = "the schedule does not fit: " + d.chosen + " cannot go at choice " +
                           std::to_string(decisions_.size() + 1);
                break;
            }
            decisions_.push_back(d);
        }
        grant(*chosen, EXPLORE_GO);
        last = chosen->name;
    }
    if (failure_.empty() && forced_at < forced_.size())
        failure_ = "the schedule does not fit: the run had " + std::to_string(decisions_.size()) + " choices";
    if (!failure_.empty())
        kill_all();
    else
        check(result);
    for (auto [fd, index] : connections_)
        close(fd);
    for (auto &[fd, hello] : unannounced_)
        close(fd);
    close(listener_);
    umount2("/var", MNT_DETACH);
    result.failure = failure_;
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
        summary.schedules++;
        bool bad = !result.lost.empty() || !result.failure.empty() || result.view_differs;
        summary.losing += !result.lost.empty();
        summary.views_differ += result.view_differs;
        summary.failed += !result.failure.empty();
        if (bad)
            summary.bad.push_back(result);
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
