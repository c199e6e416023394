// Eight processes at once, thousands of random operations each, on the same
// files (soak_worker.cpp). Bounded: each worker stops after its operations
// or 30 seconds.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "support.h"

extern char **environ;

namespace {

const char soak_dir[] = "/var/soak";

void wait_for(const std::string &path)
{
    while (!file_exists(path.c_str()))
        usleep(1000);
}

TEST(Soak, EightProcessesAtOnce)
{
    const int workers = 8;
    const int operations = 4000;
    ASSERT_EQ(mkdir(soak_dir, 0755), 0);

    std::vector<std::string> emulator;
    std::istringstream words(QUILLET_TEST_EMULATOR);
    for (std::string word; words >> word;)
        emulator.push_back(word);
    std::vector<pid_t> pids;
    for (int id = 0; id < workers; id++) {
        std::vector<std::string> command = emulator;
        for (std::string arg : {std::string(QUILLET_TEST_SOAK_WORKER), std::to_string(id),
                                std::to_string(1000 + id), std::to_string(operations), std::string("30"),
                                std::string(soak_dir)})
            command.push_back(arg);
        std::vector<char *> argv;
        for (auto &word : command)
            argv.push_back(&word[0]);
        argv.push_back(nullptr);
        std::string out_path = std::string(soak_dir) + "/report-" + std::to_string(id);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid;
        ASSERT_EQ(posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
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
        int status;
        ASSERT_EQ(waitpid(pids[id], &status, 0), pids[id]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker " << id << " crashed";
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
    EXPECT_TRUE(load_stored());
    printf("soak: %d processes, %ld operations, %lu loads and reloads, %ld violations, %d of %d agree with "
           "the file at the end\n", workers, total_operations, total_reloads, total_violations, agreeing, workers);
}

} // namespace
