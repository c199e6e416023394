// quillet set: stores notes in place of those stored before.
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "commands.h"
#include "note_check.h"
#include "note_input.h"

namespace {

const char set_help[] =
    "usage: quillet set NOTE...\n"
    "       quillet set -\n"
    "Stores the notes, replacing any stored before; a report becomes pending.\n"
    "Each NOTE is one JSON text. With -, one JSON text a line is read from\n"
    "standard input (blank lines are skipped). Every note is checked first:\n"
    "when one is not valid JSON, or standard input holds a NUL byte or cannot\n"
    "be read, nothing is stored (exit 3). A note that starts with - (a\n"
    "negative number) follows --: quillet set -- -1\n";

// Goes through the whole list before the single store call at the end, so a bad last note still
// leaves the earlier ones unstored.
int store_notes(const command &self, const note_texts &notes)
{
    // Also reached with - when the input yields no notes: empty input is a usage error and does
    // not clear what was stored.
    if (notes.empty())
        return usage_error(self, "set needs at least one note");
    for (size_t i = 0; i < notes.size(); i++) {
        std::string problem = note_problem(*notes[i]);
        // Counted from 1 in the list, so a problem at i = 1 is reported as note 2.
        if (!problem.empty())
            return fail(exit_bad_input, "note " + std::to_string(i + 1) + " is not valid JSON (" + problem +
                                            "); nothing was stored");
    }
    return store_note_list(notes);
}

int run_set(const command &self, int argc, char **argv)
{
    int result = parse_options(self, argc, argv);
    // A negative result means go on; zero or more is the exit status to end with.
    if (result >= 0)
        return result;
    // Only a lone - means standard input; in "set - 5" it is taken as a note. The count is tested
    // first, so with no operands strcmp never gets the null argv[argc].
    if (optind + 1 != argc || strcmp(argv[optind], "-") != 0)
        return store_notes(self, note_texts(argv + optind, argv + argc));
    return refusing_too_large([&] {
        std::vector<input_note> lines;
        std::string problem;
        if (!read_input_notes(lines, problem))
            return fail(exit_bad_input, problem + "; nothing was stored");
        note_texts notes;
        notes.reserve(lines.size());
        // Keeps the input's order, which the note numbers in store_notes rely on.
        for (input_note &line : lines)
            notes.push_back(std::move(line.text));
        lines.clear();
        return store_notes(self, notes);
    });
}

} // namespace

extern const command set_command = {"set", set_help, run_set};
