// One of the soak test's processes (soak_test.cpp): random operations on the
// shared files, checking every exported array and that the file loads.
//
//   quillet_soak_worker ID SEED OPERATIONS SECONDS DIR
//
// Afterwards it writes DIR/done-ID and waits. Worker 0 saves once more when
// DIR/save appears, then writes DIR/saved; every worker checks, when
// DIR/check appears, that its next call agrees with the file. It prints
// "ID operations reloads violations agrees".
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "hostplatform/host_faults.h"
#include "support.h"

namespace {

using nlohmann::json;

// Notes of one Quillet_SetNotes call: n notes tagged with the worker and a
// sequence number, so an export shows whether it mixes calls.
texts tagged_notes(int worker, int sequence, int n)
{
    texts notes;
    for (int k = 0; k < n; k++)
        notes.push_back(json{{"w", worker}, {"seq", sequence}, {"k", k}, {"of", n}}.dump());
    return notes;
}

// True when text is one valid array holding exactly the notes of one call.
bool one_call(const std::string &text)
{
    if (!json::accept(text))
        return false;
    json array = json::parse(text);
    if (!array.is_array())
        return false;
    if (array.empty())
        return true;
    const json &first = array[0];
    if (!first.is_object() || array.size() != first.value("of", 0u))
        return false;
    for (size_t k = 0; k < array.size(); k++) {
        if (array[k] != json{{"w", first["w"]}, {"seq", first["seq"]}, {"k", k}, {"of", array.size()}})
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: quillet_soak_worker ID SEED OPERATIONS SECONDS DIR\n");
        return 2;
    }
    int id = atoi(argv[1]);
    std::mt19937 random(static_cast<unsigned int>(strtoul(argv[2], nullptr, 10)));
    long operations = atol(argv[3]);
    time_t deadline = time(nullptr) + atol(argv[4]);
    std::string dir = argv[5];
    std::string out = dir + "/out-" + std::to_string(id) + ".json";

    long done = 0;
    long violations = 0;
    std::uniform_int_distribution<int> choice(0, 99);
    for (; done < operations && time(nullptr) < deadline; done++) {
        int pick = choice(random);
        if (pick < 30) {
            Quillet_ReportNeeded();
        } else if (pick < 50) {
            test_list list(tagged_notes(id, static_cast<int>(done), pick % 4 + 1));
            violations += Quillet_SetNotes(list.head()) != 1;
        } else if (pick < 70) {
            int result = Quillet_GetJson(out.c_str());
            violations += result == 0 ? !one_call(read_file(out.c_str())) : result != -2;
        } else if (pick < 80) {
            Quillet_Reported();
        } else if (pick < 90) {
            Quillet_NotReported();
        } else {
            violations += file_exists(config_file) && !load_stored();
        }
    }

    write_file((dir + "/done-" + std::to_string(id)).c_str(), "");
    if (id == 0) {
        wait_for(dir + "/save");
        test_list list(tagged_notes(id, -1, 3));
        violations += Quillet_SetNotes(list.head()) != 1;
        write_file((dir + "/saved").c_str(), "");
    }
    wait_for(dir + "/check");
    // One more call, then this process's view must be the file's record.
    bool agrees = Quillet_ReportNeeded() == 1 && Quillet_GetJson(out.c_str()) == 0;
    auto stored = load_stored();
    if (agrees && stored) {
        texts exported;
        for (const json &note : json::parse(read_file(out.c_str())))
            exported.push_back(note.dump());
        agrees = stored->reported == 0 && exported == stored->notes;
    }
    printf("%d %ld %lu %ld %d\n", id, done, host_calls(HOST_VARLOAD), violations, agrees ? 1 : 0);
    return 0;
}
