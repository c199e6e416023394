// What stands at the configuration path, seen through the library: files
// that must not load (corrupt_files.h, shared with the store's own tests),
// one truncated at every line, and what is not a regular file at all (a
// FIFO, a link, a directory, a device). Each gives the documented results
// and never a crash; no call blocks on a FIFO, nothing is written through a
// link, and storing notes puts a regular file in place of what can be
// replaced.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "corrupt_files.h"
#include "hostplatform/host_faults.h"
#include "hostplatform/store_status.h"
#include "special_files.h"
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

class StoreHostileConfig : public testing::TestWithParam<const corrupt_file *> {};

// Storing new notes replaces an unloadable file with one that loads.
TEST_P(StoreHostileConfig, FailsToLoadAndIsReplacedBySetNotes)
{
    write_file(config_file, GetParam()->contents);
    expect_unloadable();
    test_list list({"{\"fresh\":true}"});
    EXPECT_EQ(Quillet_SetNotes(list.head()), 1);
    EXPECT_EQ(expect_stored().notes, texts{"{\"fresh\":true}"});
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreHostileConfig, testing::ValuesIn(corrupt_files()), case_name());

TEST(StoreHostile, DirectoryAtTheConfigPathFailsToLoad)
{
    ASSERT_EQ(mkdir(config_file, 0755), 0);
    expect_unloadable();
}

TEST(StoreHostile, ConfigTruncatedAtEveryLineFailsToLoad)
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

// What is not a regular file, put at the configuration path.
struct special_file {
    const char *what;
    void (*make)(const char *path);
};

// A link to a whole record another user may write: never read through.
const char record_target[] = "/var/others_record";

void make_link_to_a_record(const char *path)
{
    write_file(record_target, "record quillet\n\treported 0\n\tnotes 1\n\t\ttext \"forged\"\nend\n");
    ASSERT_EQ(symlink(record_target, path), 0);
}

const special_file special_files[] = {
    {"fifo", make_fifo},
    {"link to a file", make_link_to_a_file},
    {"link to a record", make_link_to_a_record},
    {"directory", make_directory},
    {"device", make_device},
};

class StoreAtConfigPath : public NoHang, public testing::WithParamInterface<special_file> {};

// Nothing loads from it (load status 2: a link is never read through, a
// FIFO, a directory or a device is no regular file), and storing notes puts
// a regular file in its place (a directory cannot be replaced: that save
// fails).
TEST_P(StoreAtConfigPath, NeverLoads)
{
    GetParam().make(config_file);
    EXPECT_EQ(Quillet_ReportNeeded(), 0);
    EXPECT_EQ(Quillet_Reported(), -1);
    EXPECT_EQ(Quillet_GetJson("/var/out.json"), -2);
    quillet *record = nullptr;
    EXPECT_EQ(config_varload(QUILLETCFG_struct, config_file, &record), CONFIG_ERR_OPEN);
    EXPECT_EQ(record, nullptr);

    test_list list({"1"});
    bool directory = is_directory(config_file);
    EXPECT_EQ(Quillet_SetNotes(list.head()), directory ? 0 : 1);
    EXPECT_EQ(Quillet_ReportNeeded(), directory ? 0 : 1);
    if (file_exists("/var/target")) {
        EXPECT_EQ(read_file("/var/target"), "precious");  // replaced, not written through
    }
    if (file_exists(record_target)) {
        EXPECT_NE(read_file(record_target).find("forged"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, StoreAtConfigPath, testing::ValuesIn(special_files), case_name());

} // namespace
