// The per-process cache: when it loads, when it reloads, and the stamps it
// writes. The I/O itself is asserted through the host store's counters.
#include <regex>
#include <unistd.h>

#include <gtest/gtest.h>

#include "hostplatform/host_faults.h"
#include "support.h"

namespace {

unsigned long loads()
{
    return host_calls(HOST_VARLOAD);
}

unsigned long saves()
{
    return host_calls(HOST_VARSAVE);
}

// Another process's save, as it shows in the files.
void save_as_peer(long long reported, const std::vector<std::optional<std::string>> &notes,
                  const std::string &stamp)
{
    save_stored(reported, notes);
    write_file(stamp_file, stamp);
}

TEST(Cache, WithoutStampFileTheRecordIsLoadedOnce)
{
    save_stored(0, {"1"});
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(loads(), 1u);
}

TEST(Cache, UnchangedStampMeansNoReload)
{
    save_as_peer(0, {"1"}, "1-2-3");
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(loads(), 1u);
    EXPECT_EQ(saves(), 1u);  // the peer's save only
}

TEST(Cache, OwnSaveIsNotTakenForAnother)
{
    test_list list({"1"});
    ASSERT_EQ(Quillet_SetNotes(list.head()), 1);
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    ASSERT_EQ(Quillet_Reported(), 0);
    EXPECT_EQ(Quillet_ReportNeeded(), 0);
    EXPECT_EQ(loads(), 0u);
}

// Who saves while this process keeps its cache: this process itself writing
// the files as another process would (the record through the store, then a
// new stamp), or a real peer process through the library.
struct writer {
    const char *what;
    void (*set_notes)(const texts &notes);  // stores notes, not yet reported
    void (*not_reported)();                 // stores reported 1 and no notes
};

std::string next_stamp()
{
    static int saves_here = 0;
    return "99999-1766420000-" + std::to_string(saves_here++);
}

const writer files_written_here = {
    "files_written_here",
    [](const texts &notes) {
        save_stored(0, notes);
        write_file(stamp_file, next_stamp());
    },
    [] {
        save_stored(1, {});
        write_file(stamp_file, next_stamp());
    },
};

const writer peer_process = {
    "peer_process",
    [](const texts &notes) {
        std::vector<std::string> args{"set"};
        for (const auto &note : notes)
            args.push_back(note.value_or("null"));
        args.push_back("--");
        EXPECT_EQ(run_peer(args), "set 1\n");
    },
    [] { EXPECT_EQ(run_peer({"notreported"}), "notreported 0\n"); },
};

class CacheWithWriter : public testing::TestWithParam<writer> {};

TEST_P(CacheWithWriter, AnotherSaveIsSeenAtTheNextCall)
{
    GetParam().set_notes({"1"});
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    GetParam().set_notes({"[1]", "[2]"});
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(texts_of(QUILLETCFG_config->notes), (texts{"[1]", "[2]"}));
    GetParam().not_reported();
    EXPECT_EQ(Quillet_ReportNeeded(), 0);
    EXPECT_EQ(QUILLETCFG_config->reported, 1);
    EXPECT_EQ(loads(), 3u);
}

TEST_P(CacheWithWriter, VanishedStampMeansReloadEveryCall)
{
    GetParam().set_notes({"1"});
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    ASSERT_EQ(unlink(stamp_file), 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(loads(), 4u);
    GetParam().not_reported();  // a new stamp ends the reloading
    EXPECT_EQ(Quillet_ReportNeeded(), 0);
    EXPECT_EQ(Quillet_ReportNeeded(), 0);
    EXPECT_EQ(loads(), 5u);
}

TEST_P(CacheWithWriter, StampsAreComparedOnTheirFirst63Characters)
{
    const std::string head(63, '7');
    GetParam().set_notes({"1"});
    write_file(stamp_file, head + "first tail");
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    write_file(stamp_file, head + "second tail");
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(loads(), 1u);
    write_file(stamp_file, std::string(62, '7') + "8" + "first tail");
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(loads(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Writers, CacheWithWriter, testing::Values(files_written_here, peer_process), case_name());

TEST(Cache, StampsNamePidTimeAndCounter)
{
    test_list list({"1"});
    long long before = time(nullptr);
    ASSERT_EQ(Quillet_SetNotes(list.head()), 1);
    long long after = time(nullptr);
    std::smatch parts;
    std::string stamp = current_stamp().value_or("");
    ASSERT_TRUE(std::regex_match(stamp, parts, std::regex(R"((\d+)-(\d+)-(\d+))"))) << stamp;
    EXPECT_EQ(std::stoll(parts[1]), getpid());
    EXPECT_GE(std::stoll(parts[2]), before);
    EXPECT_LE(std::stoll(parts[2]), after);
    EXPECT_EQ(parts[3], "0");
    ASSERT_EQ(Quillet_NotReported(), 0);
    stamp = current_stamp().value_or("");
    EXPECT_EQ(stamp.substr(stamp.size() - 2), "-1");
}

TEST(Cache, UnwritableStampStillSavesTheRecord)
{
    ASSERT_EQ(mkdir(stamp_file, 0755), 0);  // the stamp cannot be opened for writing
    test_list list({"1"});
    ASSERT_EQ(Quillet_SetNotes(list.head()), 1);
    expect_stored();
    ASSERT_EQ(rmdir(stamp_file), 0);
    // The counter did not advance: the next stamp written ends in -0.
    ASSERT_EQ(Quillet_NotReported(), 0);
    std::string stamp = current_stamp().value_or("");
    EXPECT_EQ(stamp.substr(stamp.size() - 2), "-0");
}

struct status_case {
    const char *what;
    host_fault_point point;  // HOST_VARLOAD keeps the loaded record, _BARE stores none
    int status;
    bool loads;
};

class CacheLoadStatus : public testing::TestWithParam<status_case> {};

TEST_P(CacheLoadStatus, OnlyTheLow16BitsCount)
{
    const status_case &c = GetParam();
    save_stored(0, {"1"});
    host_fault_set(c.point, 0, 1, c.status);
    EXPECT_EQ(Quillet_ReportNeeded(), c.loads ? 1 : 0);
    EXPECT_EQ(Quillet_NotReported(), 0);  // the next call loads again
    EXPECT_EQ(expect_stored().reported, 1);
    EXPECT_EQ(host_records_outstanding(), 1);  // no record is leaked on the way
}

INSTANTIATE_TEST_SUITE_P(Cases, CacheLoadStatus, testing::Values(
    status_case{"zero", HOST_VARLOAD, 0, true},
    status_case{"one", HOST_VARLOAD, 1, true},
    status_case{"one_with_high_bits", HOST_VARLOAD, 0x10001, true},
    status_case{"zero_with_high_bits", HOST_VARLOAD, 0x70000, true},
    status_case{"two_with_record_left_behind", HOST_VARLOAD, 2, false},
    status_case{"minus_one", HOST_VARLOAD, -1, false},
    status_case{"two_with_high_bits", HOST_VARLOAD, 0x10002, false},
    status_case{"zero_without_record", HOST_VARLOAD_BARE, 0, false},
    status_case{"two_without_record", HOST_VARLOAD_BARE, 2, false}),
    case_name());

TEST(Cache, FailedLoadLeavesNothingCached)
{
    EXPECT_EQ(Quillet_ReportNeeded(), 0);
    EXPECT_EQ(QUILLETCFG_config, nullptr);
    save_stored(0, {"1"});
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(loads(), 2u);
}

TEST(Cache, ReadingOperationsNeverWrite)
{
    save_as_peer(0, {"1"}, "1-1-1");
    const std::string before = read_file(config_file);
    struct stat info_before;
    ASSERT_EQ(stat(config_file, &info_before), 0);
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(Quillet_GetJson("/var/out.json"), 0);
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    struct stat info_after;
    ASSERT_EQ(stat(config_file, &info_after), 0);
    EXPECT_EQ(info_after.st_ino, info_before.st_ino);
    EXPECT_EQ(read_file(config_file), before);
    EXPECT_EQ(current_stamp(), "1-1-1");
    EXPECT_EQ(saves(), 1u);  // the peer's save only
}

TEST(Cache, FailedSaveIsAFailureAndWritesNoStamp)
{
    save_stored(0, {"\"old\""});
    host_fault_set(HOST_VARSAVE, 0, -1, CONFIG_ERR_WRITE);
    test_list list({"1"});
    EXPECT_EQ(Quillet_SetNotes(list.head()), 0);
    EXPECT_EQ(QUILLETCFG_config, nullptr);  // dropped: the file holds the old record
    EXPECT_FALSE(current_stamp());
    EXPECT_EQ(Quillet_Reported(), -3);
    EXPECT_FALSE(current_stamp());
    EXPECT_EQ(Quillet_ReportNeeded(), 1);  // the old notes are still pending
    EXPECT_EQ(loads(), 2u);
}

} // namespace
