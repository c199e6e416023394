// Behaviour between real, separate processes: the test process is one, the
// peer program (peer.cpp) the others. How the cache sees another process's
// saves is in library_cache_test.cpp, once for each writer.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostplatform/host_faults.h"
#include "support.h"

namespace {

TEST(LibraryProcesses, TypicalCycle)
{
    test_list list({R"({"event":"boot"})", R"({"event":"update","ok":true})"});
    ASSERT_EQ(Quillet_SetNotes(list.head()), 1);

    EXPECT_EQ(run_peer({"needed", "json", "/var/report.json", "reported", "needed"}),
              "needed 1\njson 0\nreported 0\nneeded 0\n");
    EXPECT_EQ(nlohmann::json::parse(read_file("/var/report.json")),
              nlohmann::json::parse(R"([{"event":"boot"},{"event":"update","ok":true}])"));

    EXPECT_EQ(Quillet_ReportNeeded(), 0);
    EXPECT_EQ(host_calls(HOST_VARLOAD), 1u);  // the peer's save made this process reload
    EXPECT_GT(QUILLETCFG_config->reported, 1);
    EXPECT_EQ(QUILLETCFG_config->notes, nullptr);
}

TEST(LibraryProcesses, OwnSaveIsNotReloaded)
{
    EXPECT_EQ(run_peer({"set", "1", "--", "needed", "notreported", "needed", "loads"}),
              "set 1\nneeded 1\nnotreported 0\nneeded 0\nloads 0\n");
}

TEST(LibraryProcesses, LaterSaveWins)
{
    ASSERT_EQ(Quillet_ReportNeeded(), 0);
    test_list mine({"mine"});
    ASSERT_EQ(Quillet_SetNotes(mine.head()), 1);
    run_peer({"set", "theirs", "--"});
    run_peer({"set", "latest", "--"});
    EXPECT_EQ(expect_stored().notes, texts{"latest"});
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(texts_of(QUILLETCFG_config->notes), texts{"latest"});
}

TEST(LibraryProcesses, MarkingReportedAfterAnotherStoredNotesDiscardsThem)
{
    // A known limit: the reporter reloads, sees the new notes, and marks them
    // reported although it never exported them.
    test_list first({"first"});
    ASSERT_EQ(Quillet_SetNotes(first.head()), 1);
    run_peer({"set", "second", "--"});
    ASSERT_EQ(Quillet_Reported(), 0);
    EXPECT_TRUE(expect_stored().notes.empty());
}

// Another process's save fails: the old file kept, or its new file in place
// and only the final step failed. Either way it stamps, so this process
// reloads at its next call and sees whatever the file holds.
struct peer_failed_save_case {
    const char *what;
    const char *where;
    texts notes_after;
};

class LibraryPeerFailedSave : public testing::TestWithParam<peer_failed_save_case> {};

TEST_P(LibraryPeerFailedSave, ThisProcessReloadsWhatTheFileHolds)
{
    save_stored(0, {"\"old\""});
    write_file(stamp_file, "1-1-1");
    ASSERT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(run_peer({"failsave", GetParam().where, "set", "\"new\"", "--"}), "set 0\n");
    EXPECT_NE(current_stamp(), "1-1-1");
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(host_calls(HOST_VARLOAD), 2u);  // the peer's stamp made this process reload
    EXPECT_EQ(texts_of(QUILLETCFG_config->notes), GetParam().notes_after);
}

INSTANTIATE_TEST_SUITE_P(Cases, LibraryPeerFailedSave, testing::Values(
    peer_failed_save_case{"old_file_kept", "kept", {"\"old\""}},
    peer_failed_save_case{"new_file_in_place", "inplace", {"\"new\""}}),
    case_name());

} // namespace
