// The notes as set and add take them: JSON Lines from standard input, the
// refusal of an input too large to hold, and the store of the whole list.
#ifndef TOOLS_NOTE_INPUT_H
#define TOOLS_NOTE_INPUT_H

#include <stddef.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli.h"
#include "record_view.h"

struct input_note {
    std::string text;
    size_t line;  // of standard input, from 1; 0 for an argument
};

// Reads all of standard input as JSON Lines: one note a line, blank lines
// skipped. False, with problem set ("cannot read standard input (...)",
// "line N of standard input holds a NUL byte"), when the input cannot be
// read or holds a NUL byte: then none of it is used, so a note is never
// stored cut short. Throws std::bad_alloc, or input_over_limit as soon as
// the input passes the store's limit (see refusing_too_large), having held
// no more than the limit.
bool read_input_notes(std::vector<input_note> &notes, std::string &problem);

extern const char input_too_large[];

// Standard input holds more than the store's limit (limit bytes; a blank
// line counts as its line end): the notes could never be saved.
struct input_over_limit {
    unsigned long long limit;
    std::string message() const;
};

// Runs work (reading and storing notes) and returns its exit code. An input
// too large to hold (or one without end) is refused whole, exit_bad_input,
// and one larger than the store's limit as the store refuses a record too
// large, exit_failed: nothing is stored before the library has the whole
// list.
template <class Work>
int refusing_too_large(Work work)
{
    try {
        return work();
    } catch (const std::bad_alloc &) {
        return fail(exit_bad_input, input_too_large);
    } catch (const std::length_error &) {
        return fail(exit_bad_input, input_too_large);  // a string's largest size came first (32 bits)
    } catch (const input_over_limit &over) {
        return fail(exit_failed, over.message());
    }
}

// Stores notes (at least one) as the pending ones through the library.
// Returns exit_ok, or exit_failed having said why the save failed.
int store_note_list(const note_texts &notes);

#endif
