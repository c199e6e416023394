// quillet report: the whole report cycle for a shell reporter. It exports
// the notes to a private file, runs the sender with it, and marks the notes
// reported only when the sender succeeded and no other process saved the
// record meanwhile (see record_view.h). The file is removed on every path,
// also when the tool is interrupted: SIGINT, SIGTERM and SIGHUP are blocked
// for the whole cycle and taken with sigwaitinfo while the sender runs.
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "quillet/quillet.h"
#include "record_view.h"

extern char **environ;

const char report_help[] =
    "usage: quillet report [--json-file PATH] [--drop-on-failure] -- COMMAND [ARG...]\n"
    "Exports the notes as one JSON array to a private temporary file (or PATH,\n"
    "which is left in place) and runs COMMAND with the file's path in the place\n"
    "of every {} in its arguments, or as its last argument when none has {}.\n"
    "When COMMAND exits 0 and no other process saved the record meanwhile, the\n"
    "notes are marked reported. Otherwise they stay pending: exit 7 when COMMAND\n"
    "failed (with --drop-on-failure they are marked dropped instead), exit 8\n"
    "when the notes changed while sending (report again). Nothing pending: exit 1\n"
    "without running COMMAND.\n";

namespace {

// The exported file: in a private directory of its own unless the caller
// named one. Removed when this goes out of scope.
class export_file {
public:
    ~export_file()
    {
        if (!dir_.empty()) {
            unlink(path_.c_str());
            rmdir(dir_.c_str());
        }
    }
    bool make_private()
    {
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillet-report-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr)
            return false;
        dir_ = pattern;
        path_ = dir_ + "/notes.json";
        return true;
    }
    void use(const std::string &path) { path_ = path; }
    const std::string &path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};

// The sender's words: the path in place of every {}, or appended.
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

// The signals that stop a report: those that are not ignored.
sigset_t stopping_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction now;
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN)
            sigaddset(&set, sig);
    }
    return set;
}

struct sender_result {
    bool started;
    int error;        // when not started
    int status;       // waitpid's status
    int interrupted;  // the signal that stopped the report, or 0
};

// Runs the sender with the signal mask the tool started with, and waits for
// it. A stopping signal is passed on to it; the report then waits for the
// sender to end, and ends itself.
sender_result run_sender(std::vector<std::string> words, const sigset_t &stopping, const sigset_t &original)
{
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setsigmask(&attributes, &original);
    pid_t child;
    int error = posix_spawnp(&child, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        return {false, error, 0, 0};

    sigset_t waiting = stopping;
    sigaddset(&waiting, SIGCHLD);
    sender_result result{true, 0, 0, 0};
    for (;;) {
        if (waitpid(child, &result.status, WNOHANG) == child)
            return result;
        int sig = sigwaitinfo(&waiting, nullptr);
        if (sig > 0 && sig != SIGCHLD) {
            result.interrupted = sig;
            kill(child, sig);
        }
    }
}

std::string how_it_failed(const sender_result &sent, const std::string &name)
{
    if (!sent.started)
        return "cannot run " + name + ": " + strerror(sent.error);
    if (WIFEXITED(sent.status))
        return "the sender " + name + " exited " + std::to_string(WEXITSTATUS(sent.status));
    return "the sender " + name + " was killed by signal " + std::to_string(WTERMSIG(sent.status));
}

// Marks the notes as the sender's end says, when the record is still the
// one exported.
int mark_after_sending(const sender_result &sent, const std::string &name, bool drop_on_failure,
                       const record_version &before)
{
    bool ok = sent.started && WIFEXITED(sent.status) && WEXITSTATUS(sent.status) == 0;
    std::string failure = ok ? "" : how_it_failed(sent, name);
    if (!ok && !drop_on_failure)
        return fail(exit_sender, failure + "; the notes stay pending");

    // The last check, right before marking.
    if (!same_version(before, current_version())) {
        if (!ok)
            return fail(exit_sender, failure + "; the notes changed meanwhile and stay pending");
        return fail(exit_changed, "the notes changed while sending; they stay pending: report again");
    }
    int marked = ok ? Quillet_Reported() : Quillet_NotReported();
    if (marked == -1)
        return fail(exit_no_config, not_loaded);
    if (marked != 0)
        return fail(exit_failed, "the marking could not be saved; the notes stay pending");
    return ok ? exit_ok : fail(exit_sender, failure + "; the notes were dropped");
}

// The cycle, with the stopping signals blocked.
int report_cycle(const std::string &json_file, bool drop_on_failure, char **words, int count,
                 const sigset_t &stopping, const sigset_t &original, int &interrupted)
{
    // Taken before the library loads anything: when it is unchanged at the
    // end, the record loaded, exported and marked is the one in the file.
    record_version before = current_version();
    if (Quillet_ReportNeeded() != 1)
        return QUILLETCFG_config == nullptr ? fail(exit_no_config, not_loaded) : exit_not_needed;

    export_file file;
    if (!json_file.empty())
        file.use(json_file);
    else if (!file.make_private())
        return fail(exit_output, std::string("cannot create a private temporary directory: ") + strerror(errno));
    int exported = Quillet_GetJson(file.path().c_str());
    if (exported != 0)
        return export_failure(exported, file.path());

    sender_result sent = run_sender(sender_words(words, count, file.path()), stopping, original);
    interrupted = sent.interrupted;
    if (interrupted)
        return fail(exit_sender, "interrupted by signal " + std::to_string(interrupted) + "; the notes stay pending");
    return mark_after_sending(sent, words[0], drop_on_failure, before);
}

} // namespace

int run_report(const command &self, int argc, char **argv)
{
    bool drop_on_failure = false;
    const char *json_file = nullptr;
    int result = parse_options(self, argc, argv,
                               {{"json-file", 0, nullptr, &json_file}, {"drop-on-failure", 0, &drop_on_failure, nullptr}});
    if (result >= 0)
        return result;
    if (optind == argc)
        return usage_error(self, "report needs a COMMAND to run");
    if (json_file != nullptr && *json_file == '\0')
        return usage_error(self, "--json-file needs a PATH");

    signal(SIGCHLD, SIG_DFL);  // an inherited "ignore" would hide the sender's end
    sigset_t stopping = stopping_signals();
    sigset_t blocked = stopping;
    sigaddset(&blocked, SIGCHLD);  // pending until sigwaitinfo takes it
    sigset_t original;
    sigprocmask(SIG_BLOCK, &blocked, &original);
    int interrupted = 0;
    result = report_cycle(json_file ? json_file : "", drop_on_failure, argv + optind, argc - optind, stopping,
                          original, interrupted);
    // The file is gone; now a stopping signal may end the tool as it would have.
    if (interrupted)
        raise(interrupted);
    sigprocmask(SIG_SETMASK, &original, nullptr);
    return result;
}
