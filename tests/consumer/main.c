/* A program built against the installed package, in C: stores two notes,
 * asks whether a report is needed, exports them and marks them reported.
 * Its list is a copy made by the platform's string lists, so it links the
 * platform's library as well as ours. */
#include <stdio.h>

#include <quillet/quillet.h>

int main(int argc, char **argv)
{
    char first[] = "{\"from\":\"consumer\"}";
    char second[] = "[1,2,3]";
    struct stringlist tail = {NULL, second};
    struct stringlist head = {&tail, first};
    struct stringlist *copy = stringlist_copy(&head);
    const char *out = argc > 1 ? argv[1] : "/var/consumer.json";
    int stored = copy != NULL && Quillet_SetNotes(copy) == 1;

    stringlist_free(&copy);
    if (!stored || Quillet_ReportNeeded() != 1)
        return 1;
    if (Quillet_GetJson(out) != 0 || Quillet_Reported() != 0 || Quillet_ReportNeeded() != 0)
        return 1;
    if (QUILLETCFG_quillet_struct != &QUILLETCFG_struct[0] || QUILLETCFG_config->reported < 2)
        return 1;
    puts("consumer: ok");
    return 0;
}
