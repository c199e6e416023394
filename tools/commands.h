// The commands that live in files of their own.
#ifndef TOOLS_COMMANDS_H
#define TOOLS_COMMANDS_H

#include "cli.h"

extern const char report_help[];
int run_report(const command &self, int argc, char **argv);

extern const char add_help[];
int run_add(const command &self, int argc, char **argv);

extern const char watch_help[];
int run_watch(const command &self, int argc, char **argv);

#endif
