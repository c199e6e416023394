// The report-state operations and their results.
#include <gtest/gtest.h>

#include "hostplatform/host_faults.h"
#include "support.h"

namespace {

// Drives the calls that store notes, mark them and ask whether a report is pending, and checks
// both the cached record in QUILLETCFG_config and what was stored. A report is pending while
// reported is 0 and the list has a node; marking makes reported nonzero and empties the list.
// SetNotes gives 1 for success and 0 for failure, whereas the two marking calls give 0 and -1.
// Call counters show when the file was loaded or saved, and injected faults show which state a
// failure leaves.
TEST(LibraryReport, NullListStoresAndWritesNothing)
{
    EXPECT_EQ(Quillet_SetNotes(nullptr), 0);
    EXPECT_FALSE(file_exists(config_file));
    EXPECT_FALSE(file_exists(stamp_file));
}

TEST(LibraryReport, SetNotesMakesAReportPending)
{
    test_list list({"{\"a\":1}", "[2]"});
    ASSERT_EQ(Quillet_SetNotes(list.head()), 1);
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    auto stored = load_stored();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->reported, 0);
    EXPECT_EQ(stored->notes, (texts{"{\"a\":1}", "[2]"}));
    EXPECT_NE(QUILLETCFG_config->notes, list.head());  // a deep copy
    EXPECT_NE(QUILLETCFG_config->notes->text, list.head()->text);
}

TEST(LibraryReport, ReportedStoresTheTimeAndDropsTheNotes)
{
    test_list list({"1"});
    ASSERT_EQ(Quillet_SetNotes(list.head()), 1);
    // The clock is read on both sides of the call, so the stored time is checked as a range; all
    // three may fall in the same second.
    long long before = time(nullptr);
    ASSERT_EQ(Quillet_Reported(), 0);
    long long after = time(nullptr);
    EXPECT_EQ(Quillet_ReportNeeded(), 0);
    auto stored = load_stored();
    ASSERT_TRUE(stored);
    EXPECT_GE(stored->reported, before);
    EXPECT_LE(stored->reported, after);
    EXPECT_TRUE(stored->notes.empty());
}

TEST(LibraryReport, NotReportedStoresOne)
{
    test_list list({"1"});
    ASSERT_EQ(Quillet_SetNotes(list.head()), 1);
    ASSERT_EQ(Quillet_NotReported(), 0);
    EXPECT_EQ(Quillet_ReportNeeded(), 0);
    EXPECT_EQ(expect_stored().reported, 1);
    EXPECT_TRUE(expect_stored().notes.empty());
}

// Marking needs a stored record and fails when there is none, without creating a file. SetNotes
// replaces the whole record, so it works from nothing.
TEST(LibraryReport, WithoutConfigurationOnlySetNotesSucceeds)
{
    EXPECT_EQ(Quillet_ReportNeeded(), 0);
    EXPECT_EQ(Quillet_Reported(), -1);
    EXPECT_EQ(Quillet_NotReported(), -1);
    EXPECT_FALSE(file_exists(config_file));
    test_list list({"1"});
    EXPECT_EQ(Quillet_SetNotes(list.head()), 1);
    expect_stored();
}

TEST(LibraryReport, SecondSetNotesReplacesTheFirst)
{
    test_list first({"1", "2", "3"});
    test_list second({"4"});
    ASSERT_EQ(Quillet_SetNotes(first.head()), 1);
    ASSERT_EQ(Quillet_SetNotes(second.head()), 1);
    EXPECT_EQ(expect_stored().notes, texts{"4"});
    EXPECT_EQ(texts_of(QUILLETCFG_config->notes), texts{"4"});
    EXPECT_EQ(host_records_outstanding(), 1);
}

TEST(LibraryReport, SetNotesReplacesWithoutLoading)
{
    save_stored(1766420000, {"old"});
    test_list list({"new"});
    ASSERT_EQ(Quillet_SetNotes(list.head()), 1);
    EXPECT_EQ(host_calls(HOST_VARLOAD), 0u);
    // Had 1766420000 been kept, the new notes would not count as pending.
    EXPECT_EQ(expect_stored().reported, 0);
    EXPECT_EQ(expect_stored().notes, texts{"new"});
}

TEST(LibraryReport, FailedAllocationAfterALoadLeavesTheLibraryUnloaded)
{
    save_stored(0, {"old"});
    ASSERT_EQ(Quillet_ReportNeeded(), 1);
    const std::string before = read_file(config_file);
    host_fault_set(HOST_ALLOCSTRUCT, 0, 1, 0);
    test_list list({"new"});
    EXPECT_EQ(Quillet_SetNotes(list.head()), 0);
    // The cached record is already gone when the allocation fails, so the next call must go back
    // to the file: one load before, one after, 2 in all.
    EXPECT_EQ(QUILLETCFG_config, nullptr);
    EXPECT_EQ(read_file(config_file), before);
    EXPECT_EQ(host_records_outstanding(), 0);
    EXPECT_EQ(Quillet_ReportNeeded(), 1);  // loads the file again
    EXPECT_EQ(host_calls(HOST_VARLOAD), 2u);
}

// The copy must succeed before the cached record is given up; in the other order a failed copy
// would lose the old notes. No stamp is written either, so other processes get no signal to
// reload.
TEST(LibraryReport, FailedCopyStoresNothingAndSaysSo)
{
    save_stored(0, {"old"});
    ASSERT_EQ(Quillet_ReportNeeded(), 1);
    quillet *cached = QUILLETCFG_config;
    const std::string before = read_file(config_file);
    host_fault_set(HOST_STRINGLIST_COPY, 0, 1, 0);
    test_list list({"new"});
    EXPECT_EQ(Quillet_SetNotes(list.head()), 0);
    EXPECT_EQ(QUILLETCFG_config, cached);
    EXPECT_EQ(texts_of(QUILLETCFG_config->notes), texts{"old"});
    EXPECT_EQ(read_file(config_file), before);
    EXPECT_FALSE(file_exists(stamp_file));
    EXPECT_EQ(host_calls(HOST_VARSAVE), 1u);  // the setup's save only
}

TEST(LibraryReport, RecordLeftBehindByAFailedLoadIsReused)
{
    save_stored(0, {"old1", "old2"});
    host_fault_set(HOST_VARLOAD, 0, 1, 2);  // fails, but leaves the record in place
    // A failed load reads as nothing pending, even though a record is in place.
    ASSERT_EQ(Quillet_ReportNeeded(), 0);
    ASSERT_NE(QUILLETCFG_config, nullptr);
    quillet *left = QUILLETCFG_config;
    test_list list({"new"});
    ASSERT_EQ(Quillet_SetNotes(list.head()), 1);
    EXPECT_EQ(QUILLETCFG_config, left);
    EXPECT_EQ(texts_of(QUILLETCFG_config->notes), texts{"new"});
    EXPECT_EQ(QUILLETCFG_config->reported, 0);
    EXPECT_EQ(host_records_outstanding(), 1);  // the old notes went with it (leak checkers)
}

TEST(LibraryReport, MarkingTwiceIsHarmlessAndSavesAgain)
{
    test_list list({"1"});
    ASSERT_EQ(Quillet_SetNotes(list.head()), 1);
    EXPECT_EQ(Quillet_Reported(), 0);
    EXPECT_EQ(Quillet_Reported(), 0);
    EXPECT_EQ(Quillet_NotReported(), 0);
    EXPECT_EQ(Quillet_NotReported(), 0);
    // One save by SetNotes and one by each of the four marks: a mark is saved even when it repeats
    // the one before.
    EXPECT_EQ(host_calls(HOST_VARSAVE), 5u);
    EXPECT_EQ(expect_stored().reported, 1);
}

TEST(LibraryReport, MarkingWithNothingPendingStillOverwrites)
{
    save_stored(1766420000, {});
    EXPECT_EQ(Quillet_NotReported(), 0);
    EXPECT_EQ(expect_stored().reported, 1);
}

// Pending depends on the list having a node, not on that node having a text.
TEST(LibraryReport, FirstNodeWithNullTextCountsAsPending)
{
    test_list list({std::nullopt, "1"});
    ASSERT_EQ(Quillet_SetNotes(list.head()), 1);
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
}

TEST(LibraryReport, ReportedStateWithNotesIsNotPending)
{
    // A nonzero reported decides the answer, even with a note in the list.
    save_stored(1766420000, {"1"});
    EXPECT_EQ(Quillet_ReportNeeded(), 0);
}

} // namespace
