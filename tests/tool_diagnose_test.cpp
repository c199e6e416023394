// The tool names the cause of a failed load or save: the directory, the
// file, the file system, the record's size, and for a malformed file the
// line where it stops making sense. Each case is a state of the private
// /var made here, and the tool runs in a process of its own.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostplatform/store_file.h"
#include "support.h"
#include "tool_support.h"

namespace {

// The tool run as the user nobody (for whom root's files are not writable).
program_result cli_as_nobody(const std::vector<std::string> &args)
{
    return run_program_as(65534, QUILLET_TEST_CLI, args);
}

// Whether the tool can be run as nobody here: util-linux's setpriv (the
// device board has only busybox's, which cannot change the user).
bool can_run_as_nobody()
{
    static const bool can = getuid() == 0 &&
        run_command({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "true"}).exit_code == 0;
    return can;
}

void expect_one_line(const program_result &result)
{
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
}

// What the tool says the file holds after a failed save whose cause it
// sees: the save failed before the new file was in place.
const std::string unchanged = "; nothing was changed";

const char load_prefix[] = "the configuration /var/flash/quillet.cfg could not be loaded: ";

struct load_case {
    const char *what;
    void (*make)();
    std::string cause;  // what follows load_prefix, at its start
    bool as_nobody;
};

void write_config(const std::string &text)
{
    write_file(config_file, text);
}

const load_case load_cases[] = {
    {"flash_missing", [] { ASSERT_EQ(rmdir("/var/flash"), 0); }, "the directory /var/flash does not exist", false},
    {"flash_is_a_file",
     [] {
         ASSERT_EQ(rmdir("/var/flash"), 0);
         write_file("/var/flash", "");
     },
     "/var/flash is a regular file, not a directory", false},
    {"file_is_a_directory", [] { ASSERT_EQ(mkdir(config_file, 0755), 0); }, "it is a directory, not a regular file",
     false},
    {"file_is_a_fifo", [] { ASSERT_EQ(mkfifo(config_file, 0644), 0); }, "it is a FIFO, not a regular file", false},
    {"dangling_link", [] { ASSERT_EQ(symlink("/var/nowhere", config_file), 0); },
     "it is a symbolic link to a file that does not exist", false},
    {"link_to_a_record",
     [] {
         write_file("/var/others_record", "record quillet\n\treported 0\n\tnotes 1\n\t\ttext 1\nend\n");
         ASSERT_EQ(symlink("/var/others_record", config_file), 0);
     },
     "it is a symbolic link, which the store never reads through", false},
    {"unreadable",
     [] {
         save_stored(0, {"1"});
         ASSERT_EQ(chmod(config_file, 0600), 0);
     },
     "it cannot be opened (Permission denied)", true},
    {"too_large",
     [] {
         int fd = open(config_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(ftruncate(fd, static_cast<off_t>(store_max_bytes) + 1), 0);
         close(fd);
     },
     "it is " + std::to_string(store_max_bytes + 1) + " bytes, larger than the store's limit of " +
         std::to_string(store_max_bytes) + " bytes",
     false},
    {"empty", [] { write_config(""); }, "it is empty", false},
    {"only_comments", [] { write_config("\n# nothing\n\n"); }, "it is malformed at line 3: the file holds no record",
     false},
    {"wrong_record", [] { write_config("record other\nend\n"); },
     "it is malformed at line 1: expected \"record quillet\"", false},
    {"unknown_member", [] { write_config("record quillet\n\treported 0\n\tcolour 3\nend\n"); },
     "it is malformed at line 3: expected \"reported N\", \"notes N\" or \"end\"", false},
    {"member_twice", [] { write_config("record quillet\n\tnotes 0\n# between\n\tnotes 0\nend\n"); },
     "it is malformed at line 4: \"notes\" is given twice", false},
    {"number_with_plus", [] { write_config("record quillet\n\treported +5\nend\n"); },
     "it is malformed at line 2: \"reported\" needs a 64-bit whole number", false},
    {"number_too_large", [] { write_config("record quillet\n\treported 99999999999999999999\nend\n"); },
     "it is malformed at line 2: \"reported\" needs a 64-bit whole number", false},
    {"bad_count", [] { write_config("record quillet\n\tnotes two\nend\n"); },
     "it is malformed at line 2: \"notes\" needs a count of notes", false},
    {"bad_node", [] { write_config("record quillet\n\tnotes 2\n\t\ttext 1\n\t\tnil\nend\n"); },
     "it is malformed at line 4: expected item 2 of 2 of \"notes\" (\"text ...\" or \"null\")", false},
    {"bad_escape", [] { write_config("record quillet\n\tnotes 1\n\t\ttext \"a\\qb\"\nend\n"); },
     "it is malformed at line 3: a backslash in the text starts no escape the store writes", false},
    {"escaped_nul", [] { write_config("record quillet\n\tnotes 1\n\t\ttext \"\\x00\"\nend\n"); },
     "it is malformed at line 3: a backslash", false},
    {"nul_byte", [] { write_config(std::string("record quillet\n\tnotes 1\n\t\ttext \"a\0b\"\nend\n", 39)); },
     "it is malformed at line 3: it holds a NUL byte", false},
    {"cut_in_the_notes", [] { write_config("record quillet\n\tnotes 3\n\t\ttext 1\n\t\tnull\n"); },
     "it is malformed at line 4: the file ends after 2 of 3 notes", false},
    {"end_without_line_end", [] { write_config("record quillet\n\treported 0\nend"); },
     "it is malformed at line 3: the file ends without \"end\" (its last line has no line end)", false},
    {"after_end", [] { write_config("record quillet\nend\n\n\tnotes 0\n"); },
     "it is malformed at line 4: nothing may follow \"end\"", false},
};

class ToolLoadFailure : public testing::TestWithParam<load_case> {};

// Every command that needs the record names the same cause, exits 4 and
// changes nothing (the others: ToolLoadFailure.NamedByEveryCommand).
TEST_P(ToolLoadFailure, NamesItsCause)
{
    const load_case &c = GetParam();
    c.make();
    if (c.as_nobody && !can_run_as_nobody())
        GTEST_SKIP() << "needs root and util-linux's setpriv to run the tool as another user";
    for (auto args : std::vector<std::vector<std::string>>{{"status"}, {"json"}, {"reported"}, {"dropped"}}) {
        program_result result = c.as_nobody ? cli_as_nobody(args) : cli(args);
        EXPECT_EQ(result.exit_code, 4) << args[0] << ": " << result.err;
        EXPECT_EQ(result.out, "") << args[0];
        EXPECT_NE(result.err.find(load_prefix + c.cause), std::string::npos) << args[0] << ": " << result.err;
        expect_one_line(result);
    }
    EXPECT_FALSE(current_stamp());
    // status --json: the same message in its object.
    program_result result = c.as_nobody ? cli_as_nobody({"status", "--json"}) : cli({"status", "--json"});
    EXPECT_EQ(result.exit_code, 4);
    auto object = nlohmann::json::parse(result.out);
    EXPECT_EQ(object["state"], "unknown");
    EXPECT_EQ(object["error"].get<std::string>().find(load_prefix + c.cause), 0u) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolLoadFailure, testing::ValuesIn(load_cases), case_name());

struct command_case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
};

// The commands that report, add, ask or watch name the cause as status
// does, for a missing /var/flash and for a malformed record with its line:
// report and add exit 4; needed -v exits 1 as needed does, and watch shows
// "nothing" (its lines are states) with the cause beside it.
TEST(ToolLoadFailure, NamedByEveryCommand)
{
    const std::string malformed = "it is malformed at line 2: expected \"reported N\", \"notes N\" or \"end\"";
    const std::vector<command_case> reading{{{"report", "--", "true"}, 4, ""}, {{"needed", "-v"}, 1, ""}};
    std::vector<command_case> all = reading;
    all.push_back({{"add", "1"}, 4, ""});
    all.push_back({{"watch", "--timeout", "0"}, 1, "nothing\n"});
    struct state {
        const char *what;
        std::function<void()> make;
        std::string cause;
        const std::vector<command_case> &commands;
    };
    // (With no /var/flash, an add cannot take the savers' turn, nor can
    // watch watch the directory: each says so.)
    const state states[] = {
        {"flash_missing", [] { ASSERT_EQ(rmdir("/var/flash"), 0); }, "the directory /var/flash does not exist", reading},
        {"malformed",
         [] {
             ASSERT_EQ(mkdir("/var/flash", 0755), 0);
             write_config("record quillet\n\tcolour 3\nend\n");
         },
         malformed, all},
    };
    for (const state &s : states) {
        s.make();
        for (const command_case &c : s.commands) {
            program_result result = cli(c.args);
            EXPECT_EQ(result.exit_code, c.exit_code) << s.what << ", " << c.args[0] << ": " << result.err;
            EXPECT_EQ(result.out, c.out) << s.what << ", " << c.args[0];
            EXPECT_NE(result.err.find(load_prefix + s.cause), std::string::npos)
                << s.what << ", " << c.args[0] << ": " << result.err;
            expect_one_line(result);
        }
    }
}

// A file that the tool's check finds well formed still loads: the check
// follows the store (comments, indentation, a missing member, null nodes).
TEST(ToolLoadFailure, WellFormedFileLoads)
{
    write_config("# made by hand\nrecord quillet\n\n  notes 2\n\t\ttext {\"a\":\"\\x01\\n\"}\n   null\nend\n# after\n");
    program_result result = cli({"status"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "pending: 2 notes to report\n");
}

// Holds the savers' lock, as a saver stopped in its save would, for as
// long as this test's process lives.
void hold_the_savers_lock()
{
    save_stored(0, {"1"});
    int lock = open(config_lock_path, O_WRONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    ASSERT_EQ(fcntl(lock, F_OFD_SETLK, &whole), 0);
}

// A flash of 64 KiB holding a record of one note; options: the tmpfs's.
void flash_of_64_kib(const char *options)
{
    ASSERT_EQ(mount("tmpfs", "/var/flash", "tmpfs", 0, options), 0);
    save_stored(0, {"1"});
}

struct save_case {
    const char *what;
    void (*make)();
    std::vector<std::string> args;
    size_t note_bytes;    // standard input: one string note of this many bytes (0: none); made when the case runs
    std::string message;  // a part of standard error
    bool as_nobody;
};

const save_case save_cases[] = {
    {"set_flash_missing", [] { ASSERT_EQ(rmdir("/var/flash"), 0); }, {"set", "1"}, 0,
     "the notes could not be stored: the directory /var/flash does not exist" + unchanged, false},
    {"set_flash_is_a_file",
     [] {
         ASSERT_EQ(rmdir("/var/flash"), 0);
         write_file("/var/flash", "");
     },
     {"set", "1"}, 0, "the notes could not be stored: /var/flash is a regular file, not a directory" + unchanged,
     false},
    {"set_file_is_a_directory", [] { ASSERT_EQ(mkdir(config_file, 0755), 0); }, {"set", "1"}, 0,
     "the notes could not be stored: /var/flash/quillet.cfg is a directory, which the store cannot replace" +
         unchanged,
     false},
    {"set_not_writable", [] {}, {"set", "1"}, 0,
     "the notes could not be stored: /var/flash is not writable (Permission denied)" + unchanged, true},
    {"reported_not_writable", [] { save_stored(0, {"1"}); }, {"reported"}, 0,
     "the marking could not be saved: /var/flash is not writable (Permission denied)" + unchanged, true},
    // (A note of nearly the limit: an input past the limit is refused as it is read.)
    {"set_too_large", [] {}, {"set", "-"}, store_max_bytes - 20,
     "the notes could not be stored: the record would be " + std::to_string(store_max_bytes + 30) +
         " bytes, more than the store's limit of " + std::to_string(store_max_bytes) + " bytes" + unchanged,
     false},
    {"set_lock_held_past_the_bound", [] { hold_the_savers_lock(); }, {"set", "1"}, 0,
     "the notes could not be stored: another process held the savers' lock on /var/flash/quillet.cfg.lock past "
     "the bound of " + std::to_string(store_save_lock_wait_ms) + " ms" + unchanged,
     false},
    {"set_lock_file_of_another_user",
     [] {
         save_stored(0, {"1"});
         ASSERT_EQ(chmod("/var/flash", 0777), 0);
     },
     {"set", "2"}, 0,
     "the notes could not be stored: the savers' lock file /var/flash/quillet.cfg.lock belongs to user 0 (root): "
     "only its owner and root may save" + unchanged,
     true},
    {"add_full_flash", [] { flash_of_64_kib("size=64k"); }, {"add", "-"}, 200000,
     " bytes free, the record needs 200059)" + unchanged, false},
    // The store keeps the call that failed: no look from outside shows it.
    {"add_leftover_temporary_is_a_directory",
     [] {
         save_stored(0, {"1"});
         ASSERT_EQ(mkdir("/var/flash/quillet.cfg.tmp", 0755), 0);
         ASSERT_EQ(mkdir("/var/flash/quillet.cfg.tmp/in", 0755), 0);
     },
     {"add", "2"}, 0,
     "the notes could not be stored: the store's save of /var/flash/quillet.cfg could not remove the temporary "
     "file a saver left (unlink: Is a directory)" + unchanged,
     false},
    {"set_full_flash_that_counts_no_inodes", [] { flash_of_64_kib("size=64k,nr_inodes=0"); }, {"set", "-"}, 200000,
     " bytes free, the record needs 200050)" + unchanged, false},
};

class ToolSaveFailure : public testing::TestWithParam<save_case> {};

// Fills /var/flash to its last byte.
void fill_the_flash()
{
    int fd = open("/var/flash/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    static const char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    close(fd);
}

TEST_P(ToolSaveFailure, NamesItsCause)
{
    const save_case &c = GetParam();
    c.make();
    const bool had_file = file_exists(config_file);
    const std::string before = had_file ? read_file(config_file) : "";
    if (c.as_nobody && !can_run_as_nobody())
        GTEST_SKIP() << "needs root and util-linux's setpriv to run the tool as another user";
    const std::string input = c.note_bytes > 0 ? "\"" + std::string(c.note_bytes, 'x') + "\"\n" : "";
    program_result result = c.as_nobody ? cli_as_nobody(c.args) : cli(c.args, input);
    EXPECT_EQ(result.exit_code, 6) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    expect_one_line(result);
    EXPECT_EQ(file_exists(config_file), had_file);
    if (had_file) {
        EXPECT_EQ(read_file(config_file), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolSaveFailure, testing::ValuesIn(save_cases), case_name());

// A report on a full flash sends nothing, since its marking could not be
// saved, and names the bytes the marked record needs: the exported notes
// discarded, and the time of the report (10 digits until 2286).
TEST(ToolSaveFailure, ReportsMarkingNamesTheBytesItNeeds)
{
    flash_of_64_kib("size=64k");
    fill_the_flash();
    // "record quillet", "\treported T", "\tnotes 0", "end", each with its line end.
    const size_t marked_bytes = 15 + 21 + 9 + 4;
    program_result result = cli({"report", "--", "sh", "-c", "echo sent > /var/sent"});
    EXPECT_EQ(result.exit_code, 6) << result.err;
    EXPECT_NE(result.err.find("the marking could not be saved: no space on the file system of /var/flash for the "
                              "marked record (" + std::to_string(marked_bytes) + " bytes; 0 bytes free); nothing "
                              "was sent, the notes stay pending"),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(file_exists("/var/sent"));
    expect_one_line(result);
    EXPECT_EQ(expect_stored().notes, texts{"1"});
}

// An add holds the savers' turn before it saves: when the lock file is
// another user's, the turn says so, as the store's status tells it.
TEST(ToolSaveTurn, AnotherUsersLockFileIsNamedAsSuch)
{
    if (!tool_holds_save_turn)
        GTEST_SKIP() << "built against a device's store, an add holds no savers' turn";
    if (!can_run_as_nobody())
        GTEST_SKIP() << "needs root and util-linux's setpriv to run the tool as another user";
    save_stored(0, {"1"});
    ASSERT_EQ(chmod("/var/flash", 0777), 0);
    const std::string before = read_file(config_file);
    program_result result = cli_as_nobody({"add", "2"});
    EXPECT_EQ(result.exit_code, 6) << result.err;
    EXPECT_NE(result.err.find("the savers' turn for /var/flash/quillet.cfg could not be taken (its lock file "
                              "belongs to another user: only its owner and root may save); nothing was stored"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(read_file(config_file), before);
}

struct unsynced_case {
    const char *what;
    std::vector<std::string> args;
    long long reported;  // the new record's (-1: a time of the report)
    texts notes;
};

class ToolUnsyncedSave : public testing::TestWithParam<unsynced_case> {};

// When only the store's final directory sync fails, the save fails with
// the new file in place: the tool says so, as the store kept it, and never
// that nothing changed.
TEST_P(ToolUnsyncedSave, SaysTheFileMayHoldTheNewRecord)
{
    if (const char *why = why_no_preloaded_shim())
        GTEST_SKIP() << why;
    const unsynced_case &c = GetParam();
    save_stored(0, {"1"});
    std::vector<std::string> command{"env", std::string("LD_PRELOAD=") + QUILLET_TEST_READ_FAULT,
                                     "QUILLET_TEST_DIR_SYNC_FAULT=1", QUILLET_TEST_CLI};
    command.insert(command.end(), c.args.begin(), c.args.end());
    program_result result = run_command(command);
    EXPECT_EQ(result.exit_code, 6) << result.err;
    EXPECT_NE(result.err.find("the new record is in place, but the store's save of /var/flash/quillet.cfg could "
                              "not sync the directory (fsync: Input/output error): a power cut may still undo it"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find(unchanged), std::string::npos) << result.err;
    expect_one_line(result);
    stored_record stored = expect_stored();
    if (c.reported < 0)
        EXPECT_GT(stored.reported, 1);
    else
        EXPECT_EQ(stored.reported, c.reported);
    EXPECT_EQ(stored.notes, c.notes);
}

INSTANTIATE_TEST_SUITE_P(Commands, ToolUnsyncedSave, testing::Values(
    unsynced_case{"set", {"set", "2"}, 0, {"2"}},
    unsynced_case{"add", {"add", "2"}, 0, {"1", "2"}},
    unsynced_case{"reported", {"reported"}, -1, {}},
    unsynced_case{"dropped", {"dropped"}, 1, {}},
    unsynced_case{"report", {"report", "--", "true"}, -1, {}}),
    case_name());

} // namespace
