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

TEST(Cache, AnotherSaveIsSeenAtTheNextCall)
{
    save_as_peer(0, {"1"}, "100-1-0");
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    save_as_peer(1, {}, "101-2-0");
    EXPECT_EQ(Quillet_ReportNeeded(), 0);
    EXPECT_EQ(QUILLETCFG_config->reported, 1);
    EXPECT_EQ(loads(), 2u);
}

TEST(Cache, VanishedStampMeansReloadEveryCall)
{
    save_as_peer(0, {"1"}, "100-1-0");
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    ASSERT_EQ(unlink(stamp_file), 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(loads(), 4u);
    write_file(stamp_file, "100-1-1");
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(loads(), 5u);
}

TEST(Cache, StampsAreComparedOnTheirFirst63Characters)
{
    const std::string head(63, '7');
    save_as_peer(0, {"1"}, head + "first tail");
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    write_file(stamp_file, head + "second tail");
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(loads(), 1u);
    write_file(stamp_file, std::string(62, '7') + "8" + "first tail");
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(loads(), 2u);
}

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
    EXPECT_TRUE(load_stored());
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

void PrintTo(const status_case &c, std::ostream *out)
{
    *out << c.what;
}


class CacheLoadStatus : public testing::TestWithParam<status_case> {};

TEST_P(CacheLoadStatus, OnlyTheLow16BitsCount)
{
    const status_case &c = GetParam();
    save_stored(0, {"1"});
    host_fault_set(c.point, 0, 1, c.status);
    EXPECT_EQ(Quillet_ReportNeeded(), c.loads ? 1 : 0);
    EXPECT_EQ(Quillet_NotReported(), 0);  // the next call loads again
    EXPECT_EQ(load_stored()->reported, 1);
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
    [](const testing::TestParamInfo<status_case> &param) { return std::string(param.param.what); });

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
