// Helpers shared by the tests of the tool (tests/tool_*_test.cpp): running
// it, starting it in the background, a program started from a script, a
// sender that logs what it was given, and a bounded wait for a process's
// end.
#ifndef TESTS_TOOL_SUPPORT_H
#define TESTS_TOOL_SUPPORT_H

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support.h"

// The tool run with args (and input on its standard input) to its end.
inline program_result cli(const std::vector<std::string> &args, const std::string &input = "")
{
    return run_program(QUILLET_TEST_CLI, args, input);
}

// The tool started with args, its standard error to the file err (none:
// the test's).
inline pid_t start_cli(const std::vector<std::string> &args, const std::string &err = "")
{
    return start_program(QUILLET_TEST_CLI, args, {"", "", err});
}

// How a shell script starts program: under the build's emulator, if any.
inline std::string shell_words(const std::string &program)
{
    std::string words;
    for (const std::string &word : emulator_words())
        words += word + " ";
    return words + program;
}

// A sender that appends what it was given to /var/sent.log (one line a
// send), tells that it has started (/var/NAME.started), then runs script.
inline std::vector<std::string> sender(const std::string &name, const std::string &script = "")
{
    return {"sh", "-c", "{ cat \"$1\"; echo; } >>/var/sent.log; touch /var/$2.started; " + script, "sender", "{}",
            name};
}

// Waits up to a minute for pid to end: its wait status, or -1 when it is
// still running then (it is left running: only a run that hangs).
inline int wait_within_a_minute(pid_t pid)
{
    for (int i = 0; i < 6000; i++) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        usleep(10000);
    }
    return -1;
}

// Whether process pid is gone (or a zombie) within half a minute: one that
// was stopped or killed is soon, one left running is not.
inline bool ends_within_half_a_minute(pid_t pid)
{
    for (int i = 0; i < 3000; i++) {
        std::string stat = read_file(("/proc/" + std::to_string(pid) + "/stat").c_str());
        size_t after_name = stat.rfind(')');
        if (after_name == std::string::npos || stat.compare(after_name, 3, ") Z") == 0)
            return true;
        usleep(10000);
    }
    return false;
}

#endif
