// Every failure in turn: for each starting state, each exported operation
// and each platform call, system call of the store, C library call and
// allocation (operator new; malloc, calloc, realloc, strdup) that the
// operation makes, the n-th such call fails (n = 1, 2, ... until the
// operation makes no more). Each combination runs in a fresh child process,
// which checks that the result is true (of the file, the export and the
// cached record), that the file is whole and stamped when it changed, that
// no descriptor, record, JSON text or other block is left over, and what
// the next calls then say.
#include <errno.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <new>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "hostplatform/host_faults.h"
#include "libc_faults.h"
#include "quillet/quillet_cfg.h"
#include "support.h"

namespace {

const char out_file[] = "/var/out.json";
const long long report_time = 1766420000;

struct start_state {
    const char *name;
    bool loadable;
    bool pending;
    std::function<void()> make;
    bool temporary_left = false;  // a temporary stands beside the file, which only a save removes
};

// Notes enough for a file beyond 16 KiB (the line reader's first buffer
// when it is not told the file's size; a load, told it, reads it whole
// into one), so that the export grows its text many times; the last one
// nested deep enough that checking it allocates.
texts many_notes()
{
    texts notes;
    for (int i = 0; i < 200; i++)
        notes.push_back("{\"i\":" + std::to_string(i) + ",\"pad\":\"" + std::string(200, 'p') + "\"}");
    notes.push_back(std::string(40, '[') + std::string(40, ']'));
    return notes;
}

const start_state states[] = {
    {"no file", false, false, [] {}},
    {"nothing to report", true, false, [] { save_stored(0, {}); }},
    {"pending", true, true, [] { save_stored(0, {"{\"n\":1}", "[2]"}); }},
    {"pending, 42 KiB", true, true, [] { save_stored(0, many_notes()); }},
    // Exported as the notes with a text, in order: [[1],[3]].
    {"pending, notes without text", true, true, [] { save_stored(0, {std::nullopt, "[1]", std::nullopt, "[3]"}); }},
    {"reported", true, false, [] { save_stored(report_time, {}); }},
    {"dropped", true, false, [] { save_stored(1, {}); }},
    {"unloadable", false, false, [] { write_file(config_file, "record quillet\n\treported 0\n"); }},
    // A save finds the temporary when it creates its own, and removes it.
    {"pending, a temporary left by a saver that died", true, true,
     [] {
         save_stored(0, {"[1]"});
         write_file(config_temporary_path, "record quillet\n\treported 0\n\tnotes\n");
     },
     true},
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
    {"store save lock (ENOLCK)", fault_host, HOST_SYS_DIR_LOCK, ENOLCK},
    {"store directory sync (EIO)", fault_host, HOST_SYS_DIR_SYNC, EIO},
    {"operator new", fault_libc, LIBC_OPERATOR_NEW, 0},
    {"malloc, calloc, realloc or strdup", fault_libc, LIBC_ALLOCATION, 0},
};

// Where the failing call of the store's system calls fell, as the observer
// saw it: in a load or in a save, and in a save, whether the new file had
// already been renamed into place.
struct sys_fault_place {
    bool in_save;
    bool after_rename;
};

int watched_point = -1;
unsigned long watched_call;
bool phase_is_save;
bool renamed_in_phase;
std::optional<sys_fault_place> sys_place;

void watch_calls(host_fault_point point)
{
    if (point == HOST_VARLOAD || point == HOST_VARSAVE) {
        phase_is_save = point == HOST_VARSAVE;
        renamed_in_phase = false;
    }
    if (point == watched_point && host_calls(point) == watched_call)
        sys_place = sys_fault_place{phase_is_save, renamed_in_phase};
    if (point == HOST_SYS_RENAME)
        renamed_in_phase = true;  // (only the one failing call fails: a rename seen before it succeeded)
}

// What a failing system call of the store does to the operation, from where
// it fell: in a load only closing the file (which was only read) leaves the
// load whole; in a save every call up to the rename is needed, and after it
// the new file is in place, so only syncing the directory, which makes the
// rename durable, still fails the save (the file then holds the new
// record); releasing the lock and closing what was opened lose nothing.
enum sys_outcome { sys_harmless, sys_fails_load, sys_fails_save, sys_fails_save_new_in_place };

sys_outcome outcome_of(host_fault_point point, const sys_fault_place &place)
{
    if (!place.in_save)
        return point == HOST_SYS_CLOSE ? sys_harmless : sys_fails_load;
    if (!place.after_rename)
        return sys_fails_save;
    return point == HOST_SYS_DIR_SYNC ? sys_fails_save_new_in_place : sys_harmless;
}

bool is(const fault &f, host_fault_point point)
{
    return f.kind == fault_host && f.point == point;
}

bool is(const fault &f, libc_fault_point point)
{
    return f.kind == fault_libc && f.point == point;
}

bool is_allocation(const fault &f)
{
    return is(f, LIBC_OPERATOR_NEW) || is(f, LIBC_ALLOCATION);
}

bool is_sys(const fault &f)
{
    return f.kind == fault_host && f.point >= HOST_SYS_OPEN;
}

unsigned long calls_at(const fault &f)
{
    if (f.kind == fault_host)
        return host_calls(static_cast<host_fault_point>(f.point));
    if (f.kind == fault_libc)
        return libc_calls(static_cast<libc_fault_point>(f.point));
    return 0;
}

// Results that stand for an exception thrown by the operation.
const int throws = -1000;            // std::runtime_error (the generator's)
const int throws_bad_alloc = -1001;  // std::bad_alloc
const int throws_other = -1002;

sys_outcome sys_outcome_of(const fault &f, bool hit)
{
    if (!hit || !is_sys(f) || !sys_place)
        return sys_harmless;
    return outcome_of(static_cast<host_fault_point>(f.point), *sys_place);
}

// The results that the operation may give. For a failing allocation every
// truthful one: an operation may cope with it (and must then have done its
// work) or say that it could not complete. Otherwise the one result.
// cached: QUILLETCFG_config is not null after the operation.
std::vector<int> allowed_results(const start_state &state, op_kind op, const fault &f, bool hit, bool cached)
{
    if (hit && is_allocation(f)) {
        switch (op) {
        case op_set:
            return {1, 0};
        case op_needed:
            // 0 for a pending record only when it was not loaded.
            return state.pending && !cached ? std::vector<int>{1, 0} : std::vector<int>{state.pending ? 1 : 0};
        case op_reported:
        case op_notreported:
            return state.loadable ? std::vector<int>{0, -1, -3} : std::vector<int>{-1};
        case op_json:
            // -1: the output could not be opened (fopen's own allocation).
            return state.loadable ? std::vector<int>{0, -1, -2, -4, -5, throws_bad_alloc} : std::vector<int>{-2};
        }
    }
    sys_outcome sys = sys_outcome_of(f, hit);
    bool load_ok = state.loadable && !(hit && (is(f, HOST_VARLOAD) || is(f, HOST_VARLOAD_BARE))) &&
                   sys != sys_fails_load;
    bool save_ok = !(hit && is(f, HOST_VARSAVE)) && sys != sys_fails_save && sys != sys_fails_save_new_in_place;
    switch (op) {
    case op_set:
        if (hit && (is(f, HOST_ALLOCSTRUCT) || is(f, HOST_STRINGLIST_COPY)))
            return {0};
        return {save_ok ? 1 : 0};
    case op_needed:
        return {load_ok && state.pending ? 1 : 0};
    case op_reported:
    case op_notreported:
        if (!load_ok)
            return {-1};
        return {save_ok ? 0 : -3};
    case op_json:
        if (!load_ok)
            return {-2};
        if (!hit)
            return {0};
        if (is(f, HOST_GEN_CONSTRUCT) || is(f, HOST_GEN_ARRAY_OPEN) || is(f, HOST_GEN_VALUE) ||
            is(f, HOST_GEN_ARRAY_CLOSE) || is(f, HOST_GEN_RESULT))
            return {throws};
        if (is(f, HOST_GEN_NO_RESULT))
            return {-4};
        if (is(f, LIBC_OUTPUT_OPEN))
            return {-1};
        if (is(f, LIBC_OUTPUT_WRITE) || is(f, LIBC_OUTPUT_CLOSE))
            return {-5};
        return {0};
    }
    return {0};
}

std::string describe(const std::vector<int> &results)
{
    std::ostringstream out;
    for (size_t i = 0; i < results.size(); i++)
        out << (i > 0 ? " or " : "") << results[i];
    return out.str();
}

int run_op(op_kind op, const stringlist *new_notes)
{
    switch (op) {
    case op_set:
        return Quillet_SetNotes(new_notes);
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

// The array that an export of record gives.
std::string array_of(const stored_record &record)
{
    std::string array = "[";
    for (const auto &note : record.notes) {
        if (!note)
            continue;
        if (array.size() > 1)
            array += ",";
        array += *note;
    }
    return array + "]";
}

bool pending(const std::optional<stored_record> &record)
{
    return record && record->reported == 0 && !record->notes.empty();
}

bool same(const std::optional<stored_record> &a, const stored_record &b)
{
    return a && a->reported == b.reported && a->notes == b.notes;
}

// Runs one combination; in a child process. Right after the operation it
// writes to reached_fd whether the fault was reached ('y' or 'n'). Returns
// the exit code: 0 when all held, 1 else.
int run_combination(const start_state &state, op_kind op, const fault &f, int skip, int reached_fd)
{
    state.make();
    if (state.loadable)
        write_file(stamp_file, "1-1-1");
    const std::string before = read_file(config_file);
    const bool existed = file_exists(config_file);
    const std::optional<stored_record> old_record = load_stored();
    const std::optional<std::string> old_stamp = current_stamp();
    const texts new_texts{"{\"new\":1}"};
    test_list new_notes(new_texts);
    const int descriptors = open_descriptors();
    const long records = host_records_outstanding();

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
    libc_blocks_forget_all();
    libc_allocations_arm();  // only the operation's own allocations count
    try {
        result = run_op(op, new_notes.head());
    } catch (const std::runtime_error &) {
        result = throws;
    } catch (const std::bad_alloc &) {
        result = throws_bad_alloc;
    } catch (...) {
        result = throws_other;
    }
    libc_allocations_disarm();
    const bool hit = f.kind != fault_none && calls_at(f) > static_cast<unsigned long>(skip);
    const char reached = hit || f.kind == fault_none ? 'y' : 'n';
    if (write(reached_fd, &reached, 1) != 1)
        return 1;
    host_fault_observe(nullptr);
    host_fault_reset();
    libc_fault_reset();
    const int descriptors_after = open_descriptors();
    const long records_after = host_records_outstanding();
    const bool cached = QUILLETCFG_config != nullptr;

    std::ostringstream problems;
    const std::vector<int> allowed = allowed_results(state, op, f, hit, cached);
    if (std::find(allowed.begin(), allowed.end(), result) == allowed.end())
        problems << " result " << result << ", expected " << describe(allowed) << ";";

    // A result that says the change was made is true of the file, and one
    // that says it failed leaves the file as it was; only a save whose last
    // step failed, the directory's sync, leaves the new record in place.
    const bool changing = op == op_set || op == op_reported || op == op_notreported;
    const bool changed = (op == op_set && result == 1) || ((op == op_reported || op == op_notreported) && result == 0);
    const bool new_in_place = changed || (changing && sys_outcome_of(f, hit) == sys_fails_save_new_in_place);
    const std::optional<stored_record> stored = load_stored();
    if (new_in_place) {
        long long want = op == op_set ? 0 : op == op_notreported ? 1 : -1;
        texts notes = op == op_set ? new_texts : texts{};
        if (!stored || (want >= 0 ? stored->reported != want : stored->reported <= 1) || stored->notes != notes)
            problems << " the file does not hold the new record;";
    } else if (file_exists(config_file) != existed || read_file(config_file) != before) {
        problems << " the file changed;";
    }
    // A file that changed is stamped, so that other processes load it.
    const bool file_changed = file_exists(config_file) != existed || read_file(config_file) != before;
    if (file_changed && !(hit && is(f, LIBC_STAMP_OPEN_WRITE)) && current_stamp() == old_stamp)
        problems << " the file changed but the stamp did not;";
    if (file_exists(config_temporary_path) && !(state.temporary_left && !file_changed))
        problems << " a temporary was left;";

    // Nothing leaks: descriptors, the generator's text, records beyond the
    // one the library caches.
    if (descriptors_after != descriptors)
        problems << " " << descriptors_after - descriptors << " descriptors left open;";
    if (host_slab_outstanding() != 0)
        problems << " JSON text not released;";
    if (records_after - records != (cached ? 1 : 0))
        problems << " " << records_after - records << " records outstanding, " << (cached ? 1 : 0)
                 << " cached;";
    // A record the library keeps is the one in the file.
    if (cached && !same(stored, stored_record{QUILLETCFG_config->reported, texts_of(QUILLETCFG_config->notes)}))
        problems << " the cached record is not the file's;";

    // The output file: the whole array on success, a part on -5, untouched
    // otherwise (and by every other operation).
    const std::string want_array = old_record ? array_of(*old_record) : "";
    if (op == op_json && result == 0) {
        if (read_file(out_file) != want_array)
            problems << " the output holds '" << read_file(out_file) << "', expected '" << want_array << "';";
    } else if (op == op_json && result == -5) {
        if (want_array.compare(0, read_file(out_file).size(), read_file(out_file)) != 0)
            problems << " the output holds '" << read_file(out_file) << "', no part of '" << want_array << "';";
    } else if (file_exists(out_file)) {
        problems << " the output file was written;";
    }

    // The next call sees the state that the file holds (a process whose
    // save failed loads again).
    int needed = Quillet_ReportNeeded();
    int want_needed = pending(stored) ? 1 : 0;
    if (needed != want_needed)
        problems << " next Quillet_ReportNeeded " << needed << ", expected " << want_needed << ";";
    unlink(out_file);
    int exported = Quillet_GetJson(out_file);
    if (stored ? exported != 0 || read_file(out_file) != array_of(*stored) : exported != -2)
        problems << " next Quillet_GetJson " << exported << " '" << read_file(out_file) << "';";

    // Once the cached record is released, nothing that the operation
    // allocated is left (where blocks are followed; the sanitizer and
    // valgrind builds check leaks their own way).
    config_varfree(QUILLETCFG_struct, &QUILLETCFG_config);
    const long live = libc_blocks_live();
    if (live > 0)
        problems << " " << live << " blocks that the operation allocated were never freed;";

    if (!problems.str().empty()) {
        fprintf(stderr, "%s, %s, %s (call %d):%s\n", state.name, op_names[op], f.name, skip + 1,
                problems.str().c_str());
        return 1;
    }
    return 0;
}

void clear_var()
{
    unlink(config_file);
    unlink(stamp_file);
    unlink(out_file);
}

// One test a fault, so that the faults run side by side (under valgrind
// the whole table takes minutes): each runs every state and operation with
// the n-th such call failing in turn.
class Faults : public testing::TestWithParam<size_t> {};  // the fault's index in faults

TEST_P(Faults, EveryFailureInTurn)
{
    const fault &f = faults[GetParam()];
    if (is_allocation(f)) {
        if (const char *why = libc_allocation_faults_unavailable(static_cast<libc_fault_point>(f.point))) {
            printf("fault harness: %s left out: %s\n", f.name, why);
            return;
        }
    }
    int combinations = 0;
    int failures = 0;
    for (const start_state &state : states) {
        for (int op = op_set; op <= op_json; op++) {
            for (int skip = 0;; skip++) {
                clear_var();
                int reached_pipe[2];
                ASSERT_EQ(pipe(reached_pipe), 0);
                fflush(nullptr);
                pid_t child = fork();
                ASSERT_GE(child, 0);
                if (child == 0) {
                    close(reached_pipe[0]);
                    int code = run_combination(state, static_cast<op_kind>(op), f, skip, reached_pipe[1]);
                    fflush(nullptr);
                    exit(code);  // exit(), not _exit(): leak checkers look at the end
                }
                close(reached_pipe[1]);
                int status;
                ASSERT_EQ(waitpid(child, &status, 0), child);
                char reached_byte = 0;  // none: the child ended within the operation
                ssize_t got = read(reached_pipe[0], &reached_byte, 1);
                close(reached_pipe[0]);
                const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
                if (got == 1 && reached_byte == 'n' && clean)
                    break;  // this operation makes no further such call
                combinations++;
                if (!clean) {
                    failures++;
                    ADD_FAILURE() << state.name << ", " << op_names[op] << ", " << f.name << " (call " << skip + 1
                                  << "): "
                                  << (WIFSIGNALED(status) ? "crashed" : got != 1 ? "ended in the operation" : "wrong");
                }
                // The last one: no fault, the fault not reached, or no
                // word of it (going on could repeat the same end).
                if (f.kind == fault_none || got != 1 || reached_byte == 'n')
                    break;
            }
        }
    }
    printf("fault harness: %s: %d combinations of state, operation and failing call; %d failed\n", f.name,
           combinations, failures);
    EXPECT_GT(combinations, 0) << "a seam that is never reached is broken";
}

INSTANTIATE_TEST_SUITE_P(Each, Faults, testing::Range<size_t>(0, std::size(faults)),
                         [](const testing::TestParamInfo<size_t> &param) {
                             std::string name = faults[param.param].name;
                             for (char &c : name)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

} // namespace
