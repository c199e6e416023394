// Hostile configuration and stamp files, seen through the library: each
// gives the documented results and never a crash.
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "hostplatform/host_faults.h"
#include "support.h"

namespace {

// A hostile file: what it is, and how to make it.
struct hostile_file {
    const char *what;
    std::function<void()> make;
};

void PrintTo(const hostile_file &c, std::ostream *out)
{
    *out << c.what;
}

class HostileConfig : public testing::TestWithParam<hostile_file> {};

// An unloadable file: reading operations fail, marking fails, and storing
// new notes replaces the file with one that loads.
TEST_P(HostileConfig, FailsToLoadAndIsReplacedBySetNotes)
{
    GetParam().make();
    EXPECT_EQ(Quillet_ReportNeeded(), 0);
    EXPECT_EQ(Quillet_Reported(), -1);
    EXPECT_EQ(Quillet_NotReported(), -1);
    EXPECT_EQ(Quillet_GetJson("/var/out.json"), -2);
    EXPECT_FALSE(file_exists("/var/out.json"));
    EXPECT_EQ(QUILLETCFG_config, nullptr);
    EXPECT_EQ(host_records_outstanding(), 0);

    struct stat info;
    if (stat(config_file, &info) == 0 && S_ISDIR(info.st_mode))
        return;  // nothing can replace a directory
    test_list list({"{\"fresh\":true}"});
    EXPECT_EQ(Quillet_SetNotes(list.head()), 1);
    ASSERT_TRUE(load_stored());
    EXPECT_EQ(load_stored()->notes, (std::vector<std::optional<std::string>>{"{\"fresh\":true}"}));
}

std::function<void()> file_with(std::string contents)
{
    return [contents] { write_file(config_file, contents); };
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileConfig, testing::Values(
    hostile_file{"empty", file_with("")},
    hostile_file{"garbage", file_with("}{ not a configuration at all\n")},
    hostile_file{"binary", file_with(std::string("\x7f" "ELF\0\0\0\x01\xff\xfe\n", 11))},
    hostile_file{"huge_reported", file_with("record quillet\n\treported 99999999999999999999999\n\tnotes 0\nend\n")},
    hostile_file{"huge_count", file_with("record quillet\n\treported 0\n\tnotes 4294967297\n\t\ttext 1\nend\n")},
    hostile_file{"overlong_line", file_with("record quillet\n\treported " + std::string(8 << 20, '7') + "\nend\n")},
    hostile_file{"forged_member_in_list",
                   file_with("record quillet\n\treported 0\n\tnotes 2\n\t\ttext 1\n\treported 5\nend\n")},
    hostile_file{"second_record", file_with("record quillet\n\treported 0\nend\nrecord quillet\nend\n")},
    hostile_file{"directory", [] { mkdir(config_file, 0755); }}),
    [](const testing::TestParamInfo<hostile_file> &param) { return std::string(param.param.what); });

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

class HostileStamp : public testing::TestWithParam<hostile_file> {};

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
    EXPECT_EQ(load_stored()->reported, 1);
    test_list list({"2"});
    EXPECT_EQ(Quillet_SetNotes(list.head()), 1);
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
}

std::function<void()> stamp_with(std::string contents)
{
    return [contents] { write_file(stamp_file, contents); };
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileStamp, testing::Values(
    hostile_file{"missing", [] {}},
    hostile_file{"empty", stamp_with("")},
    hostile_file{"longer_than_63", stamp_with(std::string(5000, '9'))},
    hostile_file{"several_lines", stamp_with("1-2-3\n4-5-6\n")},
    hostile_file{"binary", stamp_with(std::string("\0\xff\x01\n\0", 5))},
    hostile_file{"directory", [] { mkdir(stamp_file, 0755); }}),
    [](const testing::TestParamInfo<hostile_file> &param) { return std::string(param.param.what); });

} // namespace
