// quillet json: the notes as one JSON array, to a file or standard output.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "commands.h"
#include "common/write_all.h"
#include "json_temporary.h"
#include "own_files.h"
#include "quillet/quillet.h"
#include "record_view.h"

namespace {

const char json_help[] =
    "usage: quillet json [FILE]\n"
    "Writes the stored notes as one JSON array to FILE (created or truncated),\n"
    "or to standard output when FILE is missing or - (through a temporary file\n"
    "under $TMPDIR or /tmp that has no name). With nothing stored: [].\n"
    "FILE must be a regular file (never a FIFO, device, directory or socket) and\n"
    "none of the store's or the tool's own files (exit 2).\n";

const char empty_array[] = "[]";

// Standard output may be a pipe or a file opened for appending, so the
// array goes through a private temporary file and is copied from there.
// A read error on the temporary is a failure like a write error.
int json_to_stdout()
{
    const char *tmp = getenv("TMPDIR");
    std::string dir = tmp && *tmp ? tmp : "/tmp";
    json_temporary temporary;
    if (!temporary.make(dir))
        return fail(exit_output, "cannot create a temporary file in " + dir + ": " + strerror(errno));
    int result = Quillet_GetJson(temporary.path().c_str());
    temporary.exported();
    bool tty = isatty(STDOUT_FILENO);
    if (result == -2 && nothing_stored())
        return write_out(std::string(empty_array) + (tty ? "\n" : ""));
    if (result == -1 || result == -5)  // the temporary could not be opened or written (a full TMPDIR)
        return export_failure(result, "the temporary file in " + dir);
    if (result != 0)
        return export_failure(result, "standard output");

    if (fflush(stdout) != 0)
        return fail(exit_output, std::string("cannot write to standard output: ") + strerror(errno));
    char buffer[65536];
    size_t copied = 0;
    for (;;) {
        ssize_t got = pread(temporary.fd(), buffer, sizeof buffer, static_cast<off_t>(copied));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(exit_output, std::string("cannot read the temporary file back (") + strerror(errno) + "); " +
                                         (copied ? "standard output holds a part of the array"
                                                 : "nothing was written"));
        if (got == 0)
            break;
        if (!write_all(STDOUT_FILENO, buffer, static_cast<size_t>(got)))
            return fail(exit_output, std::string("could not write the whole array to standard output (") +
                                         strerror(errno) + ")");
        copied += static_cast<size_t>(got);
    }
    if (tty && !write_all(STDOUT_FILENO, "\n", 1))
        return fail(exit_output, std::string("cannot write to standard output: ") + strerror(errno));
    return exit_ok;
}

int run_json(const command &self, int argc, char **argv)
{
    int result = parse_options(self, argc, argv);
    if (result >= 0)
        return result;
    if (argc - optind > 1)
        return usage_error(self, "json takes at most one FILE");
    if (optind == argc || strcmp(argv[optind], "-") == 0)
        return json_to_stdout();
    // Opened and checked here, written by the library through the open file.
    export_target target;
    std::string problem;
    if (int opened = target.open(argv[optind], problem); opened != exit_ok)
        return opened == exit_usage ? usage_error(self, problem) : fail(opened, problem);
    result = target.export_notes();
    if (result == -2 && nothing_stored()) {  // a device where nothing was ever stored
        if (!target.write_whole(empty_array))
            return fail(exit_output, "could not write the whole array to " + target.path() + ": " + strerror(errno));
        return exit_ok;
    }
    return result == 0 ? exit_ok : export_failure(result, argv[optind]);
}

} // namespace

extern const command json_command = {"json", json_help, run_json};
