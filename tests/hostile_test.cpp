// Hostile configuration and stamp files, seen through the library: each
// gives the documented results and never a crash.
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "corrupt_files.h"
#include "hostplatform/host_faults.h"
#include "support.h"

namespace {

// The library's results while the configuration does not load: reading
// operations fail, marking fails, and nothing is cached or leaked.
void expect_unloadable()
{
    EXPECT_EQ(Quillet_ReportNeeded(), 0);
    EXPECT_EQ(Quillet_Reported(), -1);
    EXPECT_EQ(Quillet_NotReported(), -1);
    EXPECT_EQ(Quillet_GetJson("/var/out.json"), -2);
    EXPECT_FALSE(file_exists("/var/out.json"));
    EXPECT_EQ(QUILLETCFG_config, nullptr);
    EXPECT_EQ(host_records_outstanding(), 0);
}

class HostileConfig : public testing::TestWithParam<corrupt_file> {};

// Storing new notes replaces an unloadable file with one that loads.
TEST_P(HostileConfig, FailsToLoadAndIsReplacedBySetNotes)
{
    write_file(config_file, GetParam().contents);
    expect_unloadable();
    test_list list({"{\"fresh\":true}"});
    EXPECT_EQ(Quillet_SetNotes(list.head()), 1);
    EXPECT_EQ(expect_stored().notes, texts{"{\"fresh\":true}"});
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileConfig, testing::ValuesIn(corrupt_files()), case_name());

TEST(Hostile, DirectoryAtTheConfigPathFailsToLoad)
{
    ASSERT_EQ(mkdir(config_file, 0755), 0);
    expect_unloadable();
}

TEST(Hostile, ConfigTruncatedAtEveryLineFailsToLoad)
{
    save_stored(0, {"{\"a\":1}", std::nullopt, "[2]"});
    const std::string whole = read_file(config_file);
    for (size_t end = whole.find('\n'); end + 1 < whole.size(); end = whole.find('\n', end + 1)) {
        write_file(config_file, whole.substr(0, end + 1));
        write_file(stamp_file, std::to_string(end));  // makes this process reload
        EXPECT_EQ(Quillet_ReportNeeded(), 0) << end;
        EXPECT_EQ(Quillet_GetJson("/var/out.json"), -2) << end;
    }
    EXPECT_EQ(host_records_outstanding(), 0);
}

// A hostile stamp file: what it is, and how to make it.
struct hostile_stamp {
    const char *what;
    std::function<void()> make;
};

class HostileStamp : public testing::TestWithParam<hostile_stamp> {};

// Whatever the stamp file holds, the record is used and changed correctly.
TEST_P(HostileStamp, OperationsStillWork)
{
    save_stored(0, {"1"});
    GetParam().make();
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(Quillet_GetJson("/var/out.json"), 0);
    EXPECT_EQ(read_file("/var/out.json"), "[1]");
    EXPECT_EQ(Quillet_NotReported(), 0);
    EXPECT_EQ(Quillet_ReportNeeded(), 0);
    EXPECT_EQ(expect_stored().reported, 1);
    test_list list({"2"});
    EXPECT_EQ(Quillet_SetNotes(list.head()), 1);
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
}

std::function<void()> stamp_with(std::string contents)
{
    return [contents] { write_file(stamp_file, contents); };
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileStamp, testing::Values(
    hostile_stamp{"missing", [] {}},
    hostile_stamp{"empty", stamp_with("")},
    hostile_stamp{"longer_than_63", stamp_with(std::string(5000, '9'))},
    hostile_stamp{"several_lines", stamp_with("1-2-3\n4-5-6\n")},
    hostile_stamp{"binary", stamp_with(std::string("\0\xff\x01\n\0", 5))},
    hostile_stamp{"directory", [] { mkdir(stamp_file, 0755); }}),
    case_name());

} // namespace
