// What is not a regular file at the library's two paths, and files written
// by hand: no call ever blocks on a FIFO, no write follows a link, and
// comment lines may stand anywhere in the configuration file.
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "hostplatform/store_status.h"
#include "support.h"

namespace {

// A test that blocks on a FIFO would otherwise hang the suite: make it fail.
class NoHang : public testing::Test {
protected:
    void SetUp() override { alarm(60); }
    void TearDown() override { alarm(0); }
};

struct special_file {
    const char *what;
    std::function<void(const char *path)> make;
    bool (*still_there)(const char *path);
};

bool is_fifo(const char *path)
{
    struct stat info;
    return lstat(path, &info) == 0 && S_ISFIFO(info.st_mode);
}

bool is_link_to_target(const char *path)
{
    struct stat info;
    return lstat(path, &info) == 0 && S_ISLNK(info.st_mode) && read_file("/var/target") == "precious";
}

bool is_device(const char *path)
{
    struct stat info;
    return lstat(path, &info) == 0 && S_ISCHR(info.st_mode);
}

bool is_directory(const char *path)
{
    struct stat info;
    return lstat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

const special_file special_files[] = {
    {"fifo", [](const char *path) { ASSERT_EQ(mkfifo(path, 0644), 0); }, is_fifo},
    {"link to a file",
     [](const char *path) {
         write_file("/var/target", "precious");
         ASSERT_EQ(symlink("/var/target", path), 0);
     },
     is_link_to_target},
    {"directory", [](const char *path) { ASSERT_EQ(mkdir(path, 0755), 0); }, is_directory},
    {"device", [](const char *path) { ASSERT_EQ(mknod(path, S_IFCHR | 0666, makedev(1, 5)), 0); }, is_device},
};

class AtStampPath : public NoHang, public testing::WithParamInterface<special_file> {};

// The stamp counts as one that cannot be read or written: saves still
// succeed, the odd file stays as it was, and no call blocks.
TEST_P(AtStampPath, IsNeitherReadNorWritten)
{
    GetParam().make(stamp_file);
    test_list list({"1"});
    EXPECT_EQ(Quillet_SetNotes(list.head()), 1);
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(Quillet_GetJson("/var/out.json"), 0);
    EXPECT_EQ(Quillet_Reported(), 0);
    EXPECT_EQ(Quillet_ReportNeeded(), 0);
    EXPECT_TRUE(GetParam().still_there(stamp_file));
}

INSTANTIATE_TEST_SUITE_P(Files, AtStampPath, testing::ValuesIn(special_files), case_name());

class AtConfigPath : public NoHang, public testing::WithParamInterface<special_file> {};

// Nothing loads from it (a FIFO, a directory or a device: load status 2;
// through the link, the target is no configuration), and storing notes puts
// a regular file in its place (a directory cannot be replaced: that save
// fails).
TEST_P(AtConfigPath, NeverLoads)
{
    GetParam().make(config_file);
    EXPECT_EQ(Quillet_ReportNeeded(), 0);
    EXPECT_EQ(Quillet_Reported(), -1);
    EXPECT_EQ(Quillet_GetJson("/var/out.json"), -2);
    quillet *record = nullptr;
    EXPECT_GT(config_varload(QUILLETCFG_struct, config_file, &record), CONFIG_OK_DEFAULTED);
    EXPECT_EQ(record, nullptr);

    test_list list({"1"});
    bool directory = is_directory(config_file);
    EXPECT_EQ(Quillet_SetNotes(list.head()), directory ? 0 : 1);
    EXPECT_EQ(Quillet_ReportNeeded(), directory ? 0 : 1);
    if (file_exists("/var/target")) {
        EXPECT_EQ(read_file("/var/target"), "precious");  // replaced, not written through
    }
}

INSTANTIATE_TEST_SUITE_P(Files, AtConfigPath, testing::ValuesIn(special_files), case_name());

TEST(HandWritten, CommentAndBlankLinesMayStandAnywhere)
{
    write_file(config_file,
               "# written by hand\n"
               "\n"
               "record quillet\n"
               "\t# the report state\n"
               "\treported 0\n"
               "\tnotes 2\n"
               "\t\t# first\n"
               "\t\ttext {\"a\":1}\n"
               "\n"
               "\t\ttext [2]\n"
               "end\n"
               "# that was all\n");
    EXPECT_EQ(expect_stored().notes, (texts{"{\"a\":1}", "[2]"}));
}

} // namespace
