// The tool's check of a note: exactly what the JSON generator accepts (the
// same check), with a reason for a note it refuses.
#ifndef TOOLS_NOTE_CHECK_H
#define TOOLS_NOTE_CHECK_H

#include <string>

// Why note is not one JSON value that the generator accepts; empty when it
// is. Never throws; the reason is one line.
std::string note_problem(const std::string &note);

#endif
