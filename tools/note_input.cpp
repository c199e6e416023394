/*
 * Turns standard input into numbered notes and hands a finished list to the library. The input is
 * held whole in memory before it is split, and running out of memory is left to the caller as an
 * exception. Reading and storing are separate calls, so an input refused here stores nothing.
 */
#include "note_input.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "diagnose.h"
#include "host_store.h"
#include "quillet/quillet.h"

const char input_too_large[] = "standard input is too large to hold in memory; nothing was stored";

namespace {

// Reads all of standard input; false on a read error.
bool read_all_input(std::string &input)
{
    char buffer[65536];
    for (;;) {
        ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got == 0)
            return true;
        // A read broken off by a signal (EINTR) matches none of the tests and is tried again;
        // another error leaves errno set for the caller's message.
        if (got < 0 && errno != EINTR)
            return false;
        if (got > 0)
            input.append(buffer, static_cast<size_t>(got));
    }
}

} // namespace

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
        std::string text = input.substr(start, end - start);
        if (text.find('\0') != std::string::npos) {
            problem = "line " + std::to_string(line) + " of standard input holds a NUL byte";
            notes.clear();
            return false;
        }
        if (text.find_first_not_of(" \t\r") != std::string::npos)
            notes.push_back({std::move(text), line});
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
