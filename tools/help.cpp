// quillet help: the tool's help, or a command's.
#include <string.h>
#include <unistd.h>

#include <string>

#include "commands.h"

namespace {

const char help_help[] =
    "usage: quillet help [COMMAND]\n"
    "Shows the tool's help, or COMMAND's (the same as quillet COMMAND --help).\n";

int run_help(const command &self, int argc, char **argv)
{
    int result = parse_options(self, argc, argv);
    if (result >= 0)
        return result;
    if (argc - optind > 1)
        return usage_error(self, "help takes at most one COMMAND");
    if (optind == argc)
        return write_out(tool_command.help);
    if (const command *cmd = find_command(argv[optind]))
        return write_out(cmd->help);
    // (The tool's help lists the commands: quillet --help, not help's own.)
    return usage_error(tool_command, std::string("unknown command '") + argv[optind] + "'");
}

} // namespace

extern const command help_command = {"help", help_help, run_help};
