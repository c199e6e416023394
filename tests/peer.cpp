// A second process for the tests: runs library operations given on its
// command line, in order, in one process, and prints one line each.
//
//   set TEXT... --   Quillet_SetNotes with these notes ("null": a null text)
//   setlarge BYTES   Quillet_SetNotes with one note of BYTES bytes, a JSON
//                    string (too large for a command line)
//   needed           Quillet_ReportNeeded
//   reported         Quillet_Reported
//   notreported      Quillet_NotReported
//   json PATH        Quillet_GetJson
//   loads            how often this process has loaded the configuration
//   mark             a system call that tracing tests look for: access("/var/.mark")
//   saveforever      saves records without end (see kill_test.cpp); prints
//                    "ready" once the first is saved
//   failsave WHERE   the next save fails ("kept": the store kept the old
//                    file; "inplace": its new file is in place nonetheless)
//   hold POINT       stops this process (SIGSTOP) at the store's first
//                    system call at POINT from now on ("write": the new
//                    temporary is written; "dirsync": it was renamed into
//                    place), until a SIGCONT
//   owngroup         leaves its process group for one of its own, writes its
//                    pid to /var/escaped.pid, and waits for ever; a SIGTERM
//                    only creates /var/escaped.term (a sender's child that
//                    its group's signals do not reach)
//   joingroup CMD... joins its parent's process group, ignores SIGTERM, and
//                    runs CMD (a sender that joins its report's group)
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "failed_save.h"
#include "hostplatform/host_faults.h"
#include "support.h"

// Record number i holds i % 5 + 1 notes tagged with i, or, for every third
// i, is marked reported.
[[noreturn]] void save_forever()
{
    const std::string pad(200, 'p');
    for (int i = 1;; i++) {
        if (i == 2) {
            puts("ready");
            fflush(stdout);
        }
        if (i % 3 == 0) {
            Quillet_Reported();
            continue;
        }
        texts notes;
        for (int k = 0; k < i % 5 + 1; k++)
            notes.push_back(nlohmann::json{{"gen", i}, {"k", k}, {"pad", pad}}.dump());
        test_list list(notes);
        Quillet_SetNotes(list.head());
    }
}

void note_term(int)
{
    int fd = open("/var/escaped.term", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
}

[[noreturn]] void own_group()
{
    setpgid(0, 0);
    signal(SIGTERM, note_term);
    FILE *pid = fopen("/var/escaped.pid", "w");
    if (pid != nullptr) {
        fprintf(pid, "%d\n", static_cast<int>(getpid()));
        fclose(pid);
    }
    for (;;)
        pause();
}

host_fault_point hold_point;
bool holding;

void stop_at_hold_point(host_fault_point point)
{
    if (holding && point == hold_point) {
        holding = false;
        raise(SIGSTOP);
    }
}

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        std::string op = argv[i];
        if (op == "set") {
            texts notes;
            while (++i < argc && strcmp(argv[i], "--") != 0)
                notes.push_back(strcmp(argv[i], "null") == 0 ? std::nullopt : std::optional<std::string>(argv[i]));
            test_list list(notes);
            printf("set %d\n", Quillet_SetNotes(list.head()));
        } else if (op == "setlarge" && i + 1 < argc) {
            size_t bytes = std::stoul(argv[++i]);
            test_list list({"\"" + std::string(bytes > 2 ? bytes - 2 : 0, 'x') + "\""});
            printf("setlarge %d\n", Quillet_SetNotes(list.head()));
        } else if (op == "needed") {
            printf("needed %d\n", Quillet_ReportNeeded());
        } else if (op == "reported") {
            printf("reported %d\n", Quillet_Reported());
        } else if (op == "notreported") {
            printf("notreported %d\n", Quillet_NotReported());
        } else if (op == "json" && i + 1 < argc) {
            printf("json %d\n", Quillet_GetJson(argv[++i]));
        } else if (op == "failsave" && i + 1 < argc) {
            failed_save::next(strcmp(argv[++i], "inplace") == 0);
        } else if (op == "hold" && i + 1 < argc) {
            std::string where = argv[++i];
            hold_point = where == "write" ? HOST_SYS_WRITE : HOST_SYS_DIR_SYNC;
            holding = true;
            host_fault_observe(stop_at_hold_point);
        } else if (op == "owngroup") {
            own_group();
        } else if (op == "joingroup" && i + 1 < argc) {
            if (setpgid(0, getpgid(getppid())) != 0)
                return 3;
            signal(SIGTERM, SIG_IGN);
            execvp(argv[i + 1], argv + i + 1);
            return 127;
        } else if (op == "saveforever") {
            save_forever();
        } else if (op == "mark") {
            access("/var/.mark", F_OK);
        } else if (op == "loads") {
            printf("loads %lu\n", host_calls(HOST_VARLOAD));
        } else {
            fprintf(stderr, "peer: unknown operation %s\n", op.c_str());
            return 2;
        }
    }
    return 0;
}
