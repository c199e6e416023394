// quillet: the library's operations for shell scripts and for people. The
// table of the commands, the tool's usage, and main: each command lives in
// a file of its own with its help (commands.h).
#include <string.h>
#include <unistd.h>

#include <string>

#include "commands.h"

namespace {

// Written by hand, not built from the table below: a new command needs a line here as well as an
// entry there. The exit codes listed must agree with what the commands return.
const char usage[] =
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

// find_command walks these in order, so the first of two equal names would win. A command left out
// here cannot be reached from the command line.
const command *const commands[] = {
    &set_command,      &add_command,    &needed_command, &json_command,  &reported_command,
    &dropped_command,  &status_command, &report_command, &watch_command, &help_command,
};

} // namespace

// extern is needed because a const at namespace scope is otherwise visible in its own file only.
// This one is not in commands[], so find_command never returns it and main never runs it.
extern const command tool_command = {"", usage, nullptr};

// The name must match in full and in case, so "stat" does not find status; null tells the caller
// that the name is unknown.
const command *find_command(const char *name)
{
    for (const command *cmd : commands) {
        if (strcmp(cmd->name, name) == 0)
            return cmd;
    }
    return nullptr;
}

int main(int argc, char **argv)
{
    bool show_version = false;
    // A result of 0 or more is the exit code to end with at once; a negative one means that there
    // is more to do.
    int result = parse_options(tool_command, argc, argv, {{"version", 'V', &show_version, nullptr}});
    if (result >= 0)
        return result;
    if (show_version)
        return write_out(std::string("quillet ") + QUILLET_VERSION + "\n");
    if (optind == argc)
        return usage_error(tool_command, "no command given");
    const char *name = argv[optind];
    // The command gets its own name as argv[0]: with optind at 1, "quillet status --json" passes
    // argc 2 and the words status and --json.
    if (const command *cmd = find_command(name))
        return cmd->run(*cmd, argc - optind, argv + optind);
    return usage_error(tool_command, std::string("unknown command '") + name + "'");
}
