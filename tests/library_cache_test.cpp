// The per-process cache: when it loads, when it reloads, and the stamps it
// writes. The I/O itself is asserted through the host store's counters.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "failed_save.h"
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

TEST(LibraryCache, WithoutStampFileTheRecordIsLoadedOnce)
{
    save_stored(0, {"1"});
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(loads(), 1u);
}

TEST(LibraryCache, UnchangedStampMeansNoReload)
{
    save_as_peer(0, {"1"}, "1-2-3");
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(loads(), 1u);
    EXPECT_EQ(saves(), 1u);  // the peer's save only
}

TEST(LibraryCache, OwnSaveIsNotTakenForAnother)
{
    test_list list({"1"});
    ASSERT_EQ(Quillet_SetNotes(list.head()), 1);
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    ASSERT_EQ(Quillet_Reported(), 0);
    EXPECT_EQ(Quillet_ReportNeeded(), 0);
    EXPECT_EQ(loads(), 0u);
}

// Who saves while this process keeps its cache: this process itself writing
// the files as another process would (the record through the store, then a
// new stamp), or a real peer process through the library.
struct writer {
    const char *what;
    void (*set_notes)(const texts &notes);  // stores notes, not yet reported
    void (*not_reported)();                 // stores reported 1 and no notes
};

std::string next_stamp()
{
    static int saves_here = 0;
    return "99999-1766420000-" + std::to_string(saves_here++);
}

const writer files_written_here = {
    "files_written_here",
    [](const texts &notes) {
        save_stored(0, notes);
        write_file(stamp_file, next_stamp());
    },
    [] {
        save_stored(1, {});
        write_file(stamp_file, next_stamp());
    },
};

const writer peer_process = {
    "peer_process",
    [](const texts &notes) {
        std::vector<std::string> args{"set"};
        for (const auto &note : notes)
            args.push_back(note.value_or("null"));
        args.push_back("--");
        EXPECT_EQ(run_peer(args), "set 1\n");
    },
    [] { EXPECT_EQ(run_peer({"notreported"}), "notreported 0\n"); },
};

class LibraryCacheWithWriter : public testing::TestWithParam<writer> {};

TEST_P(LibraryCacheWithWriter, AnotherSaveIsSeenAtTheNextCall)
{
    GetParam().set_notes({"1"});
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    GetParam().set_notes({"[1]", "[2]"});
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(texts_of(QUILLETCFG_config->notes), (texts{"[1]", "[2]"}));
    GetParam().not_reported();
    EXPECT_EQ(Quillet_ReportNeeded(), 0);
    EXPECT_EQ(QUILLETCFG_config->reported, 1);
    EXPECT_EQ(loads(), 3u);
}

TEST_P(LibraryCacheWithWriter, VanishedStampMeansReloadEveryCall)
{
    GetParam().set_notes({"1"});
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    ASSERT_EQ(unlink(stamp_file), 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(loads(), 4u);
    GetParam().not_reported();  // a new stamp ends the reloading
    EXPECT_EQ(Quillet_ReportNeeded(), 0);
    EXPECT_EQ(Quillet_ReportNeeded(), 0);
    EXPECT_EQ(loads(), 5u);
}

TEST_P(LibraryCacheWithWriter, StampsAreComparedOnTheirFirst63Characters)
{
    const std::string head(63, '7');
    GetParam().set_notes({"1"});
    write_file(stamp_file, head + "first tail");
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    write_file(stamp_file, head + "second tail");
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(loads(), 1u);
    write_file(stamp_file, std::string(62, '7') + "8" + "first tail");
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(loads(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Writers, LibraryCacheWithWriter, testing::Values(files_written_here, peer_process), case_name());

TEST(LibraryCache, StampsNamePidTimeAndCounter)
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

TEST(LibraryCache, UnwritableStampStillSavesTheRecord)
{
    // A directory that is not empty cannot be removed to make room for the
    // stamp, so no stamp can be written.
    ASSERT_EQ(mkdir(stamp_file, 0755), 0);
    write_file("/var/quillet.change/kept", "");
    test_list list({"1"});
    ASSERT_EQ(Quillet_SetNotes(list.head()), 1);
    expect_stored();
    EXPECT_TRUE(file_exists("/var/quillet.change/kept"));
    ASSERT_EQ(unlink("/var/quillet.change/kept"), 0);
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

class LibraryCacheLoadStatus : public testing::TestWithParam<status_case> {};

TEST_P(LibraryCacheLoadStatus, OnlyTheLow16BitsCount)
{
    const status_case &c = GetParam();
    save_stored(0, {"1"});
    host_fault_set(c.point, 0, 1, c.status);
    EXPECT_EQ(Quillet_ReportNeeded(), c.loads ? 1 : 0);
    EXPECT_EQ(Quillet_NotReported(), 0);  // the next call loads again
    EXPECT_EQ(expect_stored().reported, 1);
    EXPECT_EQ(host_records_outstanding(), 1);  // no record is leaked on the way
}

INSTANTIATE_TEST_SUITE_P(Cases, LibraryCacheLoadStatus, testing::Values(
    status_case{"zero", HOST_VARLOAD, 0, true},
    status_case{"one", HOST_VARLOAD, 1, true},
    status_case{"one_with_high_bits", HOST_VARLOAD, 0x10001, true},
    status_case{"zero_with_high_bits", HOST_VARLOAD, 0x70000, true},
    status_case{"two_with_record_left_behind", HOST_VARLOAD, 2, false},
    status_case{"minus_one", HOST_VARLOAD, -1, false},
    status_case{"two_with_high_bits", HOST_VARLOAD, 0x10002, false},
    status_case{"zero_without_record", HOST_VARLOAD_BARE, 0, false},
    status_case{"two_without_record", HOST_VARLOAD_BARE, 2, false}),
    case_name());

TEST(LibraryCache, FailedLoadLeavesNothingCached)
{
    EXPECT_EQ(Quillet_ReportNeeded(), 0);
    EXPECT_EQ(QUILLETCFG_config, nullptr);
    save_stored(0, {"1"});
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(loads(), 2u);
}

// A reload builds the new record while the old one is still held and
// releases the old one after: freed first, its heap could go back to the
// system and the load would fault every page in again. So the store's read
// of the file sees both records.
long records_at_first_read = -1;

void note_records_at_first_read(host_fault_point point)
{
    if (point == HOST_SYS_READ && records_at_first_read < 0)
        records_at_first_read = host_records_outstanding();
}

TEST(LibraryCache, ReloadReleasesTheOldRecordOnceTheNewIsBuilt)
{
    save_stored(0, {"1"});
    ASSERT_EQ(Quillet_ReportNeeded(), 1);
    save_as_peer(0, {"[1]", "[2]"}, "other");
    host_fault_observe(note_records_at_first_read);
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    host_fault_observe(nullptr);
    EXPECT_EQ(records_at_first_read, 2);
    EXPECT_EQ(host_records_outstanding(), 1);
    EXPECT_EQ(texts_of(QUILLETCFG_config->notes), (texts{"[1]", "[2]"}));
}

// A reload that fails leaves what a first load that fails leaves: the old
// record is released, and only a record the store left behind is kept.
struct failed_reload_case {
    const char *what;
    host_fault_point point;
    int value;
    bool left_behind;
};

class LibraryCacheFailedReload : public testing::TestWithParam<failed_reload_case> {};

TEST_P(LibraryCacheFailedReload, LeavesNothingOfTheOldRecord)
{
    const failed_reload_case &c = GetParam();
    save_stored(0, {"1"});
    ASSERT_EQ(Quillet_ReportNeeded(), 1);
    save_as_peer(0, {"[1]", "[2]"}, "other");
    host_fault_set(c.point, 0, 1, c.value);
    EXPECT_EQ(Quillet_ReportNeeded(), 0);
    EXPECT_EQ(QUILLETCFG_config != nullptr, c.left_behind);
    EXPECT_EQ(host_records_outstanding(), c.left_behind ? 1 : 0);
    EXPECT_EQ(Quillet_ReportNeeded(), 1);  // the next call loads again
    EXPECT_EQ(texts_of(QUILLETCFG_config->notes), (texts{"[1]", "[2]"}));
    EXPECT_EQ(host_records_outstanding(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, LibraryCacheFailedReload, testing::Values(
    failed_reload_case{"file_unreadable", HOST_SYS_READ, EIO, false},
    failed_reload_case{"file_missing", HOST_SYS_OPEN, ENOENT, false},
    failed_reload_case{"status_without_record", HOST_VARLOAD_BARE, 2, false},
    failed_reload_case{"status_with_record_left_behind", HOST_VARLOAD, 2, true},
    failed_reload_case{"success_without_record", HOST_VARLOAD_BARE, 0, false}),
    case_name());

TEST(LibraryCache, ReadingOperationsNeverWrite)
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

// A failed save, whether the store kept the old file or had put the new one
// in place when a later step failed: the failure is reported, a new stamp
// is still written (the file may have changed, so other processes must
// reload), and this process drops its record and loads whatever the file
// holds at its next call.
struct failed_save_case {
    const char *what;
    int (*operation)();
    int result;
    bool new_file_in_place;
};

int set_new_notes()
{
    test_list list({"\"new\""});
    return Quillet_SetNotes(list.head());
}

class LibraryFailedSave : public testing::TestWithParam<failed_save_case> {};

TEST_P(LibraryFailedSave, IsReportedStampedAndTheFileReloaded)
{
    const failed_save_case &c = GetParam();
    save_stored(0, {"\"old\""});
    write_file(stamp_file, "1-1-1");
    ASSERT_EQ(Quillet_ReportNeeded(), 1);  // the old record is cached
    failed_save::next(c.new_file_in_place);
    EXPECT_EQ(c.operation(), c.result);
    host_fault_observe(nullptr);
    EXPECT_EQ(QUILLETCFG_config, nullptr);
    std::string stamp = current_stamp().value_or("");
    EXPECT_TRUE(std::regex_match(stamp, std::regex(std::to_string(getpid()) + R"(-\d+-0)"))) << stamp;

    const stored_record file = expect_stored();
    if (c.new_file_in_place)
        EXPECT_NE(file.notes, texts{"\"old\""});
    else
        EXPECT_EQ(file.notes, texts{"\"old\""});
    const unsigned long loads_before = loads();
    EXPECT_EQ(Quillet_ReportNeeded(), file.reported == 0 && !file.notes.empty() ? 1 : 0);
    EXPECT_EQ(loads(), loads_before + 1);
    ASSERT_NE(QUILLETCFG_config, nullptr);
    EXPECT_EQ(QUILLETCFG_config->reported, file.reported);
    EXPECT_EQ(texts_of(QUILLETCFG_config->notes), file.notes);
    EXPECT_EQ(host_records_outstanding(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, LibraryFailedSave, testing::Values(
    failed_save_case{"set_notes_old_file_kept", set_new_notes, 0, false},
    failed_save_case{"set_notes_new_file_in_place", set_new_notes, 0, true},
    failed_save_case{"reported_old_file_kept", Quillet_Reported, -3, false},
    failed_save_case{"reported_new_file_in_place", Quillet_Reported, -3, true},
    failed_save_case{"not_reported_old_file_kept", Quillet_NotReported, -3, false},
    failed_save_case{"not_reported_new_file_in_place", Quillet_NotReported, -3, true}),
    case_name());

// The stamp's mode is fixed whatever the umask of the process that saves,
// and a save corrects a stamp found with another: a stamp others could
// write would let them pass an old stamp off as new, one they could not
// read would hide every save from them.
struct stamp_mode_case {
    const char *what;
    mode_t umask;
    int found_mode;  // the stamp as the save finds it; -1: none
};

class LibraryStampMode : public testing::TestWithParam<stamp_mode_case> {};

mode_t stamp_mode()
{
    struct stat info;
    EXPECT_EQ(lstat(stamp_file, &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    return info.st_mode & 07777;
}

TEST_P(LibraryStampMode, Is0644AfterEverySave)
{
    const stamp_mode_case &c = GetParam();
    if (c.found_mode >= 0) {
        write_file(stamp_file, "1-1-1");
        ASSERT_EQ(chmod(stamp_file, static_cast<mode_t>(c.found_mode)), 0);
    }
    const mode_t saved_umask = umask(c.umask);
    test_list list({"1"});
    EXPECT_EQ(Quillet_SetNotes(list.head()), 1);
    EXPECT_EQ(stamp_mode(), 0644u);
    ASSERT_EQ(chmod(stamp_file, 0666), 0);
    EXPECT_EQ(Quillet_NotReported(), 0);
    EXPECT_EQ(stamp_mode(), 0644u);
    umask(saved_umask);
}

INSTANTIATE_TEST_SUITE_P(Cases, LibraryStampMode, testing::Values(
    stamp_mode_case{"umask_0", 0, -1},
    stamp_mode_case{"umask_077", 077, -1},
    stamp_mode_case{"umask_022_found_0666", 022, 0666},
    stamp_mode_case{"umask_077_found_0600", 077, 0600}),
    case_name());

} // namespace
