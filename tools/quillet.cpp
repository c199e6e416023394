// quillet: the library's operations for shell scripts and for people.
//
//   quillet set NOTE...      store notes (each one JSON text); "set -" reads JSON Lines
//   quillet needed           exit 0 when a report is pending, 1 when not
//   quillet json [FILE]      write the notes as one JSON array (standard output: "-")
//   quillet reported         mark the notes reported now
//   quillet dropped          mark the notes dropped without a report
//   quillet status [--json]  show the state
//   quillet report -- CMD    the whole report cycle with a sender command (report.cpp)
//   quillet watch            a line at each change of the record (watch.cpp)
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "diagnose.h"
#include "host_store.h"
#include "note_check.h"
#include "own_files.h"
#include "quillet/quillet.h"
#include "record_view.h"

namespace {

const char usage_text[] =
    "usage: quillet [--help] [--version] COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  set NOTE...      store the notes (each one JSON text); a report becomes pending\n"
    "  set -            the same, reading one JSON text a line from standard input\n"
    "  add NOTE... | -  append the notes to those pending\n"
    "  needed           exit 0 when a report is pending, 1 when not (-v: say so)\n"
    "  json [FILE]      write the notes to FILE as one JSON array (standard output: none or -)\n"
    "  reported         mark the pending notes reported now (they are discarded)\n"
    "  dropped          mark the pending notes dropped without a report (discarded)\n"
    "  status [--json]  show the report state\n"
    "  report [--wait SECONDS] [--no-wait] [--send-timeout SECONDS] [--json-file PATH]\n"
    "         [--drop-on-failure] -- COMMAND [ARG...]\n"
    "                   export the notes, run COMMAND with the file ({}), mark them reported\n"
    "  watch [--once | --until STATE] [--timeout SECONDS] [--json]\n"
    "                   print the state at start and at each change of the record\n"
    "  help [COMMAND]   show this help, or the command's (as COMMAND --help)\n"
    "\n"
    "exit codes: 0 success (needed: pending), 1 not pending or nothing to report (watch:\n"
    "timeout; reported, dropped: nothing changed), 2 usage, 3 invalid note or input,\n"
    "4 configuration not loadable, 5 output not writable, 6 change not saved or no JSON\n"
    "produced, 7 sender failed, 8 notes changed while sending (report again), 9 another\n"
    "report at work (--no-wait)\n";

const char set_help[] =
    "usage: quillet set NOTE...\n"
    "       quillet set -\n"
    "Stores the notes, replacing any stored before; a report becomes pending.\n"
    "Each NOTE is one JSON text. With -, one JSON text a line is read from\n"
    "standard input (blank lines are skipped). Every note is checked first:\n"
    "when one is not valid JSON, or standard input holds a NUL byte or cannot\n"
    "be read, nothing is stored (exit 3). A note that starts with - (a\n"
    "negative number) follows --: quillet set -- -1\n";

int store_notes(const command &self, const std::vector<std::string> &notes)
{
    if (notes.empty())
        return usage_error(self, "set needs at least one note");
    for (size_t i = 0; i < notes.size(); i++) {
        std::string problem = note_problem(notes[i]);
        if (!problem.empty())
            return fail(exit_bad_input, "note " + std::to_string(i + 1) + " is not valid JSON (" + problem +
                                            "); nothing was stored");
    }
    // The list lives on the stack: the library stores a copy.
    std::vector<stringlist> nodes(notes.size());
    for (size_t i = 0; i < notes.size(); i++) {
        nodes[i].text = const_cast<char *>(notes[i].c_str());
        nodes[i].next = i + 1 < notes.size() ? &nodes[i + 1] : nullptr;
    }
    const long long started = monotonic_ms();
    if (Quillet_SetNotes(&nodes[0]) != 1)
        return fail(exit_failed, "the notes could not be stored: " +
                                     save_failure(host_store::file_size(notes), monotonic_ms() - started));
    return exit_ok;
}

// The notes of JSON Lines input: one a line, blank lines skipped.
std::vector<std::string> input_lines(const std::string &input)
{
    std::vector<std::string> notes;
    for (size_t start = 0; start < input.size();) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        std::string line = input.substr(start, end - start);
        if (line.find_first_not_of(" \t\r") != std::string::npos)
            notes.push_back(line);
        start = end + 1;
    }
    return notes;
}

const char input_too_large[] = "standard input is too large to hold in memory; nothing was stored";

int run_set(const command &self, int argc, char **argv)
{
    int result = parse_options(self, argc, argv);
    if (result >= 0)
        return result;
    if (optind + 1 != argc || strcmp(argv[optind], "-") != 0)
        return store_notes(self, std::vector<std::string>(argv + optind, argv + argc));
    try {
        std::string input;
        if (!read_all_input(input))
            return fail(exit_bad_input, std::string("cannot read standard input (") + strerror(errno) +
                                            "); nothing was stored");
        size_t nul = input.find('\0');
        if (nul != std::string::npos) {
            size_t line = 1 + static_cast<size_t>(std::count(input.begin(), input.begin() + static_cast<long>(nul), '\n'));
            return fail(exit_bad_input, "line " + std::to_string(line) +
                                            " of standard input holds a NUL byte; nothing was stored");
        }
        return store_notes(self, input_lines(input));
    } catch (const std::bad_alloc &) {
        // An input too large to hold (or one without end) is refused whole;
        // nothing is stored before the library has the whole list.
        return fail(exit_bad_input, input_too_large);
    } catch (const std::length_error &) {
        return fail(exit_bad_input, input_too_large);  // a string's largest size came first (32 bits)
    }
}

int run_needed(const command &self, int argc, char **argv)
{
    bool verbose = false;
    int result = parse_options_only(self, argc, argv, {{"verbose", 'v', &verbose, nullptr}});
    if (result >= 0)
        return result;
    bool needed = Quillet_ReportNeeded() == 1;
    int code = needed ? exit_ok : exit_not_needed;
    if (!verbose)
        return code;
    return write_out(needed ? "a report is pending\n" : "no report is pending\n", code);
}

// The signals that end the tool by default: blocked while a temporary file
// has a name, so that none leaves it behind.
sigset_t ending_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
        sigaddset(&set, sig);
    return set;
}

// The private temporary of "json -", under $TMPDIR (default /tmp). It has no
// name from the moment it exists (O_TMPFILE; or mkstemp and unlink with the
// ending signals blocked in between), so nothing is left behind even when
// the tool is killed; the library writes it through /proc/self/fd. Where
// /proc is missing it keeps its name until the export is done, with the
// signals blocked meanwhile (only SIGKILL can leave it then).
class json_temporary {
public:
    ~json_temporary()
    {
        unname();
        if (fd_ >= 0)
            close(fd_);
    }

    // Makes the file; false with errno set when it cannot.
    bool make(const std::string &dir)
    {
        fd_ = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        bool proc = access("/proc/self/fd", X_OK) == 0;
        if (fd_ >= 0 && proc) {
            path_ = "/proc/self/fd/" + std::to_string(fd_);
            return true;
        }
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
        named_ = dir + "/quillet-json-XXXXXX";
        sigset_t ending = ending_signals();
        sigprocmask(SIG_BLOCK, &ending, &mask_);
        blocked_ = true;
        fd_ = mkostemp(&named_[0], O_CLOEXEC);
        if (fd_ < 0) {
            int error = errno;
            named_.clear();
            unblock();
            errno = error;
            return false;
        }
        path_ = named_;
        if (proc) {
            path_ = "/proc/self/fd/" + std::to_string(fd_);
            unname();
        }
        return true;
    }

    // Where the library writes the array.
    const std::string &path() const { return path_; }

    // After the export: the name goes (when it still has one).
    void exported() { unname(); }

    int fd() const { return fd_; }

private:
    void unname()
    {
        if (!named_.empty())
            unlink(named_.c_str());
        named_.clear();
        unblock();
    }
    void unblock()
    {
        if (blocked_)
            sigprocmask(SIG_SETMASK, &mask_, nullptr);  // a pending signal ends the tool now
        blocked_ = false;
    }

    int fd_ = -1;
    std::string path_;
    std::string named_;
    bool blocked_ = false;
    sigset_t mask_;
};

// Writes all of text to fd; false with errno set when it cannot.
bool write_all(int fd, const char *text, size_t size)
{
    while (size > 0) {
        ssize_t written = write(fd, text, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        text += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

const char empty_array[] = "[]";

// Standard output may be a pipe or a file opened for appending, so the
// array goes through a private temporary file and is copied from there.
// A read error on the temporary is a failure like a write error.
int json_to_stdout()
{
    const char *tmp = getenv("TMPDIR");
    std::string dir = tmp && *tmp ? tmp : "/tmp";
    json_temporary temporary;
    if (!temporary.make(dir))
        return fail(exit_output, "cannot create a temporary file in " + dir + ": " + strerror(errno));
    int result = Quillet_GetJson(temporary.path().c_str());
    temporary.exported();
    bool tty = isatty(STDOUT_FILENO);
    if (result == -2 && nothing_stored())
        return write_out(std::string(empty_array) + (tty ? "\n" : ""));
    if (result == -1 || result == -5)  // the temporary could not be opened or written (a full TMPDIR)
        return export_failure(result, "the temporary file in " + dir);
    if (result != 0)
        return export_failure(result, "standard output");

    if (fflush(stdout) != 0)
        return fail(exit_output, std::string("cannot write to standard output: ") + strerror(errno));
    char buffer[65536];
    size_t copied = 0;
    for (;;) {
        ssize_t got = pread(temporary.fd(), buffer, sizeof buffer, static_cast<off_t>(copied));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(exit_output, std::string("cannot read the temporary file back (") + strerror(errno) + "); " +
                                         (copied ? "standard output holds a part of the array"
                                                 : "nothing was written"));
        if (got == 0)
            break;
        if (!write_all(STDOUT_FILENO, buffer, static_cast<size_t>(got)))
            return fail(exit_output, std::string("could not write the whole array to standard output (") +
                                         strerror(errno) + ")");
        copied += static_cast<size_t>(got);
    }
    if (tty && !write_all(STDOUT_FILENO, "\n", 1))
        return fail(exit_output, std::string("cannot write to standard output: ") + strerror(errno));
    return exit_ok;
}

// The array of a device where nothing was ever stored, written to path as
// the library would write it (created or truncated).
int empty_array_to(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return fail(exit_output, "cannot open " + path + " for writing: " + strerror(errno));
    bool ok = write_all(fd, empty_array, strlen(empty_array));
    int error = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    return ok ? exit_ok : fail(exit_output, "could not write the whole array to " + path + ": " + strerror(error));
}

int run_json(const command &self, int argc, char **argv)
{
    int result = parse_options(self, argc, argv);
    if (result >= 0)
        return result;
    if (argc - optind > 1)
        return usage_error(self, "json takes at most one FILE");
    if (optind == argc || strcmp(argv[optind], "-") == 0)
        return json_to_stdout();
    if (std::string problem = own_file_problem(argv[optind]); !problem.empty())
        return usage_error(self, problem);
    result = Quillet_GetJson(argv[optind]);
    if (result == -2 && nothing_stored())
        return empty_array_to(argv[optind]);
    return result == 0 ? exit_ok : export_failure(result, argv[optind]);
}

// reported and dropped: only pending notes are marked; otherwise nothing
// changes (the time of the last report stays) and the exit is 1. The
// library's operations mark whatever the record holds, so the state is
// taken first.
int mark(bool as_reported)
{
    record_state state = current_state();
    if (state.what == record_state::unloadable)
        return fail(exit_no_config, load_failure());
    if (state.what != record_state::pending)
        return exit_not_needed;
    const long long started = monotonic_ms();
    int result = as_reported ? Quillet_Reported() : Quillet_NotReported();
    if (result == -1)
        return fail(exit_no_config, load_failure());
    if (result != 0)
        return fail(exit_failed, "the marking could not be saved: " +
                                     save_failure(host_store::file_size(std::vector<std::string>{}) + 20,
                                                  monotonic_ms() - started));
    return exit_ok;
}

int run_reported(const command &self, int argc, char **argv)
{
    int result = parse_options_only(self, argc, argv);
    return result >= 0 ? result : mark(true);
}

int run_dropped(const command &self, int argc, char **argv)
{
    int result = parse_options_only(self, argc, argv);
    return result >= 0 ? result : mark(false);
}

// status: the state's line, or with --json its object (record_view.h); a
// record that cannot be loaded exits 4, with {"state":"unknown",...} too.
int run_status(const command &self, int argc, char **argv)
{
    bool as_json = false;
    int result = parse_options_only(self, argc, argv, {{"json", 'j', &as_json, nullptr}});
    if (result >= 0)
        return result;

    record_state state = current_state();
    if (state.what == record_state::unloadable) {
        std::string message = load_failure();
        if (as_json)
            write_out(unknown_state_json(message) + "\n");
        return fail(exit_no_config, message);
    }
    return write_out((as_json ? state_json(state) : state_words(state)) + "\n");
}

int run_help(const command &self, int argc, char **argv);

const command commands[] = {
    {"set", set_help, run_set},
    {"add", add_help, run_add},
    {"needed",
     "usage: quillet needed [-v]\n"
     "Exits 0 when a report is pending, 1 when not (also when the configuration\n"
     "cannot be loaded). Prints nothing unless -v (--verbose) is given.\n",
     run_needed},
    {"json",
     "usage: quillet json [FILE]\n"
     "Writes the stored notes as one JSON array to FILE (created or truncated),\n"
     "or to standard output when FILE is missing or - (through a temporary file\n"
     "under $TMPDIR or /tmp that has no name). With nothing stored: [].\n",
     run_json},
    {"reported",
     "usage: quillet reported\n"
     "Marks the pending notes reported at the current time and discards them.\n"
     "With none pending it changes nothing (the last report's time stays) and\n"
     "exits 1.\n",
     run_reported},
    {"dropped",
     "usage: quillet dropped\n"
     "Marks the pending notes dropped without a report and discards them.\n"
     "With none pending it changes nothing and exits 1.\n",
     run_dropped},
    {"status",
     "usage: quillet status [--json]\n"
     "Shows the report state: pending (with the number of notes), nothing to\n"
     "report, nothing stored, dropped, or reported at a local date and time.\n"
     "--json prints one JSON object: {\"state\":S,...} with S pending (\"notes\"),\n"
     "nothing, dropped or reported (\"reported\": seconds, \"reported_at\": RFC 3339),\n"
     "or unknown with \"error\" when the record cannot be loaded (see quillet(1)).\n",
     run_status},
    {"report", report_help, run_report},
    {"watch", watch_help, run_watch},
    {"help",
     "usage: quillet help [COMMAND]\n"
     "Shows the tool's help, or COMMAND's (the same as quillet COMMAND --help).\n",
     run_help},
};

const command tool = {"", usage_text, nullptr};

int run_help(const command &self, int argc, char **argv)
{
    int result = parse_options(self, argc, argv);
    if (result >= 0)
        return result;
    if (argc - optind > 1)
        return usage_error(self, "help takes at most one COMMAND");
    if (optind == argc)
        return write_out(tool.help);
    for (const command &cmd : commands) {
        if (strcmp(cmd.name, argv[optind]) == 0)
            return write_out(cmd.help);
    }
    return usage_error(self, std::string("unknown command '") + argv[optind] + "'");
}

} // namespace

int main(int argc, char **argv)
{
    bool show_version = false;
    int result = parse_options(tool, argc, argv, {{"version", 'V', &show_version, nullptr}});
    if (result >= 0)
        return result;
    if (show_version)
        return write_out(std::string("quillet ") + QUILLET_VERSION + "\n");
    if (optind == argc)
        return usage_error(tool, "no command given");
    const char *name = argv[optind];
    for (const command &cmd : commands) {
        if (strcmp(cmd.name, name) == 0)
            return cmd.run(cmd, argc - optind, argv + optind);
    }
    return usage_error(tool, std::string("unknown command '") + name + "'");
}
