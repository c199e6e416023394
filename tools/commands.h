// The tool's commands, each in a file of its own (set.cpp, add.cpp,
// needed.cpp, json.cpp, marking.cpp for reported and dropped, status.cpp,
// report.cpp, watch.cpp, help.cpp) with its help beside it; the table of
// them and the tool's own usage are quillet.cpp's.
#ifndef TOOLS_COMMANDS_H
#define TOOLS_COMMANDS_H

#include "cli.h"

extern const command set_command;
extern const command add_command;
extern const command needed_command;
extern const command json_command;
extern const command reported_command;
extern const command dropped_command;
extern const command status_command;
extern const command report_command;
extern const command watch_command;
extern const command help_command;

// The tool itself: its name "" and its usage (quillet --help).
extern const command tool_command;

// The command of that name in the table, or null.
const command *find_command(const char *name);

#endif
