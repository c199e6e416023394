// The report cycle under every order of its processes' calls on /var, up to
// a bound of preemptions (explorer.h): no note stored with success may be
// lost unsent, whatever the order.
//
//   QUILLET_EXPLORE_PREEMPTIONS=3   the bound (2 unless set)
//   QUILLET_SCHEDULE='R*14 S*3 R'   runs that one schedule of the scenario
//                                   selected with --gtest_filter, and prints
//                                   every step
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <regex>

#include "explorer.h"
#include "support.h"

namespace {

const std::string cli = QUILLET_TEST_CLI;

explore_process reporter(const std::string &name)
{
    return {name, {cli, "report", "--", "cp", "{}", "/var/scratch/sent/" + name}, "", false, ""};
}

// Each starts from a stored record with the one pending note "a".
const explore_scenario scenarios[] = {
    {"report_and_set", {reporter("R"), {"S", {cli, "set", "\"b\""}, "\"b\"", true, ""}}},
    {"report_and_add", {reporter("R"), {"A", {cli, "add", "\"c\""}, "\"c\"", false, ""}}},
    {"report_and_caller",
     {reporter("R"),
      {"C",
       {QUILLET_EXPLORE_CALLER, "needed", "set", "\"d\"", "alone", "view", "/var/scratch/view-C.json"},
       "\"d\"",
       true,
       "/var/scratch/view-C.json"}}},
    {"two_reports", {reporter("R"), reporter("Q")}},
};

int bound()
{
    const char *text = getenv("QUILLET_EXPLORE_PREEMPTIONS");
    return text != nullptr ? atoi(text) : 2;
}

void print(FILE *out, const std::string &scenario, const schedule_result &r)
{
    std::string what = r.failure;
    for (const std::string &note : r.lost)
        what += (what.empty() ? "" : "; ") + std::string("loses ") + note;
    if (r.view_differs)
        what += (what.empty() ? "" : "; ") + std::string("a last view is not the file's");
    fprintf(out, "  %s (%s): QUILLET_SCHEDULE='%s' --gtest_filter=Schedules/Explore.SchedulesLoseNoStoredNote/%s\n",
           what.c_str(), r.exits.c_str(), r.schedule.c_str(), scenario.c_str());
}

class Explore : public testing::TestWithParam<explore_scenario> {};

TEST_P(Explore, SchedulesLoseNoStoredNote)
{
    const explore_scenario &scenario = GetParam();
    explore_options options{QUILLET_EXPLORE_SHIM, "", false};
    if (const char *schedule = getenv("QUILLET_SCHEDULE")) {
        options.print_steps = true;
        schedule_result r = run_schedule(scenario, schedule, options);
        print(stdout, scenario.name, r);
        EXPECT_EQ(r.failure, "");
        EXPECT_TRUE(r.lost.empty());
        return;
    }
    explore_summary s = explore(scenario, bound(), options);
    printf("explorer: %s: %d schedules at %d preemptions, %d lose a note, %d end with a view that is not "
           "the file's, %d hang or fail, %.1f s\n",
           scenario.name.c_str(), s.schedules, bound(), s.losing, s.views_differ, s.failed, s.seconds);
    // The first few here, all of them in a file beside the test.
    for (size_t i = 0; i < s.bad.size() && i < 5; i++)
        print(stdout, scenario.name, s.bad[i]);
    if (!s.bad.empty()) {
        std::string path = "explorer-" + scenario.name + ".txt";
        if (FILE *all = fopen(path.c_str(), "w")) {
            for (const schedule_result &r : s.bad)
                print(all, scenario.name, r);
            fclose(all);
            printf("  all %zu of them: %s\n", s.bad.size(), path.c_str());
        }
    }
    EXPECT_EQ(s.failed, 0) << "a schedule hung or the harness failed (a fault, never a flake)";
    EXPECT_EQ(s.losing, 0) << "schedules lose a note stored with success";
}

// The lines of a strace -y log that are system calls on /var (not on the
// scenario's own /var/scratch).
int calls_on_var(const std::string &path, std::string &lines)
{
    static const std::regex on_var(R"re(("/var["/]|</var[>/]))re");
    static const std::regex scratch(R"re(/var/scratch)re");
    std::ifstream in(path);
    int count = 0;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_search(line, on_var) && !std::regex_search(line, scratch) && line.rfind("execve(", 0) != 0) {
            count++;
            lines += "    " + line.substr(0, 120) + "\n";
        }
    }
    return count;
}

// The shim lets through every system call the processes make on /var: as
// many as strace sees them make, in the default schedule.
TEST_P(Explore, ShimSeesEveryCallOnVar)
{
    if (system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed";
    const explore_scenario &scenario = GetParam();
    char dir[] = "/tmp/quillet-explore-trace-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    explore_options options{QUILLET_EXPLORE_SHIM, std::string(dir) + "/trace", false};
    schedule_result r = run_schedule(scenario, "", options);
    ASSERT_EQ(r.failure, "");
    int traced = 0;
    std::string lines;
    DIR *entries = opendir(dir);
    ASSERT_NE(entries, nullptr);
    while (const dirent *entry = readdir(entries)) {
        if (entry->d_name[0] != '.') {
            traced += calls_on_var(std::string(dir) + "/" + entry->d_name, lines);
            unlink((std::string(dir) + "/" + entry->d_name).c_str());
        }
    }
    closedir(entries);
    rmdir(dir);
    printf("explorer: %s: %d system calls on /var, the shim let %d through\n", scenario.name.c_str(), traced,
           r.var_calls);
    EXPECT_EQ(traced, r.var_calls) << "the calls on /var that strace saw:\n" << lines;
}

INSTANTIATE_TEST_SUITE_P(Schedules, Explore, testing::ValuesIn(scenarios),
                         [](const testing::TestParamInfo<explore_scenario> &param) { return param.param.name; });

} // namespace

// A scenario's name in gtest's messages.
void PrintTo(const explore_scenario &scenario, std::ostream *out)
{
    *out << scenario.name;
}
