// quillet: the library's operations for shell scripts and for people.
//
//   quillet set NOTE...      store notes (each one JSON text); "set -" reads JSON Lines
//   quillet needed           exit 0 when a report is pending, 1 when not
//   quillet json [FILE]      write the notes as one JSON array (standard output: "-")
//   quillet reported         mark the notes reported now
//   quillet dropped          mark the notes dropped without a report
//   quillet status [--json]  show the state
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillet/quillet.h"

namespace {

const char version[] = QUILLET_VERSION;

// Exit codes.
enum {
    exit_ok = 0,
    exit_not_needed = 1,   // "needed": no report is pending
    exit_usage = 2,        // unknown command or option, missing argument
    exit_bad_note = 3,     // a note is not valid JSON; nothing was stored
    exit_no_config = 4,    // the configuration could not be loaded
    exit_output = 5,       // the JSON output could not be written
    exit_failed = 6,       // the notes could not be stored, or no JSON text produced
};

const char usage_text[] =
    "usage: quillet [--help] [--version] COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  set NOTE...      store the notes (each one JSON text); a report becomes pending\n"
    "  set -            the same, reading one JSON text a line from standard input\n"
    "  needed           exit 0 when a report is pending, 1 when not (-v: say so)\n"
    "  json [FILE]      write the notes to FILE as one JSON array (standard output: none or -)\n"
    "  reported         mark the notes reported now (they are discarded)\n"
    "  dropped          mark the notes dropped without a report (they are discarded)\n"
    "  status [--json]  show the report state\n"
    "\n"
    "exit codes: 0 success (needed: pending), 1 not pending, 2 usage, 3 invalid note,\n"
    "4 configuration not loadable, 5 output not writable, 6 notes not stored or no JSON produced\n";

struct command {
    const char *name;
    const char *help;
    int (*run)(int argc, char **argv);
};

int fail(int code, const std::string &message)
{
    fprintf(stderr, "quillet: %s\n", message.c_str());
    return code;
}

// Parses a command's options: only --help (and those in extra) are known.
// Returns -1 to go on, or an exit code.
int parse_options(int argc, char **argv, const command &cmd, const char *short_options,
                  const option *long_options, int *flag)
{
    optind = 1;
    for (;;) {
        int c = getopt_long(argc, argv, short_options, long_options, nullptr);
        if (c == -1)
            return -1;
        if (c == 'h') {
            fputs(cmd.help, stdout);
            return exit_ok;
        }
        if (c == 'j' || c == 'v') {
            *flag = 1;
            continue;
        }
        return fail(exit_usage, std::string("unknown option '") + argv[optind - 1] + "'; try 'quillet " +
                                    cmd.name + " --help'");
    }
}

// Why text is not exactly one valid JSON value; empty when it is.
std::string json_problem(const std::string &text)
{
    if (text.rfind("\xef\xbb\xbf", 0) == 0)
        return "it starts with a byte order mark";
    if (nlohmann::json::accept(text))
        return "";
    try {
        nlohmann::json parsed = nlohmann::json::parse(text);
        return "";
    } catch (const nlohmann::json::parse_error &error) {
        std::string message = error.what();
        size_t end_of_tag = message.find("] ");
        return end_of_tag == std::string::npos ? message : message.substr(end_of_tag + 2);
    }
}

const char set_help[] =
    "usage: quillet set NOTE...\n"
    "       quillet set -\n"
    "Stores the notes, replacing any stored before; a report becomes pending.\n"
    "Each NOTE is one JSON text. With -, one JSON text a line is read from\n"
    "standard input (blank lines are skipped). Every note is checked first:\n"
    "when one is not valid JSON nothing is stored (exit 3). A note that starts\n"
    "with - (a negative number) follows --: quillet set -- -1\n";

int run_set(int argc, char **argv);
int run_needed(int argc, char **argv);
int run_json(int argc, char **argv);
int run_reported(int argc, char **argv);
int run_dropped(int argc, char **argv);
int run_status(int argc, char **argv);

const command commands[] = {
    {"set", set_help, run_set},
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
};

const option help_only[] = {{"help", no_argument, nullptr, 'h'}, {}};

int store_notes(const std::vector<std::string> &notes)
{
    if (notes.empty())
        return fail(exit_usage, "set needs at least one note; try 'quillet set --help'");
    for (size_t i = 0; i < notes.size(); i++) {
        std::string problem = json_problem(notes[i]);
        if (!problem.empty())
            return fail(exit_bad_note, "note " + std::to_string(i + 1) + " is not valid JSON (" +
                                           problem + "); nothing was stored");
    }
    // The list lives on the stack: the library stores a copy.
    std::vector<stringlist> nodes(notes.size());
    for (size_t i = 0; i < notes.size(); i++) {
        nodes[i].text = const_cast<char *>(notes[i].c_str());
        nodes[i].next = i + 1 < notes.size() ? &nodes[i + 1] : nullptr;
    }
    if (Quillet_SetNotes(&nodes[0]) != 1)
        return fail(exit_failed, "the notes could not be stored (out of memory)");
    return exit_ok;
}

int run_set(int argc, char **argv)
{
    int result = parse_options(argc, argv, commands[0], "+h", help_only, nullptr);
    if (result >= 0)
        return result;
    std::vector<std::string> notes;
    if (optind + 1 == argc && strcmp(argv[optind], "-") == 0) {
        for (std::string line; std::getline(std::cin, line);) {
            if (line.find_first_not_of(" \t\r") != std::string::npos)
                notes.push_back(line);
        }
        if (std::cin.bad())
            return fail(exit_usage, "cannot read standard input");
    } else {
        notes.assign(argv + optind, argv + argc);
    }
    return store_notes(notes);
}

int no_arguments(int argc, char **argv, const command &cmd)
{
    int result = parse_options(argc, argv, cmd, "+h", help_only, nullptr);
    if (result >= 0)
        return result;
    if (optind != argc)
        return fail(exit_usage, std::string(cmd.name) + " takes no arguments; try 'quillet " + cmd.name +
                                    " --help'");
    return -1;
}

int run_needed(int argc, char **argv)
{
    const option options[] = {{"help", no_argument, nullptr, 'h'}, {"verbose", no_argument, nullptr, 'v'}, {}};
    int verbose = 0;
    int result = parse_options(argc, argv, commands[1], "+hv", options, &verbose);
    if (result >= 0)
        return result;
    if (optind != argc)
        return fail(exit_usage, "needed takes no arguments; try 'quillet needed --help'");
    bool needed = Quillet_ReportNeeded() == 1;
    if (verbose)
        puts(needed ? "a report is pending" : "no report is pending");
    return needed ? exit_ok : exit_not_needed;
}

int json_failure(int result, const std::string &target)
{
    switch (result) {
    case -1:
        return fail(exit_output, "cannot open " + target + " for writing");
    case -2:
        return fail(exit_no_config, "the configuration /var/flash/quillet.cfg could not be loaded");
    case -4:
        return fail(exit_failed, "a stored note is not valid JSON; no array was produced");
    default:
        return fail(exit_output, "could not write the whole array to " + target);
    }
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
        return json_failure(result, "standard output");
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

int run_json(int argc, char **argv)
{
    int result = parse_options(argc, argv, commands[2], "+h", help_only, nullptr);
    if (result >= 0)
        return result;
    if (argc - optind > 1)
        return fail(exit_usage, "json takes at most one FILE; try 'quillet json --help'");
    if (optind == argc || strcmp(argv[optind], "-") == 0)
        return json_to_stdout();
    result = Quillet_GetJson(argv[optind]);
    return result == 0 ? exit_ok : json_failure(result, argv[optind]);
}

int mark(int result)
{
    return result == 0 ? exit_ok : fail(exit_no_config, "the configuration /var/flash/quillet.cfg could not be loaded");
}

int run_reported(int argc, char **argv)
{
    int result = no_arguments(argc, argv, commands[3]);
    return result >= 0 ? result : mark(Quillet_Reported());
}

int run_dropped(int argc, char **argv)
{
    int result = no_arguments(argc, argv, commands[4]);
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

int run_status(int argc, char **argv)
{
    const option options[] = {{"help", no_argument, nullptr, 'h'}, {"json", no_argument, nullptr, 'j'}, {}};
    int as_json = 0;
    int result = parse_options(argc, argv, commands[5], "+h", options, &as_json);
    if (result >= 0)
        return result;
    if (optind != argc)
        return fail(exit_usage, "status takes no arguments; try 'quillet status --help'");

    Quillet_ReportNeeded();  // loads the record, or leaves none
    const quillet *record = QUILLETCFG_config;
    if (record == nullptr)
        return fail(exit_no_config, "the configuration /var/flash/quillet.cfg could not be loaded");
    size_t notes = 0;
    for (const stringlist *node = record->notes; node != nullptr; node = node->next)
        notes++;

    nlohmann::json state;
    std::string words;
    if (record->reported == 0 && notes > 0) {
        state = {{"state", "pending"}, {"notes", notes}};
        words = "pending: " + std::to_string(notes) + (notes == 1 ? " note" : " notes") + " to report";
    } else if (record->reported == 0) {
        state = {{"state", "nothing to report"}};
        words = "nothing to report";
    } else if (record->reported == 1) {
        state = {{"state", "dropped"}};
        words = "dropped: the last notes were discarded without a report";
    } else {
        state = {{"state", "reported"},
                 {"reported", record->reported},
                 {"reported_at", local_time(record->reported, "%Y-%m-%dT%H:%M:%S%z")}};
        words = "reported at " + local_time(record->reported, "%Y-%m-%d %H:%M:%S %Z");
    }
    std::cout << (as_json ? state.dump() : words) << '\n';
    return std::cout.flush() ? exit_ok : exit_output;
}

} // namespace

int main(int argc, char **argv)
{
    opterr = 0;  // option errors are reported here, in one line
    const option options[] = {{"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, 'V'}, {}};
    for (int c; (c = getopt_long(argc, argv, "+hV", options, nullptr)) != -1;) {
        if (c == 'h') {
            fputs(usage_text, stdout);
            return exit_ok;
        }
        if (c == 'V') {
            printf("quillet %s\n", version);
            return exit_ok;
        }
        return fail(exit_usage, std::string("unknown option '") + argv[optind - 1] + "'; try 'quillet --help'");
    }
    if (optind == argc)
        return fail(exit_usage, "no command given; try 'quillet --help'");
    const char *name = argv[optind];
    for (const command &cmd : commands) {
        if (strcmp(cmd.name, name) == 0)
            return cmd.run(argc - optind, argv + optind);
    }
    return fail(exit_usage, std::string("unknown command '") + name + "'; try 'quillet --help'");
}
