#include "cli.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "diagnose.h"
#include "invalid_notes.h"

int fail(int code, const std::string &message)
{
    fprintf(stderr, "quillet: %s\n", message.c_str());
    return code;
}

int usage_error(const command &cmd, const std::string &message)
{
    std::string help = *cmd.name ? std::string("quillet ") + cmd.name + " --help" : "quillet --help";
    return fail(exit_usage, message + "; try '" + help + "'");
}

namespace {

// getopt's value for the option at index: its letter, or one past the
// letters for an option with a long name only.
int option_value(const std::vector<command_option> &options, size_t index)
{
    return options[index].letter ? options[index].letter : 256 + static_cast<int>(index);
}

// The option that a failing argument names: "--name" (without "=value"),
// or "-x" for the letter getopt stopped at (also inside a bundle "-xv").
std::string failing_option(const char *arg)
{
    if (strncmp(arg, "--", 2) == 0)
        return std::string(arg).substr(0, strcspn(arg, "="));
    return std::string("-") + static_cast<char>(optopt);
}

} // namespace

int parse_options(const command &cmd, int argc, char **argv, const std::vector<command_option> &options)
{
    std::string letters = "+:h";  // +: stop at the first argument; ':' reports a missing value apart
    std::vector<option> longs{{"help", no_argument, nullptr, 'h'}};
    for (size_t i = 0; i < options.size(); i++) {
        int has_value = options[i].value ? required_argument : no_argument;
        if (options[i].letter)
            letters += std::string(1, options[i].letter) + (has_value ? ":" : "");
        longs.push_back({options[i].name, has_value, nullptr, option_value(options, i)});
    }
    longs.push_back({});

    opterr = 0;  // errors are reported here, in one line
    optind = 1;
    for (;;) {
        int at = optind;  // the argument getopt reads now (a bundle stays here)
        int c = getopt_long(argc, argv, letters.c_str(), longs.data(), nullptr);
        if (c == -1)
            return -1;
        if (c == 'h')
            return write_out(cmd.help);
        if (c == ':')
            return usage_error(cmd, "option '" + failing_option(argv[at]) + "' needs a value");
        size_t i = 0;
        while (i < options.size() && option_value(options, i) != c)
            i++;
        if (c == '?' && optopt != 0 && strncmp(argv[at], "--", 2) == 0)
            return usage_error(cmd, "option '" + failing_option(argv[at]) + "' takes no value");
        if (c == '?' || i == options.size())
            return usage_error(cmd, "unknown option '" + failing_option(argv[at]) + "'");
        if (options[i].given)
            *options[i].given = true;
        if (options[i].value)
            *options[i].value = optarg;
    }
}

int parse_options_only(const command &cmd, int argc, char **argv, const std::vector<command_option> &options)
{
    int result = parse_options(cmd, argc, argv, options);
    if (result < 0 && optind != argc)
        return usage_error(cmd, std::string(cmd.name) + " takes no arguments");
    return result;
}

int write_out(const std::string &text, int code)
{
    bool written = fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (fflush(stdout) == 0 && written)
        return code;
    int error = errno;
    clearerr(stdout);
    return fail(exit_output, std::string("cannot write to standard output: ") + strerror(error));
}

int export_failure(int result, const std::string &target)
{
    switch (result) {
    case -1:
        return fail(exit_output, "cannot open " + target + " for writing");
    case -2:
        return fail(exit_no_config, load_failure());
    case -4: {
        // The export refuses the whole array for one note: name it, and
        // the way on.
        std::string which = first_invalid_stored_note();
        if (which.empty())
            return fail(exit_failed, "no JSON text was produced; no array was produced");
        return fail(exit_failed, which + "; no array was produced (quillet report --discard-invalid reports the "
                                         "others and writes each such note to standard error)");
    }
    default:
        return fail(exit_output, "could not write the whole array to " + target);
    }
}
