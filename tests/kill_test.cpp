// Savers (the peer program) killed with SIGKILL at random moments: after every kill the
// configuration file loads and holds one whole record, and the stamp file
// holds a whole stamp or nothing. The moments come from a seed, printed
// first; QUILLET_SEED replays them (where a saver then is at each moment
// still depends on the machine's timing).
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <stdio.h>
#include <unistd.h>

#include <random>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support.h"

namespace {

// Empty when the record is one that the peer's "saveforever" writes whole.
std::string record_problem(const stored_record &record)
{
    if (record.reported != 0)
        return record.reported > 1 && record.notes.empty() ? "" : "reported with notes";
    if (record.notes.empty())
        return "no notes";
    int gen = nlohmann::json::parse(record.notes[0].value_or("null")).value("gen", -1);
    if (static_cast<int>(record.notes.size()) != gen % 5 + 1)
        return "wrong number of notes";
    for (size_t k = 0; k < record.notes.size(); k++) {
        auto note = nlohmann::json::parse(record.notes[k].value_or("null"));
        if (note.value("gen", -1) != gen || note.value("k", -1) != static_cast<int>(k))
            return "notes of different records";
    }
    return "";
}

int temporaries()
{
    int count = 0;
    DIR *dir = opendir("/var/flash");
    while (dirent *entry = readdir(dir))
        count += std::string(entry->d_name).find(".tmp") != std::string::npos;
    closedir(dir);
    return count;
}

TEST(Crashes, KilledSaversLeaveWholeFiles)
{
    // QUILLET_KILLS lowers the count where every process is slow to start
    // (the valgrind preset).
    const int kills = getenv("QUILLET_KILLS") ? atoi(getenv("QUILLET_KILLS")) : 1000;
    const unsigned int seed = test_seed();
    printf("killed savers: seed %u (QUILLET_SEED=%u replays it)\n", seed, seed);
    fflush(stdout);
    std::mt19937 random(seed);
    // Under an emulator a process takes far longer to start and to save.
    const bool emulated = std::string(QUILLET_TEST_EMULATOR).size() > 0;
    std::uniform_int_distribution<int> delay_us(0, emulated ? 20000 : 2000);
    const std::regex whole_stamp(R"(-?\d+-\d+-\d+)");
    int loaded = 0;
    int empty_stamps = 0;
    int orphans_seen = 0;
    for (int round = 0; round < kills; round++) {
        // The kill comes while the saver is at work, not while it starts.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        program_streams streams;
        streams.out_fd = ready[1];
        pid_t saver = start_program(QUILLET_TEST_PEER, {"saveforever"}, streams);
        ASSERT_GT(saver, 0);
        close(ready[1]);
        char byte;
        ASSERT_EQ(read(ready[0], &byte, 1), 1) << "round " << round << ": the saver died before saving";
        close(ready[0]);
        usleep(static_cast<useconds_t>(delay_us(random)));
        kill(saver, SIGKILL);
        wait_program(saver);

        if (file_exists(config_file)) {
            auto record = load_stored();
            ASSERT_TRUE(record) << "round " << round << ": the file does not load";
            ASSERT_EQ(record_problem(*record), "") << "round " << round;
            loaded++;
        }
        if (auto stamp = current_stamp()) {
            ASSERT_TRUE(stamp->empty() || std::regex_match(*stamp, whole_stamp)) << *stamp;
            empty_stamps += stamp->empty();
        }
        orphans_seen = std::max(orphans_seen, temporaries());
    }
    // One more save, by a process that finishes, clears what killed savers left.
    ASSERT_EQ(run_peer({"set", "1", "--"}), "set 1\n");
    EXPECT_EQ(temporaries(), 0);
    printf("killed savers: %d kills, %d files checked whole, %d empty stamps, at most %d temporaries left "
           "before the final save\n", kills, loaded, empty_stamps, orphans_seen);
}

} // namespace
