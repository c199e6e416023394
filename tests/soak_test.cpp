// Eight processes at once, thousands of random operations each, on the same
// files (soak_worker.cpp). Bounded: each worker stops after its operations
// or 30 seconds. Worker n draws its operations from the seed plus n; the
// seed is printed first, and QUILLET_SEED replays each worker's operations
// (how they interleave still depends on the machine's timing).
#include <stdio.h>
#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include "support.h"

namespace {

const char soak_dir[] = "/var/soak";

TEST(Soak, EightProcessesAtOnce)
{
    const int workers = 8;
    const int operations = 4000;
    ASSERT_EQ(mkdir(soak_dir, 0755), 0);
    const unsigned int seed = test_seed();
    printf("soak: seed %u (QUILLET_SEED=%u replays it)\n", seed, seed);
    fflush(stdout);

    std::vector<pid_t> pids;
    for (int id = 0; id < workers; id++) {
        program_streams streams;
        streams.out = std::string(soak_dir) + "/report-" + std::to_string(id);
        pid_t pid = start_program(QUILLET_TEST_SOAK_WORKER, {std::to_string(id), std::to_string(seed + static_cast<unsigned int>(id)),
                                  std::to_string(operations), "30", soak_dir}, streams);
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
    }

    for (int id = 0; id < workers; id++)
        wait_for(std::string(soak_dir) + "/done-" + std::to_string(id));
    write_file("/var/soak/save", "");
    wait_for("/var/soak/saved");
    write_file("/var/soak/check", "");

    long total_operations = 0;
    unsigned long total_reloads = 0;
    long total_violations = 0;
    int agreeing = 0;
    for (int id = 0; id < workers; id++) {
        EXPECT_EQ(wait_program(pids[id]), 0) << "worker " << id << " failed";
        std::istringstream report(read_file((std::string(soak_dir) + "/report-" + std::to_string(id)).c_str()));
        int reported_id = -1;
        long done = 0, violations = 0;
        unsigned long reloads = 0;
        int agrees = 0;
        report >> reported_id >> done >> reloads >> violations >> agrees;
        EXPECT_EQ(reported_id, id);
        EXPECT_EQ(violations, 0) << "worker " << id;
        EXPECT_EQ(agrees, 1) << "worker " << id << " disagrees with the file at the end";
        total_operations += done;
        total_reloads += reloads;
        total_violations += violations;
        agreeing += agrees;
    }
    expect_stored();
    printf("soak: %d processes, %ld operations, %lu loads and reloads, %ld violations, %d of %d agree with "
           "the file at the end\n", workers, total_operations, total_reloads, total_violations, agreeing, workers);
}

} // namespace
