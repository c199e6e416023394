// A second process for the tests: runs library operations given on its
// command line, in order, in one process, and prints one line each.
//
//   set TEXT... --   Quillet_SetNotes with these notes ("null": a null text)
//   needed           Quillet_ReportNeeded
//   reported         Quillet_Reported
//   notreported      Quillet_NotReported
//   json PATH        Quillet_GetJson
//   loads            how often this process has loaded the configuration
//   mark             a system call that tracing tests look for: access("/var/.mark")
//   saveforever      saves records without end (see kill_test.cpp); prints
//                    "ready" once the first is saved
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
        } else if (op == "needed") {
            printf("needed %d\n", Quillet_ReportNeeded());
        } else if (op == "reported") {
            printf("reported %d\n", Quillet_Reported());
        } else if (op == "notreported") {
            printf("notreported %d\n", Quillet_NotReported());
        } else if (op == "json" && i + 1 < argc) {
            printf("json %d\n", Quillet_GetJson(argv[++i]));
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
