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

#include <nlohmann/json.hpp>

#include "cli.h"
#include "commands.h"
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
    "  reported         mark the notes reported now (they are discarded)\n"
    "  dropped          mark the notes dropped without a report (they are discarded)\n"
    "  status [--json]  show the report state\n"
    "  report [--wait SECONDS] [--no-wait] [--json-file PATH] [--drop-on-failure] -- COMMAND [ARG...]\n"
    "                   export the notes, run COMMAND with the file ({}), mark them reported\n"
    "  watch [--once | --until STATE] [--timeout SECONDS]\n"
    "                   print the state at start and at each change of the record\n"
    "\n"
    "exit codes: 0 success (needed: pending), 1 not pending or nothing to report (watch:\n"
    "timeout), 2 usage, 3 invalid note or input, 4 configuration not loadable, 5 output not\n"
    "writable, 6 change not saved or no JSON produced, 7 sender failed, 8 notes changed\n"
    "while sending (report again), 9 another report at work (--no-wait)\n";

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
    if (Quillet_SetNotes(&nodes[0]) != 1)
        return fail(exit_failed, "the notes could not be stored (out of memory, or the configuration "
                                 "could not be saved); nothing changed");
    return exit_ok;
}

// Reads all of standard input. False on a read error: then the input is
// not used at all, so a note is never stored cut short.
bool read_all_input(std::string &input)
{
    char buffer[65536];
    for (;;) {
        ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got == 0)
            return true;
        if (got < 0 && errno != EINTR)
            return false;
        if (got > 0)
            input.append(buffer, static_cast<size_t>(got));
    }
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

// Standard output may be a pipe or a file opened for appending, so the
// array goes through a private temporary file and is copied from there.
int json_to_stdout()
{
    char path[] = "/tmp/quillet-json-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return fail(exit_output, "cannot create a temporary file in /tmp");
    close(fd);
    int result = Quillet_GetJson(path);
    if (result != 0) {
        unlink(path);
        return export_failure(result, "standard output");
    }
    FILE *in = fopen(path, "r");
    unlink(path);
    if (in == nullptr)
        return fail(exit_output, "cannot read the temporary file");
    char buffer[65536];
    bool ok = true;
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, in)) > 0;)
        ok = ok && fwrite(buffer, 1, got, stdout) == got;
    fclose(in);
    if (ok && isatty(STDOUT_FILENO))
        ok = fputc('\n', stdout) != EOF;
    ok = fflush(stdout) == 0 && ok;
    return ok ? exit_ok : fail(exit_output, "could not write the whole array to standard output");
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
    return result == 0 ? exit_ok : export_failure(result, argv[optind]);
}

int mark(int result)
{
    if (result == -1)
        return fail(exit_no_config, not_loaded);
    if (result != 0)
        return fail(exit_failed, "the marking could not be saved; the notes stay as they were");
    return exit_ok;
}

int run_reported(const command &self, int argc, char **argv)
{
    int result = parse_options_only(self, argc, argv);
    return result >= 0 ? result : mark(Quillet_Reported());
}

int run_dropped(const command &self, int argc, char **argv)
{
    int result = parse_options_only(self, argc, argv);
    return result >= 0 ? result : mark(Quillet_NotReported());
}

std::string local_time(int64_t seconds, const char *format)
{
    time_t when = static_cast<time_t>(seconds);
    struct tm parts;
    char text[64];
    if (localtime_r(&when, &parts) == nullptr || strftime(text, sizeof text, format, &parts) == 0)
        return std::to_string(seconds);
    return text;
}

int run_status(const command &self, int argc, char **argv)
{
    bool as_json = false;
    int result = parse_options_only(self, argc, argv, {{"json", 'j', &as_json, nullptr}});
    if (result >= 0)
        return result;

    record_state state = current_state();
    nlohmann::json object;
    std::string words;
    switch (state.what) {
    case record_state::unloadable:
        return fail(exit_no_config, not_loaded);
    case record_state::pending:
        object = {{"state", "pending"}, {"notes", state.notes}};
        words = "pending: " + std::to_string(state.notes) + (state.notes == 1 ? " note" : " notes") + " to report";
        break;
    case record_state::nothing:
        object = {{"state", "nothing to report"}};
        words = "nothing to report";
        break;
    case record_state::dropped:
        object = {{"state", "dropped"}};
        words = "dropped: the last notes were discarded without a report";
        break;
    case record_state::reported:
        object = {{"state", "reported"},
                  {"reported", state.when},
                  {"reported_at", local_time(state.when, "%Y-%m-%dT%H:%M:%S%z")}};
        words = "reported at " + local_time(state.when, "%Y-%m-%d %H:%M:%S %Z");
        break;
    }
    return write_out((as_json ? object.dump() : words) + "\n");
}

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
     "or to standard output when FILE is missing or -.\n",
     run_json},
    {"reported",
     "usage: quillet reported\n"
     "Marks the notes reported at the current time and discards them.\n",
     run_reported},
    {"dropped",
     "usage: quillet dropped\n"
     "Marks the notes dropped without a report and discards them.\n",
     run_dropped},
    {"status",
     "usage: quillet status [--json]\n"
     "Shows the report state: pending (with the number of notes), nothing to\n"
     "report, dropped, or reported at a local date and time. --json prints\n"
     "the same as one JSON object.\n",
     run_status},
    {"report", report_help, run_report},
    {"watch", watch_help, run_watch},
};

} // namespace

int main(int argc, char **argv)
{
    const command tool = {"", usage_text, nullptr};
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
