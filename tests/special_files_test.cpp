// What is not a regular file at the library's two paths, and files written
// by hand: no call ever blocks on a FIFO, nothing is read or written
// through a link, the next save puts a regular stamp file in place of
// anything else, and comment lines may stand anywhere in the configuration
// file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "hostplatform/host_faults.h"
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

// Descriptors open in this process.
int open_descriptors()
{
    int count = 0;
    for (int fd = 0; fd < 1024; fd++)
        count += fcntl(fd, F_GETFD) != -1;
    return count;
}

// Whether the stamp path holds a regular stamp file, 0644, written by this
// process.
void expect_own_stamp_file()
{
    struct stat info;
    ASSERT_EQ(lstat(stamp_file, &info), 0);
    ASSERT_TRUE(S_ISREG(info.st_mode));  // else reading it might block or never end
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(read_file(stamp_file).rfind(std::to_string(getpid()) + "-", 0), 0u) << read_file(stamp_file);
}

class AtStampPath : public NoHang, public testing::WithParamInterface<special_file> {};

// Reading operations neither read it nor change it, and never block.
TEST_P(AtStampPath, IsNotReadAndStaysWhileNothingIsSaved)
{
    save_stored(0, {"1"});
    GetParam().make(stamp_file);
    const int descriptors = open_descriptors();
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(Quillet_GetJson("/var/out.json"), 0);
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(host_calls(HOST_VARLOAD), 1u);
    EXPECT_TRUE(GetParam().still_there(stamp_file));
    EXPECT_EQ(open_descriptors(), descriptors);
}

// The next save removes it and creates a regular stamp file in its place,
// never writing through a link, so change detection works again.
TEST_P(AtStampPath, IsReplacedByTheNextSave)
{
    GetParam().make(stamp_file);
    const int descriptors = open_descriptors();
    test_list list({"1"});
    EXPECT_EQ(Quillet_SetNotes(list.head()), 1);
    expect_own_stamp_file();
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(Quillet_Reported(), 0);
    EXPECT_EQ(Quillet_ReportNeeded(), 0);
    expect_own_stamp_file();
    EXPECT_EQ(host_calls(HOST_VARLOAD), 0u);
    if (file_exists("/var/target")) {
        EXPECT_EQ(read_file("/var/target"), "precious");
    }
    EXPECT_EQ(open_descriptors(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(Files, AtStampPath, testing::ValuesIn(special_files), case_name());

// A stamp is never read through a link: what its target holds does not
// count, so the target changing makes no reload.
TEST(StampLink, IsNotReadThrough)
{
    save_stored(0, {"1"});
    write_file("/var/target", "1-1-1");
    ASSERT_EQ(symlink("/var/target", stamp_file), 0);
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    write_file("/var/target", "2-2-2");
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(host_calls(HOST_VARLOAD), 1u);
}

class AtStampPathBetweenProcesses : public NoHang, public testing::WithParamInterface<special_file> {};

// This process caches the record, another saves: this one sees that save,
// and the next, although a link, a directory or a FIFO stood at the stamp
// path.
TEST_P(AtStampPathBetweenProcesses, AnotherProcessSaveIsSeen)
{
    GetParam().make(stamp_file);
    save_stored(0, {"1"});
    ASSERT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(run_peer({"reported"}), "reported 0\n");
    EXPECT_EQ(Quillet_ReportNeeded(), 0);
    EXPECT_EQ(run_peer({"set", "2", "--"}), "set 1\n");
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(texts_of(QUILLETCFG_config->notes), texts{"2"});
    EXPECT_EQ(host_calls(HOST_VARLOAD), 3u);
    if (file_exists("/var/target")) {
        EXPECT_EQ(read_file("/var/target"), "precious");
    }
}

// The FIFO, the link and the directory.
INSTANTIATE_TEST_SUITE_P(Files, AtStampPathBetweenProcesses,
    testing::ValuesIn(std::begin(special_files), std::begin(special_files) + 3), case_name());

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
