// What stands at the stamp path, seen through the library: a stamp file
// missing, empty, too long, of several lines or binary, or not a regular
// file at all (a FIFO, a link, a directory, a device). One table holds the
// cases; each test takes the ones it is about. No call ever blocks on a
// FIFO, nothing is read or written through a link, the next save puts a
// regular stamp file in place of anything else, and whatever the stamp
// holds, the record is used and changed correctly. What the stamp reader
// makes of each (a stamp, or nothing read) is a column of the table.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostplatform/host_faults.h"
#include "quillet/stamp.h"
#include "special_files.h"
#include "support.h"

namespace {

// The tests a case is used by.
enum : unsigned {
    NOT_REGULAR = 1,        // AtStampPath: not a regular file
    BETWEEN_PROCESSES = 2,  // AtStampPathBetweenProcesses
    HOSTILE = 4,            // HostileStamp
    READ = 8,               // StampAsRead: every case
};

struct stamp_case {
    const char *what;
    std::function<void(const char *path)> make;
    bool (*still_there)(const char *path);  // for what is not a regular file
    unsigned used_by;
    // What the reader takes for the stamp, as a string; nullptr when it
    // cannot open or read it (the check then sees the empty stamp, and a
    // load keeps the stamp seen last).
    const char *reads;
};

std::function<void(const char *)> stamp_with(std::string contents)
{
    return [contents](const char *path) { write_file(path, contents); };
}

const std::string nines(5000, '9');

const stamp_case stamp_cases[] = {
    {"missing", [](const char *) {}, nullptr, HOSTILE | READ, nullptr},
    {"empty", stamp_with(""), nullptr, HOSTILE | READ, ""},
    {"longer_than_63", stamp_with(nines), nullptr, HOSTILE | READ, nines.c_str() + 5000 - 63},
    {"several_lines", stamp_with("1-2-3\n4-5-6\n"), nullptr, HOSTILE | READ, "1-2-3\n"},
    {"binary", stamp_with(std::string("\0\xff\x01\n\0", 5)), nullptr, HOSTILE | READ, ""},
    {"fifo", make_fifo, is_fifo, NOT_REGULAR | BETWEEN_PROCESSES | READ, ""},  // no writer: reads nothing
    {"link to a file", make_link_to_a_file, is_link_to_target, NOT_REGULAR | BETWEEN_PROCESSES | READ, nullptr},
    {"directory", make_directory, is_directory, NOT_REGULAR | BETWEEN_PROCESSES | HOSTILE | READ, nullptr},
    {"device", make_device, is_device, NOT_REGULAR | READ, ""},  // /dev/zero: NUL bytes
};

std::vector<stamp_case> used_by(unsigned test)
{
    std::vector<stamp_case> cases;
    for (const stamp_case &c : stamp_cases)
        if (c.used_by & test)
            cases.push_back(c);
    return cases;
}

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

class LibraryStampAsRead : public NoHang, public testing::WithParamInterface<stamp_case> {};

// One open, one read of at most 63 bytes and a close: the reader takes the
// first line, or leaves its buffer as it was when nothing could be read.
TEST_P(LibraryStampAsRead, ReaderTakesTheFirstLineOrNothing)
{
    GetParam().make(stamp_file);
    char buffer[stamp_size];
    memset(buffer, 'x', stamp_size - 1);
    buffer[stamp_size - 1] = '\0';
    const bool found = read_change_stamp(buffer);
    if (GetParam().reads == nullptr) {
        EXPECT_FALSE(found);
        EXPECT_EQ(std::string(buffer), std::string(stamp_size - 1, 'x'));
    } else {
        EXPECT_TRUE(found);
        EXPECT_EQ(std::string(buffer), GetParam().reads);
    }
}

// A process that saw a stamp finds this in its place: what reads becomes
// the stamp seen (one reload); what cannot be read leaves the stamp seen
// last, so every call reloads until a save writes a stamp again.
TEST_P(LibraryStampAsRead, ReplacingASeenStampReloadsOnceOrEveryCall)
{
    save_stored(0, {"1"});
    write_file(stamp_file, "1-1-1");
    ASSERT_EQ(Quillet_ReportNeeded(), 1);
    ASSERT_EQ(unlink(stamp_file), 0);
    GetParam().make(stamp_file);
    for (int call = 0; call < 3; call++)
        EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(host_calls(HOST_VARLOAD), GetParam().reads == nullptr ? 4u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LibraryStampAsRead, testing::ValuesIn(used_by(READ)), case_name());

class LibraryAtStampPath : public NoHang, public testing::WithParamInterface<stamp_case> {};

// Reading operations neither read it nor change it, and never block.
TEST_P(LibraryAtStampPath, IsNotReadAndStaysWhileNothingIsSaved)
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
TEST_P(LibraryAtStampPath, IsReplacedByTheNextSave)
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

// The FIFO, the link, the directory and the device.
INSTANTIATE_TEST_SUITE_P(Files, LibraryAtStampPath, testing::ValuesIn(used_by(NOT_REGULAR)), case_name());

// A stamp is never read through a link: what its target holds does not
// count, so the target changing makes no reload.
TEST(LibraryStampLink, IsNotReadThrough)
{
    save_stored(0, {"1"});
    write_file("/var/target", "1-1-1");
    ASSERT_EQ(symlink("/var/target", stamp_file), 0);
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    write_file("/var/target", "2-2-2");
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(host_calls(HOST_VARLOAD), 1u);
}

class LibraryAtStampPathBetweenProcesses : public NoHang, public testing::WithParamInterface<stamp_case> {};

// This process caches the record, another saves: this one sees that save,
// and the next, although a link, a directory or a FIFO stood at the stamp
// path.
TEST_P(LibraryAtStampPathBetweenProcesses, AnotherProcessSaveIsSeen)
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
INSTANTIATE_TEST_SUITE_P(Files, LibraryAtStampPathBetweenProcesses, testing::ValuesIn(used_by(BETWEEN_PROCESSES)),
    case_name());

class LibraryHostileStamp : public testing::TestWithParam<stamp_case> {};

// Whatever the stamp file holds, the record is used and changed correctly.
TEST_P(LibraryHostileStamp, OperationsStillWork)
{
    save_stored(0, {"1"});
    GetParam().make(stamp_file);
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

// A missing, empty, overlong, several-line or binary stamp, and a directory.
INSTANTIATE_TEST_SUITE_P(Cases, LibraryHostileStamp, testing::ValuesIn(used_by(HOSTILE)), case_name());

} // namespace
