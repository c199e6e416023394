// Notes that are not valid JSON (invalid_notes.h).
#include "invalid_notes.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "cli.h"
#include "diagnose.h"
#include "host_store.h"
#include "note_check.h"
#include "quillet/quillet.h"
#include "save_turn.h"

namespace {

// The first bytes of a note shown in a message: at most this many, as a
// quoted string with every byte that is not printable ASCII escaped, so
// that the message stays one line.
const size_t shown_bytes = 32;

std::string quoted_start(const std::string &text)
{
    std::string shown = "\"";
    for (size_t i = 0; i < text.size() && i < shown_bytes; i++) {
        unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte == '"' || byte == '\\') {
            shown += '\\';
            shown += static_cast<char>(byte);
        } else if (byte >= 0x20 && byte < 0x7f) {
            shown += static_cast<char>(byte);
        } else {
            char escape[8];
            snprintf(escape, sizeof escape, "\\x%02x", byte);
            shown += escape;
        }
    }
    return shown + "\"";
}

std::string bytes_of(size_t count)
{
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// "note 2 of 3 is not valid JSON (REASON)"
std::string invalid_words(size_t index, size_t count, const std::string &problem)
{
    return "note " + std::to_string(index + 1) + " of " + std::to_string(count) + " is not valid JSON (" + problem +
           ")";
}

// Writes all of text to standard error; false (errno set) when it could not.
bool to_standard_error(const std::string &text)
{
    return fwrite(text.data(), 1, text.size(), stderr) == text.size() && fflush(stderr) == 0;
}

} // namespace

std::string first_invalid_note(const note_texts &notes)
{
    for (size_t i = 0; i < notes.size(); i++) {
        if (!notes[i])
            continue;
        std::string problem = note_problem(*notes[i]);
        if (!problem.empty())
            return invalid_words(i, notes.size(), problem) + ", its " + bytes_of(notes[i]->size()) +
                   (notes[i]->size() > shown_bytes ? " start " : notes[i]->size() == 1 ? " is " : " are ") + quoted_start(*notes[i]);
    }
    return "";
}

std::string first_invalid_stored_note()
{
    return first_invalid_note(library_notes());
}

int discard_invalid_notes(std::string &message)
{
    save_turn turn;
    if (save_turn::available() && !turn.hold(message)) {
        message = "the notes that are not valid JSON could not be discarded: " + message + "; nothing was reported";
        return exit_failed;
    }
    file_record now = read_file_record();
    if (now.what == file_record::unloadable) {
        message = load_failure();
        return exit_no_config;
    }
    if (!now.pending())
        return exit_ok;
    note_texts kept;
    std::string discarded;
    for (size_t i = 0; i < now.notes.size(); i++) {
        const std::optional<std::string> &note = now.notes[i];
        std::string problem = note ? note_problem(*note) : "";
        if (problem.empty()) {
            kept.push_back(note);
            continue;
        }
        // The note whole on the lines after its own: its size tells where it
        // ends, whatever it holds.
        discarded += "quillet: " + invalid_words(i, now.notes.size(), problem) + "; discarded, its " +
                     bytes_of(note->size()) + (note->size() == 1 ? " follows:\n" : " follow:\n") + *note + "\n";
    }
    if (discarded.empty())
        return exit_ok;
    if (!to_standard_error(discarded)) {
        message = std::string("cannot write the notes that are not valid JSON to standard error (") +
                  strerror(errno) + "); none was discarded, nothing was reported";
        return exit_output;
    }
    const long long started = monotonic_ms();
    bool saved;
    size_t bytes = 0;
    if (kept.empty()) {
        saved = Quillet_NotReported() == 0;
        bytes = host_store::file_size({}, 1);
    } else {
        std::vector<stringlist> nodes = list_of(kept);
        saved = Quillet_SetNotes(&nodes[0]) == 1;
        bytes = host_store::file_size(kept);
    }
    if (!saved) {
        message = "the notes that are not valid JSON could not be discarded: " +
                  save_failure(bytes, monotonic_ms() - started) + "; they stay pending, nothing was reported";
        return exit_failed;
    }
    return exit_ok;
}
