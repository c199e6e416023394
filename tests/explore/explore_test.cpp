// The report cycle under every order of its processes' calls on /var
// (explorer.h), checked at the end of each as a user would see it (the
// broken promises schedule_result lists). The scenarios of two processes
// are explored whole (every order of the calls that depend on each other);
// the one of three, up to 2 preemptions, and only when
// QUILLET_EXPLORE_LONG=1 (scripts/test.sh explore).
//
//   QUILLET_EXPLORE_PREEMPTIONS=3   the bound of the three processes (2 unless set)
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
const std::string caller = QUILLET_EXPLORE_CALLER;

explore_process reporter(const std::string &name)
{
    return {name, {cli, "report", "--", "cp", "{}", "/var/scratch/sent/" + name}, "", false, "", true};
}

explore_process setter(const std::string &note)
{
    return {"S", {cli, "set", note}, note, true, "", false};
}

// A long-lived caller of the library, named C: its operations
// (explore_caller.cpp), then it waits until it is alone and writes its view.
explore_process library_caller(std::vector<std::string> operations, const std::string &stores)
{
    std::vector<std::string> argv{caller};
    argv.insert(argv.end(), operations.begin(), operations.end());
    for (const char *word : {"alone", "view", "/var/scratch/view-C.json"})
        argv.push_back(word);
    return {"C", argv, stores, !stores.empty(), "/var/scratch/view-C.json", false};
}

struct explore_case {
    explore_scenario scenario;
    bool whole;            // every order; else up to a bound of preemptions
    bool long_search;      // only with QUILLET_EXPLORE_LONG=1
    int preemptions = 0;   // that bound (0: QUILLET_EXPLORE_PREEMPTIONS, 2 unless set)
};

// Each starts from a stored record with the one pending note "a".
const explore_case cases[] = {
    {{"report_and_set", {reporter("R"), setter("\"b\"")}, ""}, true, false},
    {{"report_and_add", {reporter("R"), {"A", {cli, "add", "\"c\""}, "\"c\"", false, "", false}}, ""}, true, false},
    {{"report_and_caller", {reporter("R"), library_caller({"needed", "set", "\"d\""}, "\"d\"")}, ""}, true, false},
    {{"reader_and_set", {library_caller({"needed"}, ""), setter("\"b\"")}, ""}, true, false},
    {{"caller_and_set", {library_caller({"set", "\"d\""}, "\"d\""), setter("\"b\"")}, ""}, true, false},
    {{"two_reports", {reporter("R"), reporter("Q")}, ""}, true, false},
    // The export to a file of the caller's choice on /var: the check that it
    // is none of the tool's own files (lstat, readlink, realpath: the C
    // library's readlink calls inside) and the export's stream (fopen,
    // fwrite, fclose) are steps too.
    {{"report_to_a_file_on_var_and_set",
      {{"R",
        {cli, "report", "--json-file", "/var/notes.json", "--", "cp", "{}", "/var/scratch/sent/R"},
        "",
        false,
        "",
        true},
       setter("\"b\"")},
      ""},
     true,
     false},
    // A set of the very note being sent: the file looks as it was exported,
    // but the count of saves tells the new note from the one sent.
    {{"report_and_set_of_the_same_note", {reporter("R"), setter("\"a\"")}, ""}, true, false},
    {{"report_add_and_set",
      {reporter("R"), {"A", {cli, "add", "\"c\""}, "\"c\"", false, "", false}, setter("\"b\"")}, ""},
     false,
     true},
    // The waits for a pending report against a set, from a device with
    // nothing stored: inotify's reads, the polls and the clocks under the
    // controller (an hour passes only when nothing else can go).
    {{"report_wait_and_set",
      {{"W", {cli, "report", "--wait", "10", "--", "cp", "{}", "/var/scratch/sent/W"}, "", false, "", true, true},
       setter("\"b\"")},
      "",
      true},
     false,
     false,
     2},
    {{"watch_and_set",
      {{"W", {cli, "watch", "--until", "pending", "--timeout", "10"}, "", false, "", false, true}, setter("\"b\"")},
      "",
      true},
     false,
     false,
     2},
};

int bound()
{
    const char *text = getenv("QUILLET_EXPLORE_PREEMPTIONS");
    return text != nullptr ? atoi(text) : 2;
}

void print(FILE *out, const std::string &scenario, const schedule_result &r)
{
    std::string what = r.failure;
    for (const std::string &fault : r.faults)
        what += (what.empty() ? "" : "; ") + fault;
    if (r.window_views > 0)
        what += (what.empty() ? "" : "; ") + std::string("a last view unlike the file, in the stated window");
    fprintf(out, "  %s (%s): QUILLET_SCHEDULE='%s' --gtest_filter=Schedules/Explore.EveryOrderKeepsThePromise/%s\n",
            what.c_str(), r.exits.c_str(), r.schedule.c_str(), scenario.c_str());
}

class Explore : public testing::TestWithParam<explore_case> {};

TEST_P(Explore, EveryOrderKeepsThePromise)
{
    const explore_case &c = GetParam();
    const explore_scenario &scenario = c.scenario;
    explore_options options{QUILLET_EXPLORE_SHIM, "", false};
    if (const char *schedule = getenv("QUILLET_SCHEDULE")) {
        options.print_steps = true;
        schedule_result r = run_schedule(scenario, schedule, options);
        print(stdout, scenario.name, r);
        EXPECT_EQ(r.failure, "");
        EXPECT_TRUE(r.faults.empty());
        return;
    }
    const char *long_text = getenv("QUILLET_EXPLORE_LONG");
    if (c.long_search && (long_text == nullptr || strcmp(long_text, "1") != 0))
        GTEST_SKIP() << "a long search: QUILLET_EXPLORE_LONG=1 (scripts/test.sh explore) runs it";
    int preemptions = c.preemptions > 0 ? c.preemptions : bound();
    explore_summary s = c.whole ? explore_all(scenario, options) : explore(scenario, preemptions, options);
    std::string how = c.whole ? "every order" : "up to " + std::to_string(preemptions) + " preemptions";
    printf("explorer: %s: %d schedules (%s; %d more stopped early by the sleep sets), %d break a promise, "
           "%d views unlike the file in the stated window, %d hang or fail, longest %d steps, %.1f s\n",
           scenario.name.c_str(), s.schedules, how.c_str(), s.redundant, s.faulty, s.window_views, s.failed,
           s.longest, s.seconds);
    // The first few here, all of them in a file beside the test.
    for (size_t i = 0; i < s.bad.size() && i < 5; i++)
        print(stdout, scenario.name, s.bad[i]);
    for (const schedule_result &r : s.windows)
        print(stdout, scenario.name, r);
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
    if (!scenario.known_fault.empty()) {
        printf("explorer: %s: a known fault: %s\n", scenario.name.c_str(), scenario.known_fault.c_str());
        EXPECT_GT(s.faulty, 0) << "the known fault no longer shows (" << scenario.known_fault
                               << "): remove its mark, so that the scenario fails on any broken promise";
        return;
    }
    EXPECT_EQ(s.faulty, 0) << "schedules break the report's promise";
}

// The reduction leaves out only orders that end as one it ran: every
// outcome (exits, file, logs, views) that the search up to 3 preemptions
// finds, the whole search finds too. For the small scenarios.
TEST(ExploreReduction, FindsEveryOutcomeThatTheBoundedSearchFinds)
{
    explore_options options{QUILLET_EXPLORE_SHIM, "", false};
    for (const explore_case &c : cases) {
        if (c.scenario.name != "caller_and_set" && c.scenario.name != "reader_and_set")
            continue;
        explore_summary whole = explore_all(c.scenario, options);
        explore_summary bounded = explore(c.scenario, 3, options);
        ASSERT_EQ(whole.failed + bounded.failed, 0);
        printf("explorer: %s: %zu outcomes in %d schedules of every order, %zu in %d up to 3 preemptions\n",
               c.scenario.name.c_str(), whole.outcomes.size(), whole.schedules, bounded.outcomes.size(),
               bounded.schedules);
        for (const std::string &outcome : bounded.outcomes)
            EXPECT_TRUE(whole.outcomes.count(outcome)) << c.scenario.name << ": the reduction misses " << outcome;
    }
}

// The lines of a strace -y log that are system calls on /var: with a path
// on /var that is not in the scenario's own /var/scratch (a copy from a
// file on /var to the sender's log counts).
int calls_on_var(const std::string &path, std::string &lines)
{
    static const std::regex on_var(R"re(("/var["/]|</var[>/]))re");
    std::ifstream in(path);
    int count = 0;
    for (std::string line; std::getline(in, line);) {
        bool counts = false;
        for (auto at = std::sregex_iterator(line.begin(), line.end(), on_var); at != std::sregex_iterator(); ++at)
            counts = counts || line.compare(static_cast<size_t>(at->position()) + 1, 12, "/var/scratch") != 0;
        if (counts && line.rfind("execve(", 0) != 0) {
            count++;
            lines += "    " + line.substr(0, 120) + "\n";
        }
    }
    return count;
}

// The shim lets through every system call the processes make on /var: as
// many as strace sees them make, in the default schedule and in those that
// let the second process go at once, or after 1, 2, 3 and 5 choices of the
// first, where the scenario has as many (the paths that differ: a lock
// held, a changed file, a retry).
TEST_P(Explore, ShimSeesEveryCallOnVar)
{
    if (system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed";
    const explore_scenario &scenario = GetParam().scenario;
    const std::string first = scenario.processes[0].name, second = scenario.processes[1].name;
    std::string seen, let;
    int schedules = 0;
    for (const std::string &schedule :
         {std::string(), second, first + " " + second, first + "*2 " + second, first + "*3 " + second,
          first + "*5 " + second}) {
        char dir[] = "/tmp/quillet-explore-trace-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        explore_options options{QUILLET_EXPLORE_SHIM, std::string(dir) + "/trace", false};
        schedule_result r = run_schedule(scenario, schedule, options);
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
        if (r.failure.rfind("the schedule does not fit", 0) == 0)
            continue;  // fewer choices than that
        ASSERT_EQ(r.failure, "") << "QUILLET_SCHEDULE='" << schedule << "'";
        seen += (seen.empty() ? "" : ", ") + std::to_string(traced);
        let += (let.empty() ? "" : ", ") + std::to_string(r.var_calls);
        schedules++;
        EXPECT_EQ(traced, r.var_calls) << "QUILLET_SCHEDULE='" << schedule << "': the calls on /var that strace saw:\n"
                                       << lines;
    }
    printf("explorer: %s: %s system calls on /var in %d schedules, the shim let %s through\n", scenario.name.c_str(),
           seen.c_str(), schedules, let.c_str());
}

// A scenario's name in gtest's messages.
void PrintTo(const explore_case &c, std::ostream *out)
{
    *out << c.scenario.name;
}

INSTANTIATE_TEST_SUITE_P(Schedules, Explore, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<explore_case> &param) { return param.param.scenario.name; });

} // namespace
