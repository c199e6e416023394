// Every failure in turn: for each starting state, each exported operation
// and each platform or C library call that the operation makes, the n-th
// such call fails (n = 1, 2, ... until the operation makes no more). Each
// combination runs in a fresh child process, which checks the result, the
// configuration file, leaks, and what the next call then says.
#include <errno.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "hostplatform/host_faults.h"
#include "libc_faults.h"
#include "support.h"

namespace {

const char out_file[] = "/var/out.json";
const long long report_time = 1766420000;

struct start_state {
    const char *name;
    bool loadable;
    bool pending;
    std::function<void()> make;
};

const start_state states[] = {
    {"no file", false, false, [] {}},
    {"nothing to report", true, false, [] { save_stored(0, {}); }},
    {"pending", true, true, [] { save_stored(0, {"{\"n\":1}", "[2]"}); }},
    {"reported", true, false, [] { save_stored(report_time, {}); }},
    {"dropped", true, false, [] { save_stored(1, {}); }},
    {"unloadable", false, false, [] { write_file(config_file, "record quillet\n\treported 0\n"); }},
};

enum op_kind { op_set, op_needed, op_reported, op_notreported, op_json };
const char *const op_names[] = {"Quillet_SetNotes", "Quillet_ReportNeeded", "Quillet_Reported",
                                "Quillet_NotReported", "Quillet_GetJson"};

enum fault_kind { fault_none, fault_host, fault_libc };

struct fault {
    const char *name;
    fault_kind kind;
    int point;
    int value;
};

const fault faults[] = {
    {"nothing fails", fault_none, 0, 0},
    {"record allocation", fault_host, HOST_ALLOCSTRUCT, 0},
    {"list copy", fault_host, HOST_STRINGLIST_COPY, 0},
    {"load status 2, record left", fault_host, HOST_VARLOAD, 2},
    {"load status -1", fault_host, HOST_VARLOAD, -1},
    {"load status 0, no record", fault_host, HOST_VARLOAD_BARE, 0},
    {"load status 0x10002", fault_host, HOST_VARLOAD_BARE, 0x10002},
    {"store save", fault_host, HOST_VARSAVE, CONFIG_ERR_WRITE},
    {"stamp open for reading", fault_libc, LIBC_STAMP_OPEN_READ, 0},
    {"stamp open for writing", fault_libc, LIBC_STAMP_OPEN_WRITE, 0},
    {"output open", fault_libc, LIBC_OUTPUT_OPEN, 0},
    {"output write", fault_libc, LIBC_OUTPUT_WRITE, 0},
    {"output close", fault_libc, LIBC_OUTPUT_CLOSE, 0},
    {"generator construct throws", fault_host, HOST_GEN_CONSTRUCT, 0},
    {"generator array open throws", fault_host, HOST_GEN_ARRAY_OPEN, 0},
    {"generator value throws", fault_host, HOST_GEN_VALUE, 0},
    {"generator array close throws", fault_host, HOST_GEN_ARRAY_CLOSE, 0},
    {"generator result throws", fault_host, HOST_GEN_RESULT, 0},
    {"generator yields no text", fault_host, HOST_GEN_NO_RESULT, 0},
    {"store open (EACCES)", fault_host, HOST_SYS_OPEN, EACCES},
    {"store fstat (EIO)", fault_host, HOST_SYS_FSTAT, EIO},
    {"store read (EIO)", fault_host, HOST_SYS_READ, EIO},
    {"store write (ENOSPC)", fault_host, HOST_SYS_WRITE, ENOSPC},
    {"store fchmod (EPERM)", fault_host, HOST_SYS_FCHMOD, EPERM},
    {"store fsync (EIO)", fault_host, HOST_SYS_FSYNC, EIO},
    {"store close (EIO)", fault_host, HOST_SYS_CLOSE, EIO},
    {"store rename (EROFS)", fault_host, HOST_SYS_RENAME, EROFS},
    {"store unlink (EROFS)", fault_host, HOST_SYS_UNLINK, EROFS},
    {"store directory open (ENOENT)", fault_host, HOST_SYS_DIR_OPEN, ENOENT},
    {"store directory lock (ENOLCK)", fault_host, HOST_SYS_DIR_LOCK, ENOLCK},
    {"store directory sync (EIO)", fault_host, HOST_SYS_DIR_SYNC, EIO},
};

// Where the failing call of the store's system calls fell: in a load or in
// a save, and which call of its kind it was there.
struct sys_fault_place {
    bool in_save;
    int nth;
};

int watched_point = -1;
unsigned long watched_call;
unsigned long calls_in_phase[HOST_FAULT_POINTS];
bool phase_is_save;
std::optional<sys_fault_place> sys_place;

void watch_calls(host_fault_point point)
{
    if (point == HOST_VARLOAD || point == HOST_VARSAVE) {
        phase_is_save = point == HOST_VARSAVE;
        std::fill(std::begin(calls_in_phase), std::end(calls_in_phase), 0);
    }
    calls_in_phase[point]++;
    if (point == watched_point && host_calls(point) == watched_call)
        sys_place = sys_fault_place{phase_is_save, static_cast<int>(calls_in_phase[point])};
}

// Failed system calls that leave the operation whole: closing a file that
// was only read, releasing the directory lock or closing the directory (the
// lock goes with the descriptor), and syncing the directory after the
// rename (the new file is in place; it may only not yet be durable).
bool harmless(host_fault_point point, const sys_fault_place &place)
{
    if (!place.in_save)
        return point == HOST_SYS_CLOSE;
    return (point == HOST_SYS_DIR_LOCK && place.nth == 2) || (point == HOST_SYS_CLOSE && place.nth == 2) ||
           point == HOST_SYS_DIR_SYNC;
}

bool is(const fault &f, host_fault_point point)
{
    return f.kind == fault_host && f.point == point;
}

bool is(const fault &f, libc_fault_point point)
{
    return f.kind == fault_libc && f.point == point;
}

unsigned long calls_at(const fault &f)
{
    if (f.kind == fault_host)
        return host_calls(static_cast<host_fault_point>(f.point));
    if (f.kind == fault_libc)
        return libc_calls(static_cast<libc_fault_point>(f.point));
    return 0;
}

// The result that the operation must give, or INT_MIN for an exception.
const int throws = -1000;

bool is_sys(const fault &f)
{
    return f.kind == fault_host && f.point >= HOST_SYS_OPEN;
}

int expected_result(const start_state &state, op_kind op, const fault &f, bool hit)
{
    bool sys_failed = hit && is_sys(f) && sys_place && !harmless(static_cast<host_fault_point>(f.point), *sys_place);
    bool load_ok = state.loadable && !(hit && (is(f, HOST_VARLOAD) || is(f, HOST_VARLOAD_BARE))) &&
                   !(sys_failed && !sys_place->in_save);
    bool save_ok = !(hit && is(f, HOST_VARSAVE)) && !(sys_failed && sys_place->in_save);
    switch (op) {
    case op_set:
        if (hit && (is(f, HOST_ALLOCSTRUCT) || is(f, HOST_STRINGLIST_COPY)))
            return 0;
        return save_ok ? 1 : 0;
    case op_needed:
        return load_ok && state.pending ? 1 : 0;
    case op_reported:
    case op_notreported:
        if (!load_ok)
            return -1;
        return save_ok ? 0 : -3;
    case op_json:
        if (!load_ok)
            return -2;
        if (!hit)
            return 0;
        if (is(f, HOST_GEN_CONSTRUCT) || is(f, HOST_GEN_ARRAY_OPEN) || is(f, HOST_GEN_VALUE) ||
            is(f, HOST_GEN_ARRAY_CLOSE) || is(f, HOST_GEN_RESULT))
            return throws;
        if (is(f, HOST_GEN_NO_RESULT))
            return -4;
        if (is(f, LIBC_OUTPUT_OPEN))
            return -1;
        if (is(f, LIBC_OUTPUT_WRITE) || is(f, LIBC_OUTPUT_CLOSE))
            return -5;
        return 0;
    }
    return 0;
}

int run_op(op_kind op)
{
    switch (op) {
    case op_set: {
        test_list list({"{\"new\":1}"});
        return Quillet_SetNotes(list.head());
    }
    case op_needed:
        return Quillet_ReportNeeded();
    case op_reported:
        return Quillet_Reported();
    case op_notreported:
        return Quillet_NotReported();
    case op_json:
        return Quillet_GetJson(out_file);
    }
    return 0;
}

// Runs one combination; in a child process. Returns the exit code: 0 when
// all held and the fault was reached, 10 when it was not reached, 1 else.
int run_combination(const start_state &state, op_kind op, const fault &f, int skip)
{
    state.make();
    if (state.loadable)
        write_file(stamp_file, "1-1-1");
    const std::string before = read_file(config_file);
    const bool existed = file_exists(config_file);
    host_fault_reset();
    libc_fault_reset();
    libc_fault_watch_output(out_file);
    watched_point = is_sys(f) ? f.point : -1;
    watched_call = static_cast<unsigned long>(skip) + 1;
    host_fault_observe(watch_calls);
    if (f.kind == fault_host)
        host_fault_set(static_cast<host_fault_point>(f.point), skip, 1, f.value);
    if (f.kind == fault_libc)
        libc_fault_set(static_cast<libc_fault_point>(f.point), skip, 1);

    int result;
    try {
        result = run_op(op);
    } catch (const std::runtime_error &) {
        result = throws;
    }
    const bool hit = f.kind != fault_none && calls_at(f) > static_cast<unsigned long>(skip);
    host_fault_observe(nullptr);
    host_fault_reset();
    libc_fault_reset();

    std::ostringstream problems;
    int expected = expected_result(state, op, f, hit);
    if (result != expected)
        problems << " result " << result << ", expected " << expected << ";";

    // A result that says the change was made is true of the file, and one
    // that says it failed leaves the file as it was.
    bool changed = (op == op_set && result == 1) || ((op == op_reported || op == op_notreported) && result == 0);
    auto stored = load_stored();
    if (changed) {
        long long want = op == op_set ? 0 : op == op_notreported ? 1 : -1;
        texts notes = op == op_set ? texts{"{\"new\":1}"} : texts{};
        if (!stored || (want >= 0 ? stored->reported != want : stored->reported <= 1) || stored->notes != notes)
            problems << " the file does not hold the new record;";
    } else if (file_exists(config_file) != existed || read_file(config_file) != before) {
        problems << " the file changed;";
    }
    if (file_exists("/var/flash/quillet.cfg.tmp"))
        problems << " a temporary was left;";
    if (host_slab_outstanding() != 0)
        problems << " JSON text not released;";
    if (host_records_outstanding() > 1)
        problems << " records leaked;";

    // The next call sees the state the file holds: the new one after a
    // change, else the old one (a process whose save failed loads again).
    int needed = Quillet_ReportNeeded();
    int want_needed = changed ? (op == op_set ? 1 : 0) : (state.loadable && state.pending ? 1 : 0);
    if (needed != want_needed)
        problems << " next Quillet_ReportNeeded " << needed << ", expected " << want_needed << ";";
    if ((changed || state.loadable) && Quillet_GetJson(out_file) != 0)
        problems << " next Quillet_GetJson failed;";

    if (!problems.str().empty()) {
        fprintf(stderr, "%s, %s, %s (call %d):%s\n", state.name, op_names[op], f.name, skip + 1,
                problems.str().c_str());
        return 1;
    }
    return hit || f.kind == fault_none ? 0 : 10;
}

void clear_var()
{
    unlink(config_file);
    unlink(stamp_file);
    unlink(out_file);
}

TEST(Faults, EveryFailureInTurn)
{
    int combinations = 0;
    int failures = 0;
    std::vector<int> reached(std::size(faults));
    for (const start_state &state : states) {
        for (int op = op_set; op <= op_json; op++) {
            for (size_t fault_index = 0; fault_index < std::size(faults); fault_index++) {
                const fault &f = faults[fault_index];
                for (int skip = 0;; skip++) {
                    clear_var();
                    fflush(nullptr);
                    pid_t child = fork();
                    ASSERT_GE(child, 0);
                    if (child == 0) {
                        int code = run_combination(state, static_cast<op_kind>(op), f, skip);
                        fflush(nullptr);
                        exit(code);  // exit(), not _exit(): leak checkers look at the end
                    }
                    int status;
                    ASSERT_EQ(waitpid(child, &status, 0), child);
                    if (WIFEXITED(status) && WEXITSTATUS(status) == 10)
                        break;  // this operation makes no further such call
                    combinations++;
                    reached[fault_index]++;
                    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                        failures++;
                        ADD_FAILURE() << state.name << ", " << op_names[op] << ", " << f.name << " (call "
                                      << skip + 1 << "): " << (WIFSIGNALED(status) ? "crashed" : "wrong");
                    }
                    if (f.kind == fault_none)
                        break;
                }
            }
        }
    }
    printf("fault harness: %d combinations of state, operation and failing call; %d failed\n", combinations,
           failures);
    for (size_t i = 0; i < std::size(faults); i++)  // a seam that is never reached is broken
        EXPECT_GT(reached[i], 0) << faults[i].name;
}

} // namespace
