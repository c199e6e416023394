// Saves that fail, and saves that must not: a read-only or full flash, a
// record too large to load again, a failed directory sync (a failed save,
// with the new file in place), the temporary of a saver that died, and the
// order of a save's system calls.
#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "hostplatform/host_faults.h"
#include "hostplatform/store_file.h"
#include "support.h"

namespace {

constexpr const char *temporary_file = config_temporary_path;

// The stored record holds exactly reported and notes.
void expect_record(long long reported, const texts &notes)
{
    stored_record stored = expect_stored();
    EXPECT_EQ(stored.reported, reported);
    EXPECT_EQ(stored.notes, notes);
}

// A flash that takes no new file: read-only, or full.
struct bad_flash {
    const char *what;
    std::function<void()> make;
};

void mount_small_flash()
{
    ASSERT_EQ(mount("tmpfs", "/var/flash", "tmpfs", 0, "size=64k"), 0);
}

const bad_flash bad_flashes[] = {
    {"read-only",
     [] { ASSERT_EQ(mount("tmpfs", "/var/flash", "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k"), 0); }},
    {"full",
     [] { fill_file("/var/flash/filler"); }},
};

class BadFlash : public testing::TestWithParam<bad_flash> {
protected:
    void SetUp() override
    {
        mount_small_flash();
        save_stored(0, {"\"old\""});
        write_file(stamp_file, "1-1-1");
        GetParam().make();
        old_file = read_file(config_file);
    }
    void TearDown() override { umount("/var/flash"); }

    // The failed operation changed nothing in the file and left no
    // temporary; a new stamp tells every process to load the file again,
    // and the next call sees the old record.
    void expect_nothing_changed()
    {
        EXPECT_EQ(read_file(config_file), old_file);
        EXPECT_NE(current_stamp(), "1-1-1");
        EXPECT_FALSE(file_exists(temporary_file));
        EXPECT_EQ(Quillet_ReportNeeded(), 1);
    }

    std::string old_file;
};

TEST_P(BadFlash, SetNotesSaysTheNotesWereNotStored)
{
    test_list list({"\"" + std::string(16 * 1024, 'n') + "\""});
    EXPECT_EQ(Quillet_SetNotes(list.head()), 0);
    expect_nothing_changed();
}

TEST_P(BadFlash, MarkingSaysItCouldNotBeSaved)
{
    EXPECT_EQ(Quillet_Reported(), -3);
    expect_nothing_changed();
    EXPECT_EQ(Quillet_NotReported(), -3);
    expect_nothing_changed();
}

INSTANTIATE_TEST_SUITE_P(Flash, BadFlash, testing::ValuesIn(bad_flashes), case_name());

// A directory that cannot be synced after the rename leaves the new file in
// place, but the rename may not survive a power cut: the store says the
// save failed, with a status of its own.
TEST(Save, AFailedDirectorySyncFailsTheSaveWithTheNewFileInPlace)
{
    save_stored(0, {"\"old\""});
    host_fault_set(HOST_SYS_DIR_SYNC, 0, -1, EIO);
    quillet *record = QUILLETCFG_quillet_alloc();
    record->reported = 5;
    EXPECT_EQ(config_varsave(QUILLETCFG_struct, config_file, &record), CONFIG_ERR_UNSYNCED);
    config_varfree(QUILLETCFG_struct, &record);
    host_fault_reset();
    expect_record(5, {});
    EXPECT_FALSE(file_exists(temporary_file));
}

// Through the library: every changing operation reports the failed save
// (0 or -3), although the file holds its new record; the stamp is written
// all the same, so that every process loads what the file holds.
struct unsynced_case {
    const char *what;
    std::function<int()> operation;
    int failed;  // the operation's result for a failed save
    long long reported;
    texts notes;  // the new record, in the file
};

class UnsyncedSave : public testing::TestWithParam<unsynced_case> {};

TEST_P(UnsyncedSave, IsReportedFailedAndStamped)
{
    const unsynced_case &c = GetParam();
    save_stored(0, {"\"old\""});
    write_file(stamp_file, "1-1-1");
    EXPECT_EQ(Quillet_ReportNeeded(), 1);  // loaded: the marking operations change this record
    host_fault_set(HOST_SYS_DIR_SYNC, 0, -1, EIO);
    EXPECT_EQ(c.operation(), c.failed);
    host_fault_reset();

    stored_record stored = expect_stored();
    if (c.reported == -1)
        EXPECT_GT(stored.reported, 1);  // a time
    else
        EXPECT_EQ(stored.reported, c.reported);
    EXPECT_EQ(stored.notes, c.notes);
    EXPECT_FALSE(file_exists(temporary_file));
    EXPECT_NE(current_stamp(), "1-1-1") << "other processes would keep the old record";
    // This process, too, answers from the file.
    const unsigned long loads = host_calls(HOST_VARLOAD);
    EXPECT_EQ(Quillet_ReportNeeded(), c.notes.empty() ? 0 : 1);
    EXPECT_EQ(host_calls(HOST_VARLOAD), loads + 1);
}

INSTANTIATE_TEST_SUITE_P(Operations, UnsyncedSave, testing::Values(
    unsynced_case{"SetNotes", [] { test_list list({"1"}); return Quillet_SetNotes(list.head()); }, 0, 0, {"1"}},
    unsynced_case{"Reported", [] { return Quillet_Reported(); }, -3, -1, {}},
    unsynced_case{"NotReported", [] { return Quillet_NotReported(); }, -3, 1, {}}),
    case_name());

// A note of DEL characters escapes to four times its size: the file would
// pass the read limit, so it is not written and the old one stays loadable.
TEST(Save, NoFileIsWrittenThatWouldNotLoad)
{
    save_stored(0, {"\"old\""});
    const std::string old_file = read_file(config_file);
    test_list list({std::string(store_max_bytes / 4 + 1, '\x7f')});
    EXPECT_EQ(Quillet_SetNotes(list.head()), 0);
    EXPECT_EQ(read_file(config_file), old_file);
    EXPECT_TRUE(current_stamp());  // (written after a failed save too)
    expect_record(0, {"\"old\""});
}

// The largest file that is written is also read back.
TEST(Save, AFileAtTheLimitLoads)
{
    const std::string frame = "record quillet\n\treported 0\n\tnotes 1\n\t\ttext \n"
                              "end\n";
    std::string note(store_max_bytes - frame.size(), 'x');
    test_list list({note});
    ASSERT_EQ(Quillet_SetNotes(list.head()), 1);
    struct stat info;
    ASSERT_EQ(stat(config_file, &info), 0);
    EXPECT_EQ(static_cast<size_t>(info.st_size), store_max_bytes);
    EXPECT_EQ(expect_stored().notes.size(), 1u);

    note += 'x';  // one byte more
    test_list larger({note});
    EXPECT_EQ(Quillet_SetNotes(larger.head()), 0);
}

// A temporary left by a saver that died (killed, or a power cut: after a
// reboot pids repeat, so no pid tells) goes at the next save, before the
// new one is written: even when it fills the flash.
TEST(Save, AStaleTemporaryOnAFullFlashIsRemovedFirst)
{
    mount_small_flash();
    save_stored(0, {"\"old\""});
    fill_file(temporary_file);

    test_list list({"\"" + std::string(8 * 1024, 'n') + "\""});
    EXPECT_EQ(Quillet_SetNotes(list.head()), 1);
    EXPECT_FALSE(file_exists(temporary_file));
    expect_record(0, {"\"" + std::string(8 * 1024, 'n') + "\""});
    umount("/var/flash");
}

// A link planted where the temporary goes is removed, never written
// through.
TEST(Save, ALinkAtTheTemporaryIsNotFollowed)
{
    write_file("/var/target", "precious");
    ASSERT_EQ(symlink("/var/target", temporary_file), 0);
    test_list list({"1"});
    EXPECT_EQ(Quillet_SetNotes(list.head()), 1);
    EXPECT_EQ(read_file("/var/target"), "precious");
    EXPECT_FALSE(file_exists(temporary_file));
    expect_record(0, {"1"});
}

// What a durable, atomic save needs, in order: the new file created,
// written, synced and closed, then renamed over the old one, then the
// directory synced. Savers take turns through the lock file's write lock.
TEST(Save, SystemCallsComeInTheOrderThatSurvivesAPowerCut)
{
    static std::vector<host_fault_point> seen;
    host_fault_observe([](host_fault_point point) {
        if (point >= HOST_SYS_OPEN)
            seen.push_back(point);
    });
    save_stored(1, {"1"});
    host_fault_observe(nullptr);
    EXPECT_EQ(seen, (std::vector<host_fault_point>{
                        HOST_SYS_DIR_OPEN, HOST_SYS_OPEN, HOST_SYS_DIR_LOCK,    // turn taken
                        HOST_SYS_UNLINK,                                        // stale temporary
                        HOST_SYS_OPEN, HOST_SYS_FCHMOD, HOST_SYS_WRITE,         // new file
                        HOST_SYS_FSYNC, HOST_SYS_CLOSE,                         // synced, closed
                        HOST_SYS_RENAME, HOST_SYS_CLOSE,                        // in place, turn given
                        HOST_SYS_DIR_SYNC, HOST_SYS_CLOSE}));                   // rename durable
}

} // namespace
