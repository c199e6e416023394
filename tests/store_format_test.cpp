// The host configuration store: its text format, atomic saving, and files
// that must not load.
#include <fcntl.h>
#include <stdint.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <climits>

#include <gtest/gtest.h>

#include "corrupt_files.h"
#include "hostplatform/host_faults.h"
#include "hostplatform/store_file.h"
#include "support.h"

namespace {

// Puts a file at config_file, through the store's own save or by hand, then checks the file's
// bytes, the load's status or the members that come back. Tests that need the raw status use
// load_into and own the record it gives, which they must release with config_varfree; the others
// take a stored_record from expect_stored. The count of outstanding records shows whether a load,
// good or failed, left one behind. Several tests depend on what stands at the path beforehand, so
// their steps cannot be reordered.
int load_into(quillet *&record)
{
    return config_varload(QUILLETCFG_struct, config_file, &record);
}

TEST(StoreFormat, FileIsPlainText)
{
    // The third note holds one backslash and one line end. They are written as two backslashes and
    // as a backslash with the letter n, so each note stays on one line. The null note has a line
    // of its own and counts towards the 3.
    save_stored(1766420000, {"{\"id\":1}", std::nullopt, "a\\b\nc"});
    EXPECT_EQ(read_file(config_file),
              "record quillet\n"
              "\treported 1766420000\n"
              "\tnotes 3\n"
              "\t\ttext {\"id\":1}\n"
              "\t\tnull\n"
              "\t\ttext a\\\\b\\nc\n"
              "end\n");
}

struct round_trip_case {
    const char *what;
    long long reported;
    texts notes;
};

class StoreRoundTrip : public testing::TestWithParam<round_trip_case> {};

TEST_P(StoreRoundTrip, MembersComeBackExactly)
{
    const round_trip_case &c = GetParam();
    save_stored(c.reported, c.notes);
    stored_record stored = expect_stored();
    EXPECT_EQ(stored.reported, c.reported);
    EXPECT_EQ(stored.notes, c.notes);
    EXPECT_EQ(host_records_outstanding(), 0);
}

// The forged members would end the record early or set reported again if a line end were written
// raw. An empty text and a null one must stay distinct, and the two long long limits must survive
// the trip through decimal text.
INSTANTIATE_TEST_SUITE_P(Cases, StoreRoundTrip, testing::Values(
    round_trip_case{"empty", 0, {}},
    round_trip_case{"smallest", LLONG_MIN, {"1"}},
    round_trip_case{"largest", LLONG_MAX, {"2"}},
    round_trip_case{"minus one", -1, {"[]"}},
    round_trip_case{"quotes and backslashes", 1, {R"({"a":"x\"y\\z"})", "\\", "\\\\n"}},
    round_trip_case{"line ends", 0, {"\n", "a\r\nb", "\n\n\t"}},
    round_trip_case{"control characters", 0, {"\x01\x02\x1f\x7f", "\x1b[0m"}},
    round_trip_case{"non-ascii", 0, {"\"gr\xc3\xbc\xc3\x9f\"", "\xff\xfe\x80", "\xe2\x82\xac"}},
    round_trip_case{"empty and null texts", 0, {"", std::nullopt, "", std::nullopt}},
    round_trip_case{"forged members", 0, {"x\nend\nrecord quillet\n\treported 5", "\treported 7", "end"}},
    round_trip_case{"spaces kept", 0, {"  lead", "trail  ", " "}}),
    case_name());

TEST(StoreFormat, MissingMembersLoadAsZeroWithStatusOne)
{
    write_file(config_file, "record quillet\n\tnotes 1\n\t\ttext 1\nend\n");
    quillet *record = nullptr;
    // A load with defaults still hands over a record, so it has to be freed like one from a
    // complete file.
    EXPECT_EQ(load_into(record), CONFIG_OK_DEFAULTED);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->reported, 0);
    EXPECT_EQ(texts_of(record->notes), texts{"1"});
    config_varfree(QUILLETCFG_struct, &record);
    EXPECT_EQ(record, nullptr);
}

TEST(StoreFormat, HandIndentedFileLoads)
{
    // The lines carry uneven indentation or none, so the load must go by their words and order,
    // not by their tabs.
    write_file(config_file, "record quillet\n# a comment\nreported 3\n   notes 1\ntext x\n\nend\n");
    stored_record stored = expect_stored();
    EXPECT_EQ(stored.reported, 3);
    EXPECT_EQ(stored.notes, texts{"x"});
}

class StoreRejects : public testing::TestWithParam<const corrupt_file *> {};

TEST_P(StoreRejects, WithoutRecordOrLeak)
{
    write_file(config_file, GetParam()->contents);
    quillet *record = nullptr;
    int status = load_into(record);
    // Statuses 0 and 1 are the two that come with a record, so anything above 1 in the low 16 bits
    // is a failure.
    EXPECT_GT(status & 0xffff, 1);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(host_records_outstanding(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreRejects, testing::ValuesIn(corrupt_files()), case_name());

TEST(StoreFormat, EveryTruncationFailsToLoad)
{
    save_stored(1766420000, {"{\"a\":[1,2]}", std::nullopt, "x\ny"});
    const std::string whole = read_file(config_file);
    // Starts with the empty file and stops one byte short of the whole one. The last prefix lacks
    // only the line end after "end", and even that must not load.
    for (size_t length = 0; length < whole.size(); length++) {
        write_file(config_file, whole.substr(0, length));
        quillet *record = nullptr;
        EXPECT_GT(load_into(record) & 0xffff, 1) << "prefix of " << length << " bytes";
        EXPECT_EQ(record, nullptr);
    }
    EXPECT_EQ(host_records_outstanding(), 0);
}

TEST(StoreFormat, MissingFileDirectoryAndOversizedFileFail)
{
    quillet *record = nullptr;
    EXPECT_EQ(load_into(record), CONFIG_ERR_OPEN);
    ASSERT_EQ(mkdir(config_file, 0755), 0);
    EXPECT_EQ(load_into(record), CONFIG_ERR_OPEN);
    // The directory has to go first, or the open below could not create a regular file at the same
    // path.
    ASSERT_EQ(rmdir(config_file), 0);
    int fd = open(config_file, O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Extends the empty file to one byte over the limit without writing any data, so the test
    // stays quick whatever the limit is.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(store_max_bytes) + 1), 0);
    close(fd);
    EXPECT_EQ(load_into(record), CONFIG_ERR_TOO_LARGE);
    EXPECT_EQ(record, nullptr);
}

TEST(StoreFormat, LoadReleasesTheRecordItReplaces)
{
    save_stored(5, {"1"});
    quillet *record = nullptr;
    ASSERT_EQ(load_into(record), 0);
    // The second load gets a pointer that already holds a record and must free it. If it merely
    // overwrote the pointer, the count below would be 2.
    ASSERT_EQ(load_into(record), 0);
    EXPECT_EQ(host_records_outstanding(), 1);
    config_varfree(QUILLETCFG_struct, &record);
    EXPECT_EQ(host_records_outstanding(), 0);
}

// Sorted because readdir promises no order, so that callers can compare with a fixed list. Names
// that begin with a dot are left out.
std::vector<std::string> flash_entries()
{
    std::vector<std::string> names;
    DIR *dir = opendir("/var/flash");
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(StoreFormat, FullFlashKeepsTheOldFileWhole)
{
    // Mounted before the first save, so that the old file lies on the small filesystem too. The
    // 200 KiB note cannot fit into its 64 KiB, so the second save runs out of space while writing.
    ASSERT_EQ(mount("tmpfs", "/var/flash", "tmpfs", 0, "size=64k"), 0);
    save_stored(7, {"old"});
    const std::string old_file = read_file(config_file);

    test_list list({std::string(200 * 1024, 'x')});
    quillet *record = QUILLETCFG_quillet_alloc();
    record->notes = stringlist_copy(list.head());
    EXPECT_EQ(config_varsave(QUILLETCFG_struct, config_file, &record), CONFIG_ERR_WRITE);
    config_varfree(QUILLETCFG_struct, &record);

    EXPECT_EQ(read_file(config_file), old_file);
    // No temporary left; the savers' lock file stays.
    EXPECT_EQ(flash_entries(), (std::vector<std::string>{"quillet.cfg", "quillet.cfg.lock"}));
    // The checks since the mount are EXPECTs, which carry on after a failure, so this line is
    // reached and later users of the directory do not see the small filesystem.
    umount("/var/flash");
}

TEST(StoreFormat, SaveReplacesAPlantedLinkInsteadOfFollowingIt)
{
    write_file("/var/target", "precious");
    ASSERT_EQ(symlink("/var/target", config_file), 0);
    save_stored(1, {"1"});
    EXPECT_EQ(read_file("/var/target"), "precious");
    struct stat info;
    // lstat looks at the path itself. stat would follow a link left in place and report its
    // target, a regular file, so the check would pass wrongly.
    ASSERT_EQ(lstat(config_file, &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
}

TEST(StoreFormat, SaveIntoAMissingDirectoryFails)
{
    quillet *record = QUILLETCFG_quillet_alloc();
    // A save does not take over the record, even when it fails, so the caller still frees it.
    EXPECT_EQ(config_varsave(QUILLETCFG_struct, "/var/nowhere/q.cfg", &record), CONFIG_ERR_WRITE);
    config_varfree(QUILLETCFG_struct, &record);
}

// Files written by hand: comment lines may stand anywhere.
TEST(StoreHandWritten, CommentAndBlankLinesMayStandAnywhere)
{
    // Comments stand before the record, between the count and its texts, and after the end. None
    // of them may count towards the 2 notes.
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
