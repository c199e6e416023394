// Notes stored that are not valid JSON: a library caller may store any
// text, and the export refuses the whole array for one such note. The tool
// names it, and a report may discard it, but never silently: each one goes
// whole to standard error first.
#ifndef TOOLS_INVALID_NOTES_H
#define TOOLS_INVALID_NOTES_H

#include <string>

#include "record_view.h"

// The first note of notes that is not valid JSON, in words: "note 2 of 3 is
// not valid JSON (REASON), its 40 bytes start \"{\\\"a\\\":\""; "" when every
// note is (a note without a text is passed over, as the export does).
std::string first_invalid_note(const note_texts &notes);

// The same for the notes of the library's record as it stands (after a
// failed export: the record it read).
std::string first_invalid_stored_note();

// For report --discard-invalid, before the export: with the savers' turn
// held (built against a device's store, which has none, with only the
// reporter lock), reads the notes pending in the file, writes each one
// that is not valid JSON whole to standard error, and only when all are
// written, stores the others in their order, still pending (when none is
// left, the notes are marked dropped). Returns exit_ok (also when every
// note is valid, or none is pending), or the exit code with message; then
// nothing was discarded.
int discard_invalid_notes(std::string &message);

#endif
