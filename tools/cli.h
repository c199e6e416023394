// What the tool's commands share: exit codes, the command table's entry,
// option parsing, and writing results and failures.
#ifndef TOOLS_CLI_H
#define TOOLS_CLI_H

#include <string>
#include <vector>

#include "quillet/paths.h"

// Exit codes (the README and quillet(1) list the same).
enum {
    exit_ok = 0,
    exit_not_needed = 1,   // "needed": not pending; "report": nothing to report; "watch": timeout
    exit_usage = 2,        // unknown command or option, missing argument
    exit_bad_input = 3,    // a note is not valid JSON, or standard input unreadable; nothing stored
    exit_no_config = 4,    // the configuration could not be loaded (or watched)
    exit_output = 5,       // output could not be written
    exit_failed = 6,       // the change could not be saved, or no JSON text produced
    exit_sender = 7,       // "report": the sender failed
    exit_changed = 8,      // "report": the notes changed while sending; report again
    exit_busy = 9,         // "report --no-wait", "add --no-wait": another report (or add) holds the reporter lock
};

struct command {
    const char *name;  // "" for the tool itself
    const char *help;
    int (*run)(const command &self, int argc, char **argv);
};

// One option of a command: its long name, its short letter (0: none), and
// where it goes: given is set for an option without a value, value is set to
// the value of one that takes it.
struct command_option {
    const char *name;
    char letter;
    bool *given;
    const char **value;
};

// Prints "quillet: message" on standard error; returns code.
int fail(int code, const std::string &message);

// A usage failure, with a pointer to the command's help.
int usage_error(const command &cmd, const std::string &message);

// Reads cmd's options (and -h, --help, which print cmd.help) from argv[1..],
// stopping at the first argument that is not an option or after "--"; the
// arguments then start at optind. Returns -1 to go on, or an exit code.
int parse_options(const command &cmd, int argc, char **argv, const std::vector<command_option> &options = {});

// parse_options for a command that takes no arguments.
int parse_options_only(const command &cmd, int argc, char **argv, const std::vector<command_option> &options = {});

// Writes text to standard output and flushes it. Returns code, or says
// what went wrong (one line) and returns exit_output.
int write_out(const std::string &text, int code = exit_ok);

// The exit code and message for a failed Quillet_GetJson(target).
int export_failure(int result, const std::string &target);

#endif
