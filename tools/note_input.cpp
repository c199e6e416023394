#include "note_input.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "diagnose.h"
#include "host_store.h"
#include "quillet/quillet.h"

const char input_too_large[] = "standard input is too large to hold in memory; nothing was stored";

namespace {

bool blank(const std::string &text, size_t from)
{
    return text.find_first_not_of(" \t\r", from) == std::string::npos;
}

// Appends size bytes of input to text, each line of blanks only cut to its
// line end (so that the lines keep their numbers); line_start is where the
// last line, not yet ended, starts in text.
void append_input(std::string &text, size_t &line_start, const char *bytes, size_t size)
{
    const char *end = bytes + size;
    while (bytes < end) {
        const char *newline = static_cast<const char *>(memchr(bytes, '\n', static_cast<size_t>(end - bytes)));
        text.append(bytes, static_cast<size_t>((newline != nullptr ? newline : end) - bytes));
        if (newline == nullptr)
            return;
        if (blank(text, line_start))
            text.resize(line_start);
        text.push_back('\n');
        line_start = text.size();
        bytes = newline + 1;
    }
}

// Reads all of standard input, blank lines cut to their line ends; false on
// a read error. With the store's limit known, throws input_over_limit as
// soon as what is kept passes it: the notes alone would make a larger
// record than the store writes. Memory: the limit and one read's buffer.
bool read_all_input(std::string &input)
{
    const unsigned long long limit = host_store::max_bytes();
    char buffer[65536];
    if (limit != 0)
        input.reserve(static_cast<size_t>(limit) + sizeof buffer);  // (its pages are used only as they fill)
    size_t line_start = 0;
    for (;;) {
        ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got == 0)
            break;
        if (got < 0 && errno != EINTR)
            return false;
        if (got > 0)
            append_input(input, line_start, buffer, static_cast<size_t>(got));
        if (limit != 0 && input.size() > limit)
            throw input_over_limit{limit};
    }
    if (blank(input, line_start))
        input.resize(line_start);
    return true;
}

} // namespace

std::string input_over_limit::message() const
{
    return "the notes could not be stored: standard input holds more than the store's limit of " +
           std::to_string(limit) + " bytes; nothing was stored";
}

bool read_input_notes(std::vector<input_note> &notes, std::string &problem)
{
    std::string input;
    if (!read_all_input(input)) {
        problem = std::string("cannot read standard input (") + strerror(errno) + ")";
        return false;
    }
    notes.clear();
    size_t line = 1;
    for (size_t start = 0; start < input.size(); line++) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        if (end > start) {  // (a blank line is empty here)
            std::string text = input.substr(start, end - start);
            if (text.find('\0') != std::string::npos) {
                problem = "line " + std::to_string(line) + " of standard input holds a NUL byte";
                notes.clear();
                return false;
            }
            notes.push_back({std::move(text), line});
        }
        start = end + 1;
    }
    return true;
}

int store_note_list(const note_texts &notes)
{
    // The list lives here: the library stores a copy.
    std::vector<stringlist> nodes = list_of(notes);
    // Taken just before the save, so the failure message is given the time of the save alone.
    const long long started = monotonic_ms();
    if (Quillet_SetNotes(&nodes[0]) != 1)
        return fail(exit_failed, "the notes could not be stored: " +
                                     save_failure(host_store::file_size(notes), monotonic_ms() - started));
    return exit_ok;
}
