// Saves that fail, and saves that must not: a read-only or full flash, a
// record too large to load again, a failed directory sync (a failed save,
// with the new file in place), a failed write among a save's several, the
// temporary of a saver that died, and the order of a save's system calls.
#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

class StoreBadFlash : public testing::TestWithParam<bad_flash> {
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

TEST_P(StoreBadFlash, SetNotesSaysTheNotesWereNotStored)
{
    test_list list({"\"" + std::string(16 * 1024, 'n') + "\""});
    EXPECT_EQ(Quillet_SetNotes(list.head()), 0);
    expect_nothing_changed();
}

TEST_P(StoreBadFlash, MarkingSaysItCouldNotBeSaved)
{
    EXPECT_EQ(Quillet_Reported(), -3);
    expect_nothing_changed();
    EXPECT_EQ(Quillet_NotReported(), -3);
    expect_nothing_changed();
}

INSTANTIATE_TEST_SUITE_P(Flash, StoreBadFlash, testing::ValuesIn(bad_flashes), case_name());

// A directory that cannot be synced after the rename leaves the new file in
// place, but the rename may not survive a power cut: the store says the
// save failed, with a status of its own.
TEST(StoreSave, AFailedDirectorySyncFailsTheSaveWithTheNewFileInPlace)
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

class StoreUnsyncedSave : public testing::TestWithParam<unsynced_case> {};

TEST_P(StoreUnsyncedSave, IsReportedFailedAndStamped)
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

INSTANTIATE_TEST_SUITE_P(Operations, StoreUnsyncedSave, testing::Values(
    unsynced_case{"SetNotes", [] { test_list list({"1"}); return Quillet_SetNotes(list.head()); }, 0, 0, {"1"}},
    unsynced_case{"Reported", [] { return Quillet_Reported(); }, -3, -1, {}},
    unsynced_case{"NotReported", [] { return Quillet_NotReported(); }, -3, 1, {}}),
    case_name());

// A note of DEL characters escapes to four times its size: the file would
// pass the read limit, so it is not written and the old one stays loadable.
TEST(StoreSave, NoFileIsWrittenThatWouldNotLoad)
{
    save_stored(0, {"\"old\""});
    const std::string old_file = read_file(config_file);
    test_list list({std::string(store_max_bytes / 4 + 1, '\x7f')});
    EXPECT_EQ(Quillet_SetNotes(list.head()), 0);
    EXPECT_EQ(read_file(config_file), old_file);
    EXPECT_FALSE(file_exists(temporary_file));
    EXPECT_TRUE(current_stamp());  // (written after a failed save too)
    expect_record(0, {"\"old\""});
}

// A record too large for the store, either way it shows: its texts alone
// pass the limit (refused before anything is written), or only their
// escapes take the file past it (found as the file is written, which then
// stops, and the temporary goes). The store says so, and the old file
// stays.
struct too_large_case {
    const char *what;
    size_t length;     // the note: length bytes of fill, then tail (made when the case runs)
    char fill;
    const char *tail;
    bool written;  // a part of the temporary was written before the limit showed
};

class StoreTooLargeSave : public testing::TestWithParam<too_large_case> {};

TEST_P(StoreTooLargeSave, IsRefusedWithTheOldFileKept)
{
    save_stored(0, {"\"old\""});
    const std::string old_file = read_file(config_file);
    quillet *record = QUILLETCFG_quillet_alloc();
    const too_large_case &c = GetParam();
    test_list list({std::string(c.length, c.fill) + c.tail});
    record->notes = stringlist_copy(list.head());
    host_fault_reset();
    EXPECT_EQ(config_varsave(QUILLETCFG_struct, config_file, &record), CONFIG_ERR_TOO_LARGE);
    EXPECT_EQ(host_calls(HOST_SYS_WRITE) > 0, c.written);
    config_varfree(QUILLETCFG_struct, &record);
    EXPECT_EQ(read_file(config_file), old_file);
    EXPECT_FALSE(file_exists(temporary_file));
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreTooLargeSave, testing::Values(
    // (The file around a single note takes 48 bytes.)
    too_large_case{"texts_alone", store_max_bytes + 1, 'x', "", false},
    too_large_case{"escaped", store_max_bytes / 2, '\n', "", true},
    too_large_case{"escaped_by_one_byte", store_max_bytes - 49, 'x', "\\", true}),
    case_name());

// The largest file that is written is also read back.
TEST(StoreSave, AFileAtTheLimitLoads)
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

    // The same where the last byte is an escape's, found as it is written.
    note.resize(store_max_bytes - frame.size() - 2);
    note += '\\';
    test_list escaped({note});
    ASSERT_EQ(Quillet_SetNotes(escaped.head()), 1);
    ASSERT_EQ(stat(config_file, &info), 0);
    EXPECT_EQ(static_cast<size_t>(info.st_size), store_max_bytes);
}

// A temporary left by a saver that died (killed, or a power cut: after a
// reboot pids repeat, so no pid tells) goes at the next save, before the
// new one is written: even when it fills the flash.
TEST(StoreSave, AStaleTemporaryOnAFullFlashIsRemovedFirst)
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
TEST(StoreSave, ALinkAtTheTemporaryIsNotFollowed)
{
    write_file("/var/target", "precious");
    ASSERT_EQ(symlink("/var/target", temporary_file), 0);
    test_list list({"1"});
    EXPECT_EQ(Quillet_SetNotes(list.head()), 1);
    EXPECT_EQ(read_file("/var/target"), "precious");
    EXPECT_FALSE(file_exists(temporary_file));
    expect_record(0, {"1"});
}

// Notes of about 300 KiB: a save writes them in several writes.
texts large_notes()
{
    texts notes;
    for (int i = 0; i < 1500; i++)
        notes.push_back("{\"i\":" + std::to_string(i) + ",\"pad\":\"" + std::string(200, 'p') + "\\n\"}");
    return notes;
}

// What a durable, atomic save needs, in order: the new file created,
// written (in one write or several, as the text is formatted), synced and
// closed, then renamed over the old one, then the directory synced. Savers
// take turns through the lock file's write lock.
// (The notes are made by the test: a table of large notes would be built
// and copied by every test process at its start.)
struct order_case {
    const char *what;
    texts (*notes)();
    bool several_writes;
};

class StoreSaveOrder : public testing::TestWithParam<order_case> {};

TEST_P(StoreSaveOrder, SystemCallsComeInTheOrderThatSurvivesAPowerCut)
{
    const texts notes = GetParam().notes();
    static std::vector<host_fault_point> seen;
    host_fault_observe([](host_fault_point point) {
        if (point >= HOST_SYS_OPEN)
            seen.push_back(point);
    });
    save_stored(1, notes);
    host_fault_observe(nullptr);
    const size_t writes = static_cast<size_t>(std::count(seen.begin(), seen.end(), HOST_SYS_WRITE));
    EXPECT_EQ(writes > 1, GetParam().several_writes) << writes << " writes";
    seen.erase(std::unique(seen.begin(), seen.end(),
                           [](host_fault_point a, host_fault_point b) { return a == HOST_SYS_WRITE && a == b; }),
               seen.end());  // the writes as one
    EXPECT_EQ(seen, (std::vector<host_fault_point>{
                        HOST_SYS_DIR_OPEN, HOST_SYS_OPEN, HOST_SYS_FSTAT,       // lock file opened
                        HOST_SYS_DIR_LOCK,                                      // turn taken
                        HOST_SYS_OPEN, HOST_SYS_FCHMOD, HOST_SYS_WRITE,         // new file
                        HOST_SYS_FSYNC, HOST_SYS_CLOSE,                         // synced, closed
                        HOST_SYS_RENAME, HOST_SYS_CLOSE,                        // in place, turn given
                        HOST_SYS_DIR_SYNC, HOST_SYS_CLOSE}));                   // rename durable
}

INSTANTIATE_TEST_SUITE_P(Records, StoreSaveOrder, testing::Values(
    order_case{"one_note", [] { return texts{"1"}; }, false},
    order_case{"several_buffers", large_notes, true}),
    case_name());

// A write that fails, whichever of a save's several writes it is (a full
// flash, or an I/O error), fails the save: no later write is tried, the
// temporary goes and the old file stays.
TEST(StoreSave, AFailedWriteAtAnyOfTheWritesKeepsTheOldFile)
{
    save_stored(0, {"\"old\""});
    const std::string old_file = read_file(config_file);
    quillet *record = QUILLETCFG_quillet_alloc();
    test_list list(large_notes());
    record->notes = stringlist_copy(list.head());
    host_fault_reset();
    ASSERT_EQ(config_varsave(QUILLETCFG_struct, config_file, &record), CONFIG_OK);
    const unsigned long writes = host_calls(HOST_SYS_WRITE);
    ASSERT_GT(writes, 2u);
    save_stored(0, {"\"old\""});

    for (unsigned long failing : {0ul, 1ul, writes - 1}) {
        host_fault_reset();
        host_fault_set(HOST_SYS_WRITE, static_cast<int>(failing), 1, failing == 1 ? EIO : ENOSPC);
        EXPECT_EQ(config_varsave(QUILLETCFG_struct, config_file, &record), CONFIG_ERR_WRITE)
            << "write " << failing + 1 << " of " << writes << " failed";
        EXPECT_EQ(host_calls(HOST_SYS_WRITE), failing + 1) << "writes went on after one failed";
        EXPECT_EQ(read_file(config_file), old_file);
        EXPECT_FALSE(file_exists(temporary_file));
    }
    host_fault_reset();
    config_varfree(QUILLETCFG_struct, &record);
    expect_record(0, {"\"old\""});
}

// The same with a flash that fills for real in the middle of the save.
TEST(StoreSave, AFlashThatFillsDuringTheWritesKeepsTheOldFile)
{
    ASSERT_EQ(mount("tmpfs", "/var/flash", "tmpfs", 0, "size=160k"), 0);
    save_stored(0, {"\"old\""});
    const std::string old_file = read_file(config_file);
    test_list list(large_notes());
    EXPECT_EQ(Quillet_SetNotes(list.head()), 0);
    EXPECT_GT(host_calls(HOST_SYS_WRITE), 1u) << "the flash was full at the first write";
    EXPECT_EQ(read_file(config_file), old_file);
    EXPECT_FALSE(file_exists(temporary_file));
    expect_record(0, {"\"old\""});
    umount("/var/flash");
}

} // namespace
