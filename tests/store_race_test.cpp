// Two processes saving at once, made deterministic by holding one of them
// at a chosen step of its save (the peer's "hold") while the other saves;
// and the savers' lock: only a process that may save can hold it, and a
// saver waits for it a bounded time.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "hostplatform/store_file.h"
#include "platform/config_store.h"
#include "quillet/quillet_cfg.h"
#include "special_files.h"
#include "support.h"
#if QUILLET_TEST_SAVE_TURN
#include "quillet/host_save_turn.h"
#endif

namespace {

constexpr const char *temporary_file = config_temporary_path;
constexpr const char *lock_file = config_lock_path;

double seconds_now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A saves and is held right after its rename, before its stamp; B saves
// meanwhile. A's stamp then overwrites B's, but A notices B's save and
// loads the file at its next call, so both agree with the file: B's notes.
TEST(StoreRace, ASaveLandingInAnothersSaveLeavesNoStaleView)
{
    held_peer a({"hold", "dirsync", "set", "\"a\"", "--", "json", "/var/a.json"});
    ASSERT_TRUE(a.wait_held());
    test_list b_notes({"\"b\""});
    ASSERT_EQ(Quillet_SetNotes(b_notes.head()), 1);  // B renames after A
    EXPECT_EQ(a.finish(), "set 1\njson 0\n");

    EXPECT_EQ(read_file("/var/a.json"), "[\"b\"]");  // A answers from the file
    ASSERT_EQ(Quillet_GetJson("/var/b.json"), 0);
    EXPECT_EQ(read_file("/var/b.json"), "[\"b\"]");
    EXPECT_EQ(expect_stored().notes, texts{"\"b\""});
}

// A has saved and read everything but the stamp it replaces; right before
// it opens the stamp to write, B makes its whole save (a preloaded shim runs
// it). A reads B's stamp through the descriptor it then writes with, so it
// loads the file at its next call: both agree with the file, B's notes.
TEST(StoreRace, ASaveStampedRightBeforeAnothersStampWriteLeavesNoStaleView)
{
    std::vector<std::string> emulator = emulator_words();
    std::string b;
    for (const std::string &word : emulator)
        b += word + " ";
    b += std::string(QUILLET_TEST_PEER) + " set '\"b\"' -- >/dev/null";
    std::vector<std::string> command{"env", "QUILLET_STAMP_PATH=" + std::string(stamp_file),
                                     "QUILLET_BEFORE_STAMP_WRITE=" + b};
    // qemu-user takes the guest's preload as an option; natively (or under
    // valgrind) it is the environment's.
    bool qemu = !emulator.empty() && emulator[0].find("qemu") != std::string::npos;
    if (!qemu)
        command.push_back(std::string("LD_PRELOAD=") + QUILLET_TEST_STAMP_WRITE_SHIM);
    command.insert(command.end(), emulator.begin(), emulator.end());
    if (qemu)
        command.insert(command.end(), {"-E", std::string("LD_PRELOAD=") + QUILLET_TEST_STAMP_WRITE_SHIM});
    command.insert(command.end(), {QUILLET_TEST_PEER, "set", "\"a\"", "--", "json", "/var/a.json"});
    program_result a = run_command(command);
    EXPECT_EQ(a.exit_code, 0) << a.err;
    EXPECT_EQ(a.out, "set 1\njson 0\n");

    EXPECT_EQ(read_file("/var/a.json"), "[\"b\"]");  // A answers from the file
    EXPECT_EQ(expect_stored().notes, texts{"\"b\""});
}

// A saver held while it writes its temporary keeps it: a second saver
// neither removes nor shares it, but waits for its turn and saves after.
TEST(StoreRace, ALiveSaversTemporaryIsNeverTakenFromIt)
{
    held_peer a({"hold", "write", "set", "\"a\"", "--"});
    ASSERT_TRUE(a.wait_held());
    ASSERT_TRUE(file_exists(temporary_file));

    pid_t b = fork();
    ASSERT_GE(b, 0);
    if (b == 0) {
        test_list notes({"\"b\""});
        _exit(Quillet_SetNotes(notes.head()) == 1 ? 0 : 1);
    }
    usleep(200 * 1000);  // (on a slow machine B is only later: no false failure)
    int status;
    EXPECT_EQ(waitpid(b, &status, WNOHANG), 0) << "the second saver did not wait for its turn";
    EXPECT_TRUE(file_exists(temporary_file));

    EXPECT_EQ(a.finish(), "set 1\n");
    ASSERT_EQ(waitpid(b, &status, 0), b);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(file_exists(temporary_file));
    EXPECT_EQ(expect_stored().notes, texts{"\"b\""});
}

// A user without write access takes every lock it can: an exclusive flock
// on the directory and on the record, a read lock on the record, and on
// the lock file whatever lock it can open it for (none: it is 0600). A
// root saver is not held up by any of them.
TEST(StoreSaveLock, AUserWhoCannotSaveCannotHoldSavesUp)
{
    save_stored(0, {"\"old\""});
    struct stat info;
    ASSERT_EQ(stat(lock_file, &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        close(report[0]);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        char held[4] = {'-', '-', '-', '-'};  // what it holds: directory, record, read lock, lock file
        int dir = open("/var/flash", O_RDONLY | O_DIRECTORY);
        held[0] = dir >= 0 && flock(dir, LOCK_EX | LOCK_NB) == 0 ? 'd' : '-';
        int record = open(config_file, O_RDONLY);
        held[1] = record >= 0 && flock(record, LOCK_EX | LOCK_NB) == 0 ? 'f' : '-';
        struct flock read_lock = {};
        read_lock.l_type = F_RDLCK;
        int record_again = open(config_file, O_RDONLY);
        held[2] = record_again >= 0 && fcntl(record_again, F_OFD_SETLK, &read_lock) == 0 ? 'r' : '-';
        for (int flags : {O_RDWR, O_WRONLY, O_RDONLY}) {
            int lock = open(lock_file, flags);
            struct flock any = {};
            any.l_type = flags == O_RDONLY ? F_RDLCK : F_WRLCK;
            if (lock >= 0 && fcntl(lock, F_OFD_SETLK, &any) == 0) {
                held[3] = 'L';
                break;
            }
        }
        if (write(report[1], held, sizeof held) != sizeof held)
            _exit(4);
        pause();  // holding what it got, until killed
        _exit(0);
    }
    close(report[1]);
    char held[5] = {};
    ASSERT_EQ(read(report[0], held, 4), 4);
    close(report[0]);
    EXPECT_STREQ(held, "dfr-") << "directory, record, read lock, lock file";

    test_list notes({"\"new\""});
    EXPECT_EQ(Quillet_SetNotes(notes.head()), 1);
    EXPECT_EQ(expect_stored().notes, texts{"\"new\""});
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

// What stands at the savers' lock path before a save: something no saver
// can hold a turn on (replaced before the save waits for anyone), or a
// lock file of a looser mode on which another user holds a lock from
// before (tightened at once; the held lock makes the save wait the bound,
// and the store names the wait).
struct lock_path_case {
    const char *what;
    void (*make)();
    mode_t loose_mode;  // 0: an odd file; else the lock file's mode, another user holding a lock on it
};

const lock_path_case lock_path_cases[] = {
    {"link_to_a_file", [] { make_link_to_a_file(lock_file); }, 0},
    {"dangling_link", [] { ASSERT_EQ(symlink("/var/nowhere", lock_file), 0); }, 0},
    {"directory", [] { make_directory(lock_file); }, 0},
    {"fifo", [] { make_fifo(lock_file); }, 0},
    {"mode_0644_read_locked_by_nobody", [] {}, 0644},
    {"mode_0666_write_locked_by_nobody", [] {}, 0666},
};

// The store's status of a save of notes.
int store_save(const texts &notes)
{
    test_list list(notes);
    quillet *record = QUILLETCFG_quillet_alloc();
    record->notes = stringlist_copy(list.head());
    int status = config_varsave(QUILLETCFG_struct, config_file, &record);
    config_varfree(QUILLETCFG_struct, &record);
    return status;
}

// A child that became nobody and holds a lock on the lock file (a read
// lock through a read-only open, else a write lock), until killed; -1 when
// it could not.
pid_t nobody_holding_a_lock()
{
    int report[2];
    if (pipe(report) != 0)
        return -1;
    pid_t other = fork();
    if (other == 0) {
        close(report[0]);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        for (int flags : {O_WRONLY, O_RDONLY}) {
            int lock = open(lock_file, flags);
            struct flock any = {};
            any.l_type = flags == O_RDONLY ? F_RDLCK : F_WRLCK;
            if (lock >= 0 && fcntl(lock, F_OFD_SETLK, &any) == 0) {
                if (write(report[1], "L", 1) != 1)
                    _exit(4);
                pause();
            }
        }
        _exit(5);
    }
    close(report[1]);
    char held = 0;
    bool holds = other > 0 && read(report[0], &held, 1) == 1 && held == 'L';
    close(report[0]);
    if (!holds && other > 0) {
        kill(other, SIGKILL);
        waitpid(other, nullptr, 0);
        return -1;
    }
    return other;
}

mode_t lock_mode()
{
    struct stat info;
    return lstat(lock_file, &info) == 0 && S_ISREG(info.st_mode) ? info.st_mode & 07777 : 0;
}

class StoreLockPath : public NoHang, public testing::WithParamInterface<lock_path_case> {};

TEST_P(StoreLockPath, IsMadeSoundBeforeTheSaveWaits)
{
    const lock_path_case &c = GetParam();
    save_stored(0, {"\"old\""});
    const std::string old_file = read_file(config_file);
    ASSERT_EQ(unlink(lock_file), 0);
    if (c.loose_mode == 0) {
        c.make();
        EXPECT_EQ(store_save({"\"new\""}), CONFIG_OK);
        EXPECT_EQ(expect_stored().notes, texts{"\"new\""});
        EXPECT_EQ(lock_mode(), 0600u) << "a regular lock file of mode 0600 in its place";
        if (strcmp(c.what, "link_to_a_file") == 0) {
            EXPECT_EQ(read_file("/var/target"), "precious");
        }
        return;
    }
    write_file(lock_file, "");
    ASSERT_EQ(chmod(lock_file, c.loose_mode), 0);
    pid_t other = nobody_holding_a_lock();
    ASSERT_GT(other, 0) << "nobody could not take a lock on a lock file of mode 0" << std::oct << c.loose_mode;
    EXPECT_EQ(store_save({"\"new\""}), CONFIG_ERR_LOCK_WAIT) << "held past the bound, and named so";
    EXPECT_EQ(lock_mode(), 0600u) << "tightened by the saver";
    EXPECT_EQ(read_file(config_file), old_file);
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    EXPECT_EQ(nobody_holding_a_lock(), -1) << "nobody can no longer take a lock";
    EXPECT_EQ(store_save({"\"new\""}), CONFIG_OK);
    EXPECT_EQ(expect_stored().notes, texts{"\"new\""});
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreLockPath, testing::ValuesIn(lock_path_cases), case_name());

// A lock file of another user, whatever its mode, is named as the cause of
// a save refused to a user who is neither its owner nor root; nothing is
// written and the lock file stays as it was.
TEST(StoreSaveLock, AnotherUsersLockFileIsNamed)
{
    save_stored(0, {"\"old\""});
    const std::string old_file = read_file(config_file);
    ASSERT_EQ(chmod("/var/flash", 0777), 0);
    for (mode_t mode : {0600, 0666}) {
        ASSERT_EQ(chmod(lock_file, mode), 0);
        pid_t saver = fork();
        ASSERT_GE(saver, 0);
        if (saver == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                _exit(3);
            _exit(store_save({"\"nobody's\""}) == CONFIG_ERR_LOCK_OWNER ? 0 : 1);
        }
        int status;
        ASSERT_EQ(waitpid(saver, &status, 0), saver);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "mode 0" << std::oct << mode;
        EXPECT_EQ(lock_mode(), mode);
        EXPECT_EQ(read_file(config_file), old_file);
    }
}

// A saver stopped in the middle of its save holds the lock. A second saver
// waits for it only up to the bound, then its save fails; the file is whole
// (the old record), and the stopped saver's temporary is left to it.
TEST(StoreSaveLock, AStoppedSaverHoldsOthersUpOnlyToTheBound)
{
    save_stored(0, {"\"old\""});
    const std::string old_file = read_file(config_file);
    held_peer a({"hold", "write", "set", "\"a\"", "--"});
    ASSERT_TRUE(a.wait_held());

    test_list b_notes({"\"b\""});
    const double started = seconds_now();
    EXPECT_EQ(Quillet_SetNotes(b_notes.head()), 0);
    const double waited = seconds_now() - started;
    printf("a save held up by a stopped saver failed after %.2f s (bound %ld ms)\n", waited, store_save_lock_wait_ms);
    EXPECT_GE(waited, static_cast<double>(store_save_lock_wait_ms) / 1e3 - 0.01) << "it did not wait its turn";
    EXPECT_EQ(read_file(config_file), old_file);
    EXPECT_TRUE(file_exists(temporary_file)) << "the stopped saver's temporary was taken";

    EXPECT_EQ(a.finish(), "set 1\n");
    EXPECT_FALSE(file_exists(temporary_file));
    EXPECT_EQ(expect_stored().notes, texts{"\"a\""});
    // The failed saver answers from the file at its next call.
    ASSERT_EQ(Quillet_GetJson("/var/b.json"), 0);
    EXPECT_EQ(read_file("/var/b.json"), "[\"a\"]");
}

// Savers that are each pid 1 of a pid namespace of their own, saving at
// the same time: they share no temporary, so every save that says it
// succeeded left a whole file, and the file always loads.
TEST(StoreRace, SaversWithTheSamePidInTwoNamespacesNeverShareATemporary)
{
    const int saves = 100;
    std::vector<pid_t> savers;
    for (int who = 0; who < 2; who++) {
        pid_t outer = fork();
        ASSERT_GE(outer, 0);
        if (outer == 0) {
            if (unshare(CLONE_NEWPID) != 0)
                _exit(3);
            pid_t inner = fork();  // pid 1 of the new namespace
            if (inner == 0) {
                for (int i = 0; i < saves; i++) {
                    test_list notes({"{\"who\":" + std::to_string(who) + ",\"i\":" + std::to_string(i) + "}"});
                    if (getpid() != 1 || Quillet_SetNotes(notes.head()) != 1)
                        _exit(1);
                }
                _exit(0);
            }
            int status;
            _exit(inner > 0 && waitpid(inner, &status, 0) == inner && WIFEXITED(status) ? WEXITSTATUS(status) : 2);
        }
        savers.push_back(outer);
    }
    for (pid_t saver : savers) {
        int status;
        ASSERT_EQ(waitpid(saver, &status, 0), saver);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a save failed or was not pid 1";
    }
    texts notes = expect_stored().notes;
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]->find(",\"i\":" + std::to_string(saves - 1) + "}"), 8u);  // a last save won
    EXPECT_FALSE(file_exists(temporary_file));
}

#if QUILLET_TEST_SAVE_TURN
// Whether another process can take the savers' lock now (without waiting).
bool another_process_takes_the_turn()
{
    pid_t other = fork();
    if (other == 0) {
        int lock = open(lock_file, O_WRONLY | O_CLOEXEC);
        struct flock whole = {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        _exit(lock >= 0 && fcntl(lock, F_OFD_SETLK, &whole) == 0 ? 0 : 1);
    }
    return wait_program(other) == 0;
}

// The turn held across saves (host_save_turn.h): no other saver can take
// it meanwhile, the holder's own saves pass (and leave it held), one turn
// is held at a time, and its release lets the others in.
TEST(StoreRace, AHeldTurnKeepsOtherSaversOutAndLetsTheHoldersSavesPass)
{
    ASSERT_EQ(quillet_host_hold_save_turn(config_file), CONFIG_OK);
    EXPECT_NE(quillet_host_hold_save_turn(config_file), CONFIG_OK);
    EXPECT_FALSE(another_process_takes_the_turn());
    test_list notes({"\"mine\""});
    EXPECT_EQ(Quillet_SetNotes(notes.head()), 1);
    EXPECT_EQ(Quillet_Reported(), 0);
    EXPECT_FALSE(another_process_takes_the_turn());
    EXPECT_GT(expect_stored().reported, 1);
    quillet_host_release_save_turn();
    EXPECT_TRUE(another_process_takes_the_turn());
    quillet_host_release_save_turn();  // (none held: nothing to do)
}
#endif

} // namespace
