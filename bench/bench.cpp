// Benchmarks of quillet, each beside its floor in the same run (the least
// the same work costs without the library: the same system calls, by hand)
// and beside SQLite doing the same work. For N notes of about 200 bytes.
//
// Run in a private /var (like the tests), on its tmpfs or, with
// QUILLET_BENCH_STORAGE set, with /var/flash on a file system of that kind
// in a loop-mounted image (QUILLET_BENCH_IMAGE). After the runs a table gives
// each benchmark's ratio to its floor or peer and the targets it is held to,
// and what each save costs the system: its calls, device flushes and bytes.
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/perf_event.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "common/json_check.h"
#include "platform/config_store.h"
#include "quillet/paths.h"
#include "quillet/quillet.h"
#include "tests/private_var.h"

namespace {

constexpr const char *config_file = config_path;
constexpr const char *stamp_file = stamp_path;
const char out_file[] = "/var/out.json";
const char floor_file[] = "/var/floor.out";
const char write_floor_file[] = "/var/flash/floor.out";
const char durable_file[] = "/var/flash/floor.cfg";
const char durable_temporary[] = "/var/flash/floor.cfg.tmp";
const std::vector<int64_t> sizes = {0, 10, 1000, 100000};
const std::vector<int64_t> set_sizes = {1, 10, 1000, 100000};  // storing no notes stores nothing

// ---- what a save costs the system ----

// The kernel's count of this thread's system calls (the raw_syscalls
// tracepoint through perf_event_open); -1 where the kernel offers none.
int syscall_counter = -1;

void open_syscall_counter()
{
    const char events[] = "/sys/kernel/tracing/events/raw_syscalls/sys_enter/id";
    if (access(events, R_OK) != 0)
        mount("tracefs", "/sys/kernel/tracing", "tracefs", 0, nullptr);  // in this private namespace only
    std::ifstream id_file(events);
    unsigned long long id = 0;
    if (!(id_file >> id))
        return;
    perf_event_attr attr = {};
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof attr;
    attr.config = id;
    syscall_counter = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

long long syscalls_so_far()
{
    long long count = 0;
    if (syscall_counter < 0 || read(syscall_counter, &count, sizeof count) != sizeof count)
        return -1;
    return count;
}

// The loop device's own counters (/sys/block/loopN/stat): writes' sectors
// and flushes. Empty on the tmpfs.
std::string device_stat;

struct device_counts {
    double sectors_written = 0;
    double flushes = 0;
};

device_counts device_so_far()
{
    device_counts counts;
    std::ifstream stat_file(device_stat);
    std::vector<double> fields;
    for (double field; stat_file >> field;)
        fields.push_back(field);
    if (fields.size() >= 17) {  // a kernel that counts flushes
        counts.sectors_written = fields[6];
        counts.flushes = fields[15];
    }
    return counts;
}

// Counts what the iterations of a save cost beyond their time: system calls
// and, on a loop device, device flushes and bytes written. Made before the
// loop, finished after it.
class save_meter {
public:
    save_meter() : calls_(syscalls_so_far()), device_(device_so_far()) {}
    void finish(benchmark::State &state)
    {
        long long calls = syscalls_so_far();
        device_counts device = device_so_far();
        auto each = benchmark::Counter::kAvgIterations;
        if (calls_ >= 0 && calls >= 0)
            state.counters["calls"] = benchmark::Counter(static_cast<double>(calls - calls_ - 1), each);
        if (!device_stat.empty()) {
            state.counters["flushes"] = benchmark::Counter(device.flushes - device_.flushes, each);
            state.counters["device_bytes"] =
                benchmark::Counter((device.sectors_written - device_.sectors_written) * 512, each);
        }
    }

private:
    long long calls_;  // (the reading of the count is one call of its own)
    device_counts device_;
};

// Puts /var/flash on a new file system of the kind named in
// QUILLET_BENCH_STORAGE, in a loop-mounted image at QUILLET_BENCH_IMAGE,
// inside this process's private namespace: the loop device goes when the
// namespace's mount does. What a save costs on a device, where every sync
// is a flush. True when nothing was asked.
bool enter_storage()
{
    const char *kind = getenv("QUILLET_BENCH_STORAGE");
    const char *image = getenv("QUILLET_BENCH_IMAGE");
    if (kind == nullptr || *kind == '\0')
        return true;
    if (image == nullptr) {
        fprintf(stderr, "QUILLET_BENCH_STORAGE needs QUILLET_BENCH_IMAGE\n");
        return false;
    }
    std::string mkfs = std::string("mkfs.") + kind + (std::string(kind) == "ext4" ? " -q -F " : " -q -f ");
    std::string commands = "truncate -s 1G '" + std::string(image) + "' && " + mkfs + "'" + image +
                           "' >/dev/null && mount -o loop '" + image + "' " + flash_dir;
    if (system(commands.c_str()) != 0) {
        fprintf(stderr, "no %s image could be made and mounted at %s\n", kind, flash_dir);
        return false;
    }
    unlink(image);  // the loop device holds it open
    FILE *source = popen((std::string("findmnt -n -o SOURCE ") + flash_dir).c_str(), "r");
    char device[64] = {};
    if (source == nullptr || fgets(device, sizeof device, source) == nullptr) {
        fprintf(stderr, "the loop device of %s is not known\n", flash_dir);
        return false;
    }
    pclose(source);
    std::string name = device;
    name = name.substr(name.rfind('/') + 1);
    name.erase(name.find_last_not_of("\n") + 1);
    device_stat = "/sys/block/" + name + "/stat";
    printf("%s on /dev/%s, an image of 1 GiB at %s\n", kind, name.c_str(), image);
    return true;
}

// ---- fixtures ----

// N notes of about 200 bytes, as a list that frees itself; their ids start
// at first.
struct notes {
    std::vector<std::string> texts;
    std::vector<stringlist> nodes;

    explicit notes(size_t n, size_t first = 0) : texts(n), nodes(n)
    {
        for (size_t i = 0; i < n; i++) {
            texts[i] = "{\"id\":" + std::to_string(first + i) + ",\"event\":\"update\",\"detail\":\"" +
                       std::string(160, 'x') + "\",\"ok\":true}";
            nodes[i].text = &texts[i][0];
            nodes[i].next = i + 1 < n ? &nodes[i + 1] : nullptr;
        }
    }
    const stringlist *head() const { return nodes.empty() ? nullptr : &nodes[0]; }
    size_t bytes() const
    {
        size_t total = 0;
        for (const auto &text : texts)
            total += text.size();
        return total;
    }
};

// Stores n notes through the library: the file, the stamp and this
// process's cache then hold them. N = 0 stores a record without notes.
void store(size_t n)
{
    notes list(n);
    if (n > 0) {
        Quillet_SetNotes(list.head());
    } else {
        notes one(1);
        Quillet_SetNotes(one.head());
        Quillet_NotReported();
    }
}

std::string read_whole(const char *path)
{
    std::string contents;
    int fd = open(path, O_RDONLY);
    struct stat info;
    fstat(fd, &info);
    contents.resize(static_cast<size_t>(info.st_size));
    size_t got = 0;
    while (got < contents.size()) {
        ssize_t n = read(fd, &contents[got], contents.size() - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    return contents;
}

void write_stamp(const std::string &stamp)
{
    FILE *file = fopen(stamp_file, "w");
    fputs(stamp.c_str(), file);
    fclose(file);
}

// ---- the cached check and its floor ----

void cached_check(benchmark::State &state)
{
    store(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Quillet_ReportNeeded());
}

// The library's read of the stamp, done by hand: the same system calls
// (open without blocking, one read of at most 63 bytes, close).
void stamp_read_floor(benchmark::State &state)
{
    store(0);
    char buffer[64];
    for (auto _ : state) {
        int fd = open(stamp_file, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        benchmark::DoNotOptimize(read(fd, buffer, sizeof buffer - 1));
        close(fd);
    }
}

// ---- a reload after another process saved, and its floor ----

void reload(benchmark::State &state)
{
    size_t n = static_cast<size_t>(state.range(0));
    store(n);
    Quillet_NotReported();  // frees the notes: what stays is the record alone
    size_t empty_record = mallinfo2().uordblks;
    store(n);
    int64_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        write_stamp("other-" + std::to_string(round++));
        state.ResumeTiming();
        benchmark::DoNotOptimize(Quillet_ReportNeeded());
    }
    // The loaded record's heap beyond the notes' own bytes, per note (for
    // few notes the allocator's own bookkeeping drowns the figure).
    double heap = static_cast<double>(mallinfo2().uordblks) - static_cast<double>(empty_record);
    notes list(n);
    if (n >= 1000)
        state.counters["heap_over_notes_per_note"] = (heap - static_cast<double>(list.bytes())) / static_cast<double>(n);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(read_whole(config_file).size()));
}

void plain_read_floor(benchmark::State &state)
{
    store(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(read_whole(config_file));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(read_whole(config_file).size()));
}

// ---- a reload in a process that does nothing else ----

// The reload above runs beside the other benchmarks' heap. In a process that
// makes only the library's calls the record lies alone at the top of the
// heap, where the C library hands freed memory back to the system, so there
// a reload shows what the order of its allocations and frees costs. This
// program, started again with lone_reload_flag and a count of rounds (in the
// same private /var), loads the record and then times each reload after a
// stamp of another's, writing the times (nanoseconds, a line each) to its
// standard output; nothing else of it touches the heap in between.
const char lone_reload_flag[] = "--lone-reload";
const int lone_rounds_max = 10000;

bool write_all(int fd, const char *bytes, size_t count)
{
    while (count > 0) {
        ssize_t n = write(fd, bytes, count);
        if (n <= 0)
            return false;
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

int lone_reload_child(int rounds)
{
    static long long times[lone_rounds_max];
    if (rounds < 1 || rounds > lone_rounds_max)
        return 2;
    benchmark::DoNotOptimize(Quillet_ReportNeeded());
    for (int i = 0; i < rounds; i++) {
        char stamp[32];
        int length = snprintf(stamp, sizeof stamp, "lone-%d", i);
        int fd = open(stamp_file, O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0 || !write_all(fd, stamp, static_cast<size_t>(length)) || close(fd) != 0)
            return 2;
        timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        benchmark::DoNotOptimize(Quillet_ReportNeeded());
        clock_gettime(CLOCK_MONOTONIC, &end);
        times[i] = (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
    }
    for (int i = 0; i < rounds; i++) {
        char line[32];
        int length = snprintf(line, sizeof line, "%lld\n", times[i]);
        if (!write_all(1, line, static_cast<size_t>(length)))
            return 2;
    }
    return 0;
}

// Runs the lone process for rounds reloads; false when it could not be
// started (under qemu-arm a program cannot start another ARM program
// unless the host's binfmt_misc knows the emulator) or failed.
bool run_lone_reload(int rounds, std::vector<double> &seconds)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string count = std::to_string(rounds);
    char self[] = "/proc/self/exe";
    char *argv[] = {self, const_cast<char *>(lone_reload_flag), &count[0], nullptr};
    pid_t pid;
    int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return false;
    }
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    seconds.clear();
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            break;
        seconds.push_back(std::stod(text.substr(at, end - at)) / 1e9);
        at = end + 1;
    }
    return seconds.size() == static_cast<size_t>(rounds);
}

// One iteration a reload of the lone process, each with its own time.
void lone_reload(benchmark::State &state)
{
    store(static_cast<size_t>(state.range(0)));
    std::vector<double> seconds;
    if (!run_lone_reload(static_cast<int>(state.max_iterations), seconds))
        state.SkipWithError("this program could not start itself again (qemu-arm without binfmt_misc?)");
    size_t round = 0;
    for (auto _ : state)
        state.SetIterationTime(seconds[round++]);
}

// ---- storing notes, and its floor ----

// Each save stores other notes than the last, as a real one does: the
// SQLite peers write nothing for a row that does not change.
void set_notes(benchmark::State &state)
{
    const notes lists[] = {notes(static_cast<size_t>(state.range(0))), notes(static_cast<size_t>(state.range(0)), 1)};
    size_t round = 0;
    save_meter meter;
    for (auto _ : state)
        benchmark::DoNotOptimize(Quillet_SetNotes(lists[round++ % 2].head()));
    meter.finish(state);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(read_whole(config_file).size()));
}

// Writing the configuration file's bytes once: create, write, fsync, close.
void write_floor(benchmark::State &state)
{
    store(static_cast<size_t>(state.range(0)));
    const std::string bytes = read_whole(config_file);
    save_meter meter;
    for (auto _ : state) {
        int fd = open(write_floor_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        benchmark::DoNotOptimize(write(fd, bytes.data(), bytes.size()));
        fsync(fd);
        close(fd);
    }
    meter.finish(state);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

// The least an atomic, durable replacement of the file needs, done by hand:
// create a temporary, write the bytes, fsync, close, rename it over the
// file, fsync the directory.
void durable_floor(benchmark::State &state)
{
    store(static_cast<size_t>(state.range(0)));
    const std::string bytes = read_whole(config_file);
    save_meter meter;
    for (auto _ : state) {
        int fd = open(durable_temporary, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        benchmark::DoNotOptimize(write(fd, bytes.data(), bytes.size()));
        fsync(fd);
        close(fd);
        rename(durable_temporary, durable_file);
        int dir = open(flash_dir, O_RDONLY | O_DIRECTORY);
        fsync(dir);
        close(dir);
    }
    meter.finish(state);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

// The durable replacement and what the stamp protocol adds to a save, by
// hand: the stamp replaced through one descriptor (open, fstat, getpid,
// read, pwrite, close; ftruncate too when the stamp replaced was longer).
// Beside it a save shows what it costs beyond the stamp's own calls.
void durable_stamp_floor(benchmark::State &state)
{
    store(static_cast<size_t>(state.range(0)));
    const std::string bytes = read_whole(config_file);
    char buffer[64];
    struct stat info;
    unsigned int counter = 0;
    for (auto _ : state) {
        int fd = open(durable_temporary, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        benchmark::DoNotOptimize(write(fd, bytes.data(), bytes.size()));
        fsync(fd);
        close(fd);
        rename(durable_temporary, durable_file);
        int dir = open(flash_dir, O_RDONLY | O_DIRECTORY);
        fsync(dir);
        close(dir);
        int stamp = open(stamp_file, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        fstat(stamp, &info);
        char text[64];
        int length = snprintf(text, sizeof text, "%d-%lld-%u", getpid(), static_cast<long long>(time(nullptr)),
                              counter++);
        ssize_t replaced = read(stamp, buffer, sizeof buffer - 1);
        benchmark::DoNotOptimize(pwrite(stamp, text, static_cast<size_t>(length), 0));
        if (replaced < 0 || replaced > length)
            benchmark::DoNotOptimize(ftruncate(stamp, length));
        close(stamp);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

// ---- the JSON export, and its floor ----

void get_json(benchmark::State &state)
{
    store(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Quillet_GetJson(out_file));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(read_whole(out_file).size()));
}

void fwrite_floor(benchmark::State &state)
{
    store(static_cast<size_t>(state.range(0)));
    Quillet_GetJson(out_file);
    const std::string bytes = read_whole(out_file);
    for (auto _ : state) {
        FILE *file = fopen(floor_file, "w");
        benchmark::DoNotOptimize(fwrite(bytes.data(), 1, bytes.size(), file));
        fclose(file);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

// ---- the generator's check of notes, per byte ----

// The benchmark's own notes: mostly plain string bytes.
void json_check_notes(benchmark::State &state)
{
    notes list(1000);
    for (auto _ : state) {
        for (const std::string &text : list.texts)
            benchmark::DoNotOptimize(json_is_one_value(text.data(), text.size()));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(list.bytes()));
    state.counters["bytes"] = static_cast<double>(list.bytes());
}

// Notes of every kind: numbers, escapes, UTF-8, nesting and white space.
void json_check_mixed(benchmark::State &state)
{
    const std::string note =
        "{\"id\": 123456, \"t\": -0.125e+3, \"ok\": false, \"v\": null,\n"
        "  \"msg\": \"line\\none \\\"quoted\\\" \\u00e9\\ud83d\\ude00 tab\\t end\",\n"
        "  \"text\": \"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80 caf\xc3\xa9\",\n"
        "  \"list\": [1, 2.5, 3e10, [true, {\"a\": []}], \"x\", 42, 1024, 65536]}";
    for (auto _ : state)
        benchmark::DoNotOptimize(json_is_one_value(note.data(), note.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(note.size()));
    state.counters["bytes"] = static_cast<double>(note.size());
}

// ---- what a user might pick instead ----

// Loading the configuration on every call, without the stamp.
void naive_check(benchmark::State &state)
{
    store(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        quillet *record = nullptr;
        int status = config_varload(QUILLETCFG_struct, config_file, &record);
        benchmark::DoNotOptimize((status & 0xffff) <= 1 && record && record->reported == 0 && record->notes);
        config_varfree(QUILLETCFG_struct, &record);
    }
}

// ---- SQLite doing the same work ----
//
// Two layouts of the same data: one row a note (a table of notes and a
// one-row table of the report state), and one row holding the state and
// the notes as one JSON array. The connection stays open, as the library's
// cache does; another connection stands for another process.

const char sqlite_file[] = "/var/flash/quillet.db";

std::string json_array(const notes &list)
{
    std::string array = "[";
    for (size_t i = 0; i < list.texts.size(); i++) {
        if (i > 0)
            array += ',';
        array += list.texts[i];
    }
    array += "]";
    return array;
}

sqlite3 *sqlite_open(const char *journal)
{
    sqlite3 *db = nullptr;
    sqlite3_open(sqlite_file, &db);
    sqlite3_exec(db, (std::string("PRAGMA journal_mode=") + journal).c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    return db;
}

// Writes n notes in one row a note ("rows") or in one row ("one row") with
// one statement each; the statements are prepared once, like the library's
// code is loaded once.
struct sqlite_writer {
    sqlite3 *db;
    bool rows;
    sqlite3_stmt *begin = nullptr, *commit = nullptr, *clear = nullptr, *insert = nullptr, *state = nullptr;

    sqlite_writer(sqlite3 *connection, bool one_row_a_note) : db(connection), rows(one_row_a_note)
    {
        sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr);
        sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
        if (rows) {
            sqlite3_prepare_v2(db, "DELETE FROM notes", -1, &clear, nullptr);
            sqlite3_prepare_v2(db, "INSERT INTO notes(text) VALUES(?)", -1, &insert, nullptr);
            sqlite3_prepare_v2(db, "UPDATE state SET reported = 0", -1, &state, nullptr);
        } else {
            sqlite3_prepare_v2(db, "UPDATE quillet SET reported = 0, notes = ?", -1, &state, nullptr);
        }
    }
    ~sqlite_writer()
    {
        for (sqlite3_stmt *statement : {begin, commit, clear, insert, state})
            sqlite3_finalize(statement);
    }
    static void run(sqlite3_stmt *statement)
    {
        sqlite3_step(statement);
        sqlite3_reset(statement);
    }
    // The whole record replaced, in one transaction.
    void write(const notes &list)
    {
        run(begin);
        if (rows) {
            run(clear);
            for (const std::string &text : list.texts) {
                sqlite3_bind_text(insert, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
                run(insert);
            }
        } else {
            std::string array = json_array(list);
            sqlite3_bind_text(state, 1, array.data(), static_cast<int>(array.size()), SQLITE_TRANSIENT);
        }
        run(state);
        run(commit);
    }
};

// A new database holding n notes in both layouts, with the connection open.
sqlite3 *sqlite_with_notes(size_t n, const char *journal = "DELETE")
{
    unlink(sqlite_file);
    unlink((std::string(sqlite_file) + "-journal").c_str());
    unlink((std::string(sqlite_file) + "-wal").c_str());
    unlink((std::string(sqlite_file) + "-shm").c_str());
    sqlite3 *db = sqlite_open(journal);
    sqlite3_exec(db,
                 "CREATE TABLE quillet(reported INTEGER, notes TEXT);"
                 "INSERT INTO quillet VALUES(0, '[]');"
                 "CREATE TABLE state(reported INTEGER);"
                 "INSERT INTO state VALUES(0);"
                 "CREATE TABLE notes(id INTEGER PRIMARY KEY, text TEXT)",
                 nullptr, nullptr, nullptr);
    notes list(n);
    sqlite_writer(db, true).write(list);
    sqlite_writer(db, false).write(list);
    return db;
}

const char sqlite_question[] = "SELECT reported = 0 AND notes <> '[]' FROM quillet";

// The question asked again with the connection kept open: the counterpart
// of the cached check; with a rollback journal (argument 1: 0) or a
// write-ahead log (1), whose check of nothing changed reads its shared
// memory.
void sqlite_check(benchmark::State &state)
{
    sqlite3 *db = sqlite_with_notes(static_cast<size_t>(state.range(0)), state.range(1) != 0 ? "WAL" : "DELETE");
    sqlite3_stmt *query = nullptr;
    sqlite3_prepare_v2(db, sqlite_question, -1, &query, nullptr);
    for (auto _ : state) {
        sqlite3_step(query);
        benchmark::DoNotOptimize(sqlite3_column_int(query, 0));
        sqlite3_reset(query);
    }
    sqlite3_finalize(query);
    sqlite3_close(db);
}

// The question asked after another connection (standing for another
// process) changed the data: SQLite sees the database's change counter
// move and reads the pages the question needs (not the notes).
void sqlite_question_after_change(benchmark::State &state)
{
    sqlite3 *db = sqlite_with_notes(static_cast<size_t>(state.range(0)));
    sqlite3 *other = sqlite_open("DELETE");
    sqlite3_stmt *query = nullptr;
    sqlite3_prepare_v2(db, sqlite_question, -1, &query, nullptr);
    sqlite3_stmt *change = nullptr;
    sqlite3_prepare_v2(other, "UPDATE quillet SET reported = 0", -1, &change, nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        sqlite_writer::run(change);
        state.ResumeTiming();
        sqlite3_step(query);
        benchmark::DoNotOptimize(sqlite3_column_int(query, 0));
        sqlite3_reset(query);
    }
    sqlite3_finalize(change);
    sqlite3_finalize(query);
    sqlite3_close(other);
    sqlite3_close(db);
}

// What our reload does, done by SQLite: after another connection's change,
// the state and every note read into memory (a string each, the earlier
// ones freed, as a reload frees the old record). Argument 1: one row a
// note; 0: the one-row layout, each note taken out of the array with
// json_each (the benchmark's notes are objects, whose value json_each gives
// as their JSON text); 2: the one-row layout with the notes kept as one
// string, which does less than a reload: no note stands alone.
void sqlite_reload(benchmark::State &state)
{
    bool rows = state.range(1) == 1;
    bool split = state.range(1) == 0;
    sqlite3 *db = sqlite_with_notes(static_cast<size_t>(state.range(0)));
    sqlite3 *other = sqlite_open("DELETE");
    sqlite3_stmt *change = nullptr;
    sqlite3_prepare_v2(other, rows ? "UPDATE state SET reported = 0" : "UPDATE quillet SET reported = 0", -1,
                       &change, nullptr);
    sqlite3_stmt *begin = nullptr, *commit = nullptr, *reported = nullptr, *all = nullptr;
    sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr);
    sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
    sqlite3_prepare_v2(db, rows ? "SELECT reported FROM state" : "SELECT reported, notes FROM quillet", -1,
                       &reported, nullptr);
    const char *each = rows ? "SELECT text FROM notes ORDER BY id" : "SELECT value FROM quillet, json_each(quillet.notes)";
    sqlite3_prepare_v2(db, each, -1, &all, nullptr);
    std::vector<std::string> held;
    int64_t held_reported = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sqlite_writer::run(change);
        state.ResumeTiming();
        held.clear();
        sqlite_writer::run(begin);  // one read transaction: the state and the notes agree
        if (sqlite3_step(reported) == SQLITE_ROW) {
            held_reported = sqlite3_column_int64(reported, 0);
            if (!rows && !split)
                held.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(reported, 1)),
                                  static_cast<size_t>(sqlite3_column_bytes(reported, 1)));
        }
        sqlite3_reset(reported);
        while ((rows || split) && sqlite3_step(all) == SQLITE_ROW)
            held.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(all, 0)),
                              static_cast<size_t>(sqlite3_column_bytes(all, 0)));
        sqlite3_reset(all);
        sqlite_writer::run(commit);
        benchmark::DoNotOptimize(held.data());
        benchmark::DoNotOptimize(held_reported);
    }
    for (sqlite3_stmt *statement : {change, begin, commit, reported, all})
        sqlite3_finalize(statement);
    sqlite3_close(other);
    sqlite3_close(db);
}

// What Quillet_SetNotes does, done by SQLite: the record replaced by N
// notes, durably (synchronous=FULL), with a rollback journal (argument 1:
// 0) or a write-ahead log (1), in one row a note (argument 2: 1) or in the
// one-row layout (0).
void sqlite_save(benchmark::State &state)
{
    size_t n = static_cast<size_t>(state.range(0));
    sqlite3 *db = sqlite_with_notes(n, state.range(1) != 0 ? "WAL" : "DELETE");
    const notes lists[] = {notes(n), notes(n, 1)};  // other notes each save (set_notes)
    size_t round = 0;
    {
        sqlite_writer writer(db, state.range(2) != 0);
        save_meter meter;
        for (auto _ : state)
            writer.write(lists[round++ % 2]);
        meter.finish(state);
    }
    sqlite3_close(db);
}

// What Quillet_GetJson does, done by SQLite: the notes' JSON array built
// by json_group_array (each note checked and taken as JSON by json()), in
// order, and written to the file with one fwrite.
void sqlite_json(benchmark::State &state)
{
    size_t n = static_cast<size_t>(state.range(0));
    sqlite3 *db = sqlite_with_notes(n);
    sqlite3_stmt *query = nullptr;
    sqlite3_prepare_v2(db, "SELECT json_group_array(json(text)) FROM (SELECT text FROM notes ORDER BY id)", -1,
                       &query, nullptr);
    // The same bytes as our export's.
    store(n);
    Quillet_GetJson(out_file);
    sqlite3_step(query);
    if (read_whole(out_file) != reinterpret_cast<const char *>(sqlite3_column_text(query, 0)))
        state.SkipWithError("SQLite's array differs from Quillet_GetJson's");
    sqlite3_reset(query);
    for (auto _ : state) {
        sqlite3_step(query);
        const void *text = sqlite3_column_text(query, 0);
        size_t length = static_cast<size_t>(sqlite3_column_bytes(query, 0));
        FILE *file = fopen(floor_file, "w");
        benchmark::DoNotOptimize(fwrite(text, 1, length, file));
        fclose(file);
        sqlite3_reset(query);
    }
    sqlite3_finalize(query);
    sqlite3_close(db);
}

// ---- what a save leaves open, and what a load costs at worst ----

// The window of a save that another's can still slip through unseen: the
// library reads the stamp it replaces and writes its own over it through
// one descriptor (getpid, the stamp formatted, read, pwrite); a stamp
// another process writes between that read and that write goes unseen
// here until the next stamp (docs/behaviour.md). Timed on a real
// Quillet_SetNotes from the return of the getpid before the read to the
// return of the pwrite that writes the stamp: this program defines both, so
// the library's calls come here. The read, the write and the formatting
// are inside the figure, which bounds the gap between the two calls from
// above.
bool timing_window;
std::chrono::steady_clock::time_point window_opened, window_closed;

void *next_definition(const char *name)
{
    return dlsym(RTLD_NEXT, name);
}

} // namespace

extern "C" pid_t getpid() noexcept
{
    static auto real = reinterpret_cast<pid_t (*)()>(next_definition("getpid"));
    pid_t pid = real();
    if (timing_window)
        window_opened = std::chrono::steady_clock::now();
    return pid;
}

// By the name the C library gives it: a 32-bit build with a 64-bit off_t
// calls pwrite64.
extern "C" ssize_t pwrite(int fd, const void *bytes, size_t count, off_t offset)
{
    static auto real = reinterpret_cast<ssize_t (*)(int, const void *, size_t, off_t)>(
        next_definition(sizeof(off_t) > sizeof(long) ? "pwrite64" : "pwrite"));
    ssize_t written = real(fd, bytes, count, offset);
    if (timing_window)
        window_closed = std::chrono::steady_clock::now();
    return written;
}

namespace {

void race_window(benchmark::State &state)
{
    notes list(1);
    for (auto _ : state) {
        timing_window = true;
        Quillet_SetNotes(list.head());
        timing_window = false;
        state.SetIterationTime(std::chrono::duration<double>(window_closed - window_opened).count());
    }
}

// The heap a load takes for each byte of file in the worst case: a list of
// nodes without text ("null" lines, the shortest a node can be).
void worst_load_heap(benchmark::State &state)
{
    const size_t nodes = 200000;
    std::string text = "record quillet\n\treported 0\n\tnotes " + std::to_string(nodes) + "\n";
    for (size_t i = 0; i < nodes; i++)
        text += "null\n";
    text += "end\n";
    FILE *file = fopen(config_file, "w");
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
    double heap = 0;
    for (auto _ : state) {
        quillet *record = nullptr;
        size_t before = mallinfo2().uordblks;
        config_varload(QUILLETCFG_struct, config_file, &record);
        heap = static_cast<double>(mallinfo2().uordblks) - static_cast<double>(before);
        config_varfree(QUILLETCFG_struct, &record);
    }
    state.counters["heap_per_file_byte"] = heap / static_cast<double>(text.size());
}

BENCHMARK(cached_check)->ArgsProduct({sizes});
BENCHMARK(stamp_read_floor);
BENCHMARK(reload)->ArgsProduct({sizes});
BENCHMARK(plain_read_floor)->ArgsProduct({sizes});
BENCHMARK(lone_reload)->Arg(0)->Arg(10)->Arg(1000)->UseManualTime()->Iterations(1000);
BENCHMARK(lone_reload)->Arg(100000)->UseManualTime()->Iterations(20);  // (a reload of milliseconds)
BENCHMARK(set_notes)->ArgsProduct({set_sizes});
BENCHMARK(write_floor)->ArgsProduct({set_sizes});
BENCHMARK(durable_floor)->ArgsProduct({set_sizes});
BENCHMARK(durable_stamp_floor)->ArgsProduct({set_sizes});
BENCHMARK(get_json)->ArgsProduct({sizes});
BENCHMARK(fwrite_floor)->ArgsProduct({sizes});
BENCHMARK(json_check_notes);
BENCHMARK(json_check_mixed);
BENCHMARK(naive_check)->ArgsProduct({sizes});
BENCHMARK(sqlite_check)->ArgsProduct({sizes, {0, 1}});
BENCHMARK(sqlite_question_after_change)->ArgsProduct({sizes});
BENCHMARK(sqlite_reload)->ArgsProduct({sizes, {1, 0, 2}});
BENCHMARK(sqlite_save)->ArgsProduct({set_sizes, {0, 1}, {1, 0}});
BENCHMARK(sqlite_json)->ArgsProduct({sizes});
BENCHMARK(race_window)->UseManualTime()->Iterations(2000);  // (its time is the window alone: a set time would take minutes of saves on a disk)
BENCHMARK(worst_load_heap)->Iterations(1);

// ---- the table of ratios ----

// Keeps every run's time per iteration, then prints the ratios.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // With repetitions, the median stands for the benchmark.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            std::string name = run.run_type == Run::RT_Aggregate ? run.run_name.str() : run.benchmark_name();
            times_[name] = run.GetAdjustedRealTime();
            for (const auto &counter : run.counters)
                counters_[name + " " + counter.first] = counter.second.value;
        }
    }

    // Every ratio is ours over the floor or the peer: lower is better, and
    // below 1 against a peer means ahead of it.
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        printf("\n%-34s %8s %12s %12s %8s  %s\n", "ours / floor or peer", "N", "ours", "floor/peer", "ratio",
               "target");
        for (int64_t n : sizes) {
            std::string arg = "/" + std::to_string(n);
            bool many = n >= 1000;
            row("cached check / stamp read", n, "cached_check" + arg, "stamp_read_floor", "<= 1.25");
            row("cached check / load every call", n, "cached_check" + arg, "naive_check" + arg, "(alternative)");
            row("cached check / sqlite question", n, "cached_check" + arg, "sqlite_check" + arg + "/0", "(alternative)");
            row("cached check / sqlite WAL question", n, "cached_check" + arg, "sqlite_check" + arg + "/1",
                "(alternative)");
            row("reload / plain read", n, "reload" + arg, "plain_read_floor" + arg, many ? "<= 1.5" : "<= 2.5");
            row("reload / sqlite, a row a note", n, "reload" + arg, "sqlite_reload" + arg + "/1", "< 1");
            row("reload / sqlite, one row", n, "reload" + arg, "sqlite_reload" + arg + "/0", "< 1");
            row("reload / sqlite, notes as 1 text", n, "reload" + arg, "sqlite_reload" + arg + "/2",
                "(does less: no note apart)");
            row("reload / sqlite question only", n, "reload" + arg, "sqlite_question_after_change" + arg,
                "(reads some pages only)");
            std::string lone = lone_name(n);
            row("lone reload / plain read", n, lone, "plain_read_floor" + arg, many ? "<= 1.5" : "<= 2.5");
            row("lone reload / reload", n, lone, "reload" + arg, "(a process alone / beside other work)");
            // Storing no notes stores nothing: the save's rows take N = 1.
            int64_t set_n = n == 0 ? 1 : n;
            std::string set_arg = "/" + std::to_string(set_n);
            row("set notes / durable replace", set_n, "set_notes" + set_arg, "durable_floor" + set_arg,
                many ? "<= 1.5" : "(stamp calls: next)");
            row("set notes / durable + stamp calls", set_n, "set_notes" + set_arg, "durable_stamp_floor" + set_arg,
                "(without them)");
            row("set notes / one write", set_n, "set_notes" + set_arg, "write_floor" + set_arg, "(second figure)");
            row("set notes / sqlite rollback, rows", set_n, "set_notes" + set_arg, "sqlite_save" + set_arg + "/0/1",
                "< 1");
            row("set notes / sqlite WAL, rows", set_n, "set_notes" + set_arg, "sqlite_save" + set_arg + "/1/1", "< 1");
            row("set notes / sqlite rollback, 1 row", set_n, "set_notes" + set_arg, "sqlite_save" + set_arg + "/0/0",
                "< 1");
            row("set notes / sqlite WAL, 1 row", set_n, "set_notes" + set_arg, "sqlite_save" + set_arg + "/1/0",
                "< 1");
            row("get json / one fwrite", n, "get_json" + arg, "fwrite_floor" + arg, "<= 2");
            row("get json / sqlite json_group_array", n, "get_json" + arg, "sqlite_json" + arg, "< 1");
        }
        row("cached check flat (N=100000 / 0)", 100000, "cached_check/100000", "cached_check/0", "<= 1.1");
        for (int64_t n : sizes) {
            auto found = counters_.find("reload/" + std::to_string(n) + " heap_over_notes_per_note");
            if (found != counters_.end())
                printf("%-34s %8lld %12.1f bytes a note beyond the notes' text   target <= 64\n",
                       "record heap", static_cast<long long>(n), found->second);
        }
        auto window = times_.lower_bound("race_window/");  // (its name holds its iterations)
        if (window != times_.end() && window->first.rfind("race_window/", 0) != 0)
            window = times_.end();
        if (window != times_.end())
            printf("%-34s %8s %12s  (the stamp's read and write in a save, and the gap between them)\n",
                   "save race window",
                   "", format(window->second).c_str());
        auto worst = counters_.find("worst_load_heap/iterations:1 heap_per_file_byte");
        if (worst != counters_.end())
            printf("%-34s %8s %12.2f bytes of heap a byte of file (a file of null lines)\n", "load heap, worst", "",
                   worst->second);
        speed("json check, notes", "json_check_notes");
        speed("json check, mixed", "json_check_mixed");
        save_costs();
    }

private:
    // The lone reload's name holds its iterations and its manual time.
    std::string lone_name(int64_t n) const
    {
        std::string prefix = "lone_reload/" + std::to_string(n) + "/";
        auto found = times_.lower_bound(prefix);
        return found != times_.end() && found->first.rfind(prefix, 0) == 0 ? found->first : prefix;
    }

    // What one save costs the system, ours and the others': its system
    // calls, and on a loop device its flushes and the bytes written (its
    // journal's too), with how many saves a minute a flash of 1 GB and 3,000
    // erase cycles bears for ten years at those bytes (the flash's own
    // amplification left out).
    void save_costs()
    {
        const struct {
            const char *what;
            const char *name;
            const char *arguments;
        } savers[] = {
            {"ours: set notes", "set_notes", ""},
            {"durable replace by hand", "durable_floor", ""},
            {"one write by hand", "write_floor", ""},
            {"sqlite rollback, rows", "sqlite_save", "/0/1"},
            {"sqlite WAL, rows", "sqlite_save", "/1/1"},
            {"sqlite rollback, 1 row", "sqlite_save", "/0/0"},
            {"sqlite WAL, 1 row", "sqlite_save", "/1/0"},
        };
        bool header = false;
        for (int64_t n : {1, 10, 1000, 100000}) {
            for (const auto &saver : savers) {
                std::string name = std::string(saver.name) + "/" + std::to_string(n) + saver.arguments;
                auto calls = counters_.find(name + " calls");
                auto flushes = counters_.find(name + " flushes");
                auto bytes = counters_.find(name + " device_bytes");
                if (calls == counters_.end() && flushes == counters_.end())
                    continue;
                if (!header) {
                    printf("\n%-34s %8s %8s %8s %12s %18s\n", "a save costs", "N", "calls", "flushes", "device KiB",
                           "saves/min, 10 y");
                    header = true;
                }
                printf("%-34s %8lld", saver.what, static_cast<long long>(n));
                printf(" %8.1f", calls != counters_.end() ? calls->second : -1.0);
                if (flushes != counters_.end() && bytes != counters_.end() && bytes->second > 0) {
                    const double budget = 1e9 * 3000;                  // bytes a 1 GB flash of 3,000 cycles takes
                    const double minutes = 10 * 365.25 * 24 * 60;      // in ten years
                    printf(" %8.1f %12.1f %18.3g", flushes->second, bytes->second / 1024,
                           budget / bytes->second / minutes);
                }
                printf("\n");
            }
        }
    }

    void row(const char *what, int64_t n, const std::string &name, const std::string &floor, const char *target)
    {
        auto time = times_.find(name);
        auto base = times_.find(floor);
        if (time == times_.end() || base == times_.end() || base->second <= 0)
            return;
        printf("%-34s %8lld %12s %12s %8.2f  %s\n", what, static_cast<long long>(n), format(time->second).c_str(),
               format(base->second).c_str(), time->second / base->second, target);
    }

    // Bytes per nanosecond are gigabytes per second.
    void speed(const char *what, const std::string &name)
    {
        auto time = times_.find(name);
        auto bytes = counters_.find(name + " bytes");
        if (time == times_.end() || bytes == counters_.end() || time->second <= 0)
            return;
        printf("%-34s %8s %12.2f GB/s\n", what, "", bytes->second / time->second);
    }

    static std::string format(double nanoseconds)
    {
        char text[32];
        if (nanoseconds >= 1e6)
            snprintf(text, sizeof text, "%.2f ms", nanoseconds / 1e6);
        else if (nanoseconds >= 1e3)
            snprintf(text, sizeof text, "%.2f us", nanoseconds / 1e3);
        else
            snprintf(text, sizeof text, "%.0f ns", nanoseconds);
        return text;
    }

    std::map<std::string, double> times_;
    std::map<std::string, double> counters_;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], lone_reload_flag) == 0)
        return lone_reload_child(atoi(argv[2]));
    if (!enter_private_var("the benchmarks", "1g") || !enter_storage())
        return 2;
    open_syscall_counter();
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
