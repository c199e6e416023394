// A long-lived caller of the library for the schedule explorer: runs the
// operations of its command line in one process, so that its cached record
// lives across them, and prints a line for each.
//
//   needed       Quillet_ReportNeeded
//   set NOTE     Quillet_SetNotes with this one note
//   alone        waits until every other process of the scenario has ended
//                (the shim's quillet_explore_alone; nothing without the shim)
//   view PATH    the library's answer now: Quillet_ReportNeeded, and the
//                notes as Quillet_GetJson writes them to PATH
//
// It exits 0 when every operation succeeded (a set stored its note).
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "quillet/quillet.h"

int main(int argc, char **argv)
{
    int failed = 0;
    for (int i = 1; i < argc; i++) {
        std::string op = argv[i];
        if (op == "needed") {
            printf("needed %d\n", Quillet_ReportNeeded());
        } else if (op == "set" && i + 1 < argc) {
            stringlist node = {nullptr, argv[++i]};
            int stored = Quillet_SetNotes(&node);
            printf("set %d\n", stored);
            failed |= stored != 1;
        } else if (op == "alone") {
            auto alone = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "quillet_explore_alone"));
            if (alone != nullptr)
                alone();
        } else if (op == "view" && i + 1 < argc) {
            printf("needed %d\n", Quillet_ReportNeeded());
            int exported = Quillet_GetJson(argv[++i]);
            printf("json %d\n", exported);
            failed |= exported != 0;
        } else {
            fprintf(stderr, "explore_caller: unknown operation %s\n", op.c_str());
            return 2;
        }
        fflush(stdout);
    }
    return failed;
}
