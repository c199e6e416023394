// The marking of quillet report knows what was saved since the export: the
// same texts stored again during the send are not the exported notes; a
// record another process marked says so; a marking that cannot be saved
// sends nothing. And the savers' wait for their turn: few tries of the
// lock, and a refusal behind many savers named as such.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostplatform/host_faults.h"
#include "support.h"
#include "tool_support.h"
#if QUILLET_TEST_SAVE_TURN
#include "quillet/host_save_turn.h"
#include "quillet/quillet.h"
#endif

namespace {

// A sender that appends what it was given to /var/sent.log, tells that it
// has started (/var/started), and holds its report until /var/go exists.
const std::vector<std::string> holding_sender = {
    "sh", "-c", "{ cat \"$1\"; echo; } >>/var/sent.log; touch /var/started; "
                "while [ ! -e /var/go ]; do sleep 0.01; done",
    "sender", "{}"};

class ToolMarking : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir("/var/tmp", 0700), 0);
        setenv("TMPDIR", "/var/tmp", 1);
        save_stored(0, {"\"a\""});
    }
    void TearDown() override { write_file("/var/go", ""); }
};

// --- What was saved during the send ---------------------------------------

struct step {
    std::string program;  // the tool or the peer
    std::vector<std::string> args;
};

enum after { pending, marked, dropped };

struct saved_during_send {
    const char *what;
    std::vector<step> steps;  // run in order while the sender holds ["a"]
    int report_exit;
    texts notes;       // stored afterwards
    after state;
    const char *says;  // in the report's message ("": nothing printed)
    bool also_without_turn = false;  // holds also built against a device's store
};

class ToolMarkingDuringTheSend : public ToolMarking, public testing::WithParamInterface<saved_during_send> {};

// The report's sender holds ["a"] while the steps save; then it ends with
// 0. Only the exported notes are ever marked: a note stored again with the
// same text stays pending (exit 8), as does everything after a save that
// was not only an append; appends alone leave the appended notes pending
// and the exported ones marked. A record another process marked is named
// as the file holds it.
TEST_P(ToolMarkingDuringTheSend, MarksOnlyTheExportedNotes)
{
    const saved_during_send &c = GetParam();
    if (!tool_holds_save_turn && !c.also_without_turn)
        GTEST_SKIP() << "built against a device's store, the marking decides on the content alone";
    pid_t reporter = start_program(QUILLET_TEST_CLI, report_args({}, holding_sender), {"", "", "/var/report.err"});
    wait_for("/var/started");
    for (const step &s : c.steps) {
        program_result r = run_program(s.program, s.args);
        EXPECT_EQ(r.exit_code, 0) << s.args[0] << ": " << r.err;
    }
    write_file("/var/go", "");
    const std::string err_path = "/var/report.err";
    EXPECT_EQ(wait_program(reporter), c.report_exit) << read_file(err_path.c_str());
    const std::string said = read_file(err_path.c_str());
    if (*c.says == '\0') {
        EXPECT_EQ(said, "");
    } else {
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
    }
    stored_record stored = expect_stored();
    EXPECT_EQ(stored.notes, c.notes);
    if (c.state == pending) {
        EXPECT_EQ(stored.reported, 0);
    } else if (c.state == dropped) {
        EXPECT_EQ(stored.reported, 1);
    } else {
        EXPECT_GT(stored.reported, 1);
    }
    EXPECT_EQ(read_file("/var/sent.log"), "[\"a\"]\n") << "one send, of the exported note";
}

const std::string tool = QUILLET_TEST_CLI;
const std::string peer = QUILLET_TEST_PEER;
const char changed[] = "the notes changed while sending; they stay pending";

INSTANTIATE_TEST_SUITE_P(Cases, ToolMarkingDuringTheSend, testing::Values(
    saved_during_send{"dropped_then_the_same_note_added", {{tool, {"dropped"}}, {tool, {"add", "\"a\""}}}, 8,
                      {"\"a\""}, pending, changed},
    saved_during_send{"the_same_note_set", {{tool, {"set", "\"a\""}}}, 8, {"\"a\""}, pending, changed},
    saved_during_send{"a_caller_drops_and_sets_the_same_note", {{peer, {"notreported", "set", "\"a\"", "--"}}}, 8,
                      {"\"a\""}, pending, changed},
    saved_during_send{"reported_then_the_same_note_and_another_added",
                      {{tool, {"reported"}}, {tool, {"add", "\"a\"", "\"b\""}}}, 8, {"\"a\"", "\"b\""}, pending,
                      changed},
    saved_during_send{"added_then_set", {{tool, {"add", "\"b\""}}, {tool, {"set", "\"a\"", "\"b\""}}}, 8,
                      {"\"a\"", "\"b\""}, pending, changed},
    saved_during_send{"two_adds", {{tool, {"add", "\"b\""}}, {tool, {"add", "\"a\""}}}, 0, {"\"b\"", "\"a\""},
                      pending, ""},
    saved_during_send{"dropped_elsewhere", {{tool, {"dropped"}}}, 8, {}, dropped,
                      "another process marked the notes dropped while sending; the record says dropped", true},
    saved_during_send{"reported_elsewhere", {{peer, {"reported"}}}, 8, {}, marked,
                      "another process marked the notes reported while sending; the record says reported at ", true}),
    case_name());

// --- A marking that cannot be saved ---------------------------------------

// Mounts a fresh tmpfs of size bytes on /var/flash (the private /var's).
void mount_flash(const char *size)
{
    std::string options = std::string("size=") + size + ",mode=0755";
    ASSERT_EQ(mount("tmpfs", flash_dir, "tmpfs", 0, options.c_str()), 0) << strerror(errno);
}

struct unsavable_marking {
    const char *what;
    void (*make)();     // makes the marking impossible, with ["a"] stored
    bool needs_turn;    // only where the tool holds the host store's savers' turn
    const char *says;
};

void read_only_flash()
{
    ASSERT_NO_FATAL_FAILURE(mount_flash("1m"));
    save_stored(0, {"\"a\""});
    ASSERT_EQ(mount("tmpfs", flash_dir, "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
}

void full_flash()
{
    ASSERT_NO_FATAL_FAILURE(mount_flash("256k"));
    save_stored(0, {"\"a\""});
    fill_file("/var/flash/filler");
}

void lock_file_that_cannot_be_replaced()
{
    ASSERT_EQ(unlink(config_lock_path), 0);
    ASSERT_EQ(mkdir(config_lock_path, 0700), 0);
    write_file((std::string(config_lock_path) + "/inside").c_str(), "");
}

class ToolMarkingUnsavable : public ToolMarking, public testing::WithParamInterface<unsavable_marking> {};

// When the marking could not be saved, the report sends nothing (the
// service would send the same notes again at every retry) and exits 6 with
// the cause; the notes stay pending.
TEST_P(ToolMarkingUnsavable, SendsNothing)
{
    const unsavable_marking &c = GetParam();
    if (c.needs_turn && !tool_holds_save_turn)
        GTEST_SKIP() << "built against a device's store, the tool takes no savers' turn";
    ASSERT_NO_FATAL_FAILURE(c.make());
    write_file("/var/go", "");
    program_result r = cli(report_args({}, holding_sender));
    EXPECT_EQ(r.exit_code, 6) << r.err;
    EXPECT_NE(r.err.find("the marking could not be saved: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was sent, the notes stay pending"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists("/var/sent.log")) << "the sender ran";
    stored_record stored = expect_stored();
    EXPECT_EQ(stored.notes, texts{"\"a\""});
    EXPECT_EQ(stored.reported, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolMarkingUnsavable, testing::Values(
    unsavable_marking{"read_only_flash", read_only_flash, false, "/var/flash is on a read-only file system"},
    unsavable_marking{"full_flash", full_flash, false, "no space on the file system of /var/flash"},
    unsavable_marking{"lock_file_that_cannot_be_replaced", lock_file_that_cannot_be_replaced, true,
                      "the savers' turn for /var/flash/quillet.cfg could not be taken"}),
    case_name());

// --- The savers' wait -------------------------------------------------------

#if QUILLET_TEST_SAVE_TURN

double seconds_now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A process that holds the savers' turn and, with save, saves under it
// now and then, until /var/stop exists; /var/holding says it holds it.
pid_t holder(bool save)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (quillet_host_hold_save_turn(config_file) != CONFIG_OK)
            _exit(1);
        write_file("/var/holding", "");
        for (int i = 0; !file_exists("/var/stop"); i++) {
            if (save) {
                test_list notes({std::to_string(i)});
                Quillet_SetNotes(notes.head());
            }
            const timespec pause = {0, 20 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        _exit(0);
    }
    wait_for("/var/holding");
    return pid;
}

// Saves kept waiting by a process that holds the turn and saves under it
// now and then: each tries the lock a few times (pauses that grow), not
// every millisecond; refused at the bound while saves kept passing, the
// tool names a wait behind other savers, not one saver that held the turn
// too long. (The save in this process and the tool's add wait at once.)
TEST(StoreSaveTurnWait, TriesTheLockAFewTimesAndNamesAWaitBehindOtherSavers)
{
    save_stored(0, {"\"old\""});
    pid_t other = holder(true);
    pid_t add = start_program(QUILLET_TEST_CLI, {"add", "\"x\""}, {"", "", "/var/add.err"});
    const unsigned long tries_before = host_calls(HOST_SYS_DIR_LOCK);
    const double started = seconds_now();
    test_list notes({"\"new\""});
    EXPECT_EQ(Quillet_SetNotes(notes.head()), 0) << "the turn came while held";
    const double waited = seconds_now() - started;
    const unsigned long tries = host_calls(HOST_SYS_DIR_LOCK) - tries_before;
    printf("a save waited %.2f s for a held turn and tried the lock %lu times (%.0f a second)\n", waited, tries,
           static_cast<double>(tries) / waited);
    EXPECT_LT(static_cast<double>(tries), 60 * waited + 10) << "it polls the lock";
    EXPECT_EQ(wait_program(add), 6);
    write_file("/var/stop", "");
    EXPECT_EQ(wait_program(other), 0);
    const std::string said = read_file("/var/add.err");
    EXPECT_NE(said.find("s for the savers' lock on /var/flash/quillet.cfg.lock behind other savers ("),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("held it longer"), std::string::npos) << said;
}

#endif

} // namespace
