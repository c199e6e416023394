// Benchmarks of quillet, each beside its floor in the same run: the least
// the same work costs without the library. For N notes of about 200 bytes.
//
// Run in a private /var (like the tests). After the runs a table gives each
// benchmark's ratio to its floor and the targets it is held to.
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "hostplatform/json_check.h"
#include "platform/config_store.h"
#include "quillet/quillet.h"
#include "tests/private_var.h"

namespace {

const char config_file[] = "/var/flash/quillet.cfg";
const char stamp_file[] = "/var/quillet.change";
const char out_file[] = "/var/out.json";
const char floor_file[] = "/var/floor.out";
const char durable_file[] = "/var/flash/floor.cfg";
const char durable_temporary[] = "/var/flash/floor.cfg.tmp";
const std::vector<int64_t> sizes = {0, 10, 1000, 100000};
const std::vector<int64_t> set_sizes = {1, 10, 1000, 100000};  // storing no notes stores nothing

// ---- fixtures ----

// N notes of about 200 bytes, as a list that frees itself.
struct notes {
    std::vector<std::string> texts;
    std::vector<stringlist> nodes;

    explicit notes(size_t n) : texts(n), nodes(n)
    {
        for (size_t i = 0; i < n; i++) {
            texts[i] = "{\"id\":" + std::to_string(i) + ",\"event\":\"update\",\"detail\":\"" +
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

void stamp_read_floor(benchmark::State &state)
{
    store(0);
    char buffer[64];
    for (auto _ : state) {
        FILE *file = fopen(stamp_file, "r");
        benchmark::DoNotOptimize(fgets(buffer, sizeof buffer, file));
        fclose(file);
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

// ---- storing notes, and its floor ----

void set_notes(benchmark::State &state)
{
    notes list(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Quillet_SetNotes(list.head()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(read_whole(config_file).size()));
}

// Writing the configuration file's bytes once: create, write, fsync, close.
void write_floor(benchmark::State &state)
{
    store(static_cast<size_t>(state.range(0)));
    const std::string bytes = read_whole(config_file);
    for (auto _ : state) {
        int fd = open(floor_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        benchmark::DoNotOptimize(write(fd, bytes.data(), bytes.size()));
        fsync(fd);
        close(fd);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

// The least an atomic, durable replacement of the file needs, done by hand:
// create a temporary, write the bytes, fsync, close, rename it over the
// file, fsync the directory.
void durable_floor(benchmark::State &state)
{
    store(static_cast<size_t>(state.range(0)));
    const std::string bytes = read_whole(config_file);
    for (auto _ : state) {
        int fd = open(durable_temporary, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        benchmark::DoNotOptimize(write(fd, bytes.data(), bytes.size()));
        fsync(fd);
        close(fd);
        rename(durable_temporary, durable_file);
        int dir = open("/var/flash", O_RDONLY | O_DIRECTORY);
        fsync(dir);
        close(dir);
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

// SQLite holding the same data in a one-row table: a new database with the
// connection open.
sqlite3 *sqlite_with_notes(size_t n)
{
    notes list(n);
    std::string array = "[";
    for (size_t i = 0; i < list.texts.size(); i++)
        array += (i ? "," : "") + list.texts[i];
    array += "]";
    unlink("/var/flash/quillet.db");
    sqlite3 *db = nullptr;
    sqlite3_open("/var/flash/quillet.db", &db);
    sqlite3_exec(db, "CREATE TABLE quillet(reported INTEGER, notes TEXT)", nullptr, nullptr, nullptr);
    sqlite3_stmt *insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO quillet VALUES(0, ?)", -1, &insert, nullptr);
    sqlite3_bind_text(insert, 1, array.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_finalize(insert);
    return db;
}

const char sqlite_question[] = "SELECT reported = 0 AND notes <> '[]' FROM quillet";

// The question asked again with the connection kept open: the counterpart
// of the cached check.
void sqlite_check(benchmark::State &state)
{
    sqlite3 *db = sqlite_with_notes(static_cast<size_t>(state.range(0)));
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
// move and reads the pages again. The counterpart of our reload.
void sqlite_reload(benchmark::State &state)
{
    sqlite3 *db = sqlite_with_notes(static_cast<size_t>(state.range(0)));
    sqlite3 *other = nullptr;
    sqlite3_open("/var/flash/quillet.db", &other);
    sqlite3_stmt *query = nullptr;
    sqlite3_prepare_v2(db, sqlite_question, -1, &query, nullptr);
    sqlite3_stmt *change = nullptr;
    sqlite3_prepare_v2(other, "UPDATE quillet SET reported = 0", -1, &change, nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        sqlite3_step(change);
        sqlite3_reset(change);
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

// ---- what a save leaves open, and what a load costs at worst ----

// The window of a save that another's can still slip through unseen: the
// library's second read of the stamp, then its own stamp write. These are
// the same system calls, in the same order.
void race_window(benchmark::State &state)
{
    write_stamp("1-1-1");
    char buffer[64];
    struct stat info;
    unsigned int counter = 0;
    for (auto _ : state) {
        int fd = open(stamp_file, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        fstat(fd, &info);
        benchmark::DoNotOptimize(read(fd, buffer, 63));
        close(fd);
        fd = open(stamp_file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        fstat(fd, &info);
        int length = snprintf(buffer, sizeof buffer, "%d-%lld-%u", getpid(), static_cast<long long>(time(nullptr)),
                              counter++);
        benchmark::DoNotOptimize(write(fd, buffer, static_cast<size_t>(length)));
        close(fd);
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
BENCHMARK(set_notes)->ArgsProduct({set_sizes});
BENCHMARK(write_floor)->ArgsProduct({set_sizes});
BENCHMARK(durable_floor)->ArgsProduct({set_sizes});
BENCHMARK(get_json)->ArgsProduct({sizes});
BENCHMARK(fwrite_floor)->ArgsProduct({sizes});
BENCHMARK(json_check_notes);
BENCHMARK(json_check_mixed);
BENCHMARK(naive_check)->ArgsProduct({sizes});
BENCHMARK(sqlite_check)->ArgsProduct({sizes});
BENCHMARK(sqlite_reload)->ArgsProduct({sizes});
BENCHMARK(race_window);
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

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        printf("\n%-22s %8s %12s %12s %8s  %s\n", "ratio", "N", "time", "floor", "ratio", "target");
        for (int64_t n : sizes) {
            std::string arg = "/" + std::to_string(n);
            row("cached check", n, "cached_check" + arg, "stamp_read_floor", "<= 1.25");
            row("reload", n, "reload" + arg, "plain_read_floor" + arg, n == 100000 ? "<= 2" : "<= 2.5");
            std::string set_arg = "/" + std::to_string(n == 0 ? 1 : n);
            row(n == 0 ? "set notes (N=1)" : "set notes", n, "set_notes" + set_arg, "durable_floor" + set_arg,
                "<= 1.5");
            row(n == 0 ? "  vs one write (N=1)" : "  vs one write", n, "set_notes" + set_arg,
                "write_floor" + set_arg, "(today's floor)");
            row("get json", n, "get_json" + arg, "fwrite_floor" + arg, "<= 2");
            row("naive vs cached", n, "naive_check" + arg, "cached_check" + arg, "(alternative)");
            row("sqlite vs cached", n, "sqlite_check" + arg, "cached_check" + arg, "(alternative)");
            row("sqlite reload vs ours", n, "sqlite_reload" + arg, "reload" + arg, "(alternative)");
        }
        row("cached check flat", 100000, "cached_check/100000", "cached_check/0", "<= 1.1");
        for (int64_t n : sizes) {
            auto found = counters_.find("reload/" + std::to_string(n) + " heap_over_notes_per_note");
            if (found != counters_.end())
                printf("%-22s %8lld %12.1f bytes a note beyond the notes' text   target <= 64\n",
                       "record heap", static_cast<long long>(n), found->second);
        }
        auto window = times_.find("race_window");
        if (window != times_.end())
            printf("%-22s %8s %12s  (a save by another landing here goes unseen until the next)\n",
                   "save race window", "", format(window->second).c_str());
        auto worst = counters_.find("worst_load_heap/iterations:1 heap_per_file_byte");
        if (worst != counters_.end())
            printf("%-22s %8s %12.2f bytes of heap a byte of file (a file of null lines)\n", "load heap, worst", "",
                   worst->second);
        speed("json check, notes", "json_check_notes");
        speed("json check, mixed", "json_check_mixed");
    }

private:
    void row(const char *what, int64_t n, const std::string &name, const std::string &floor, const char *target)
    {
        auto time = times_.find(name);
        auto base = times_.find(floor);
        if (time == times_.end() || base == times_.end() || base->second <= 0)
            return;
        printf("%-22s %8lld %12s %12s %8.2f  %s\n", what, static_cast<long long>(n), format(time->second).c_str(),
               format(base->second).c_str(), time->second / base->second, target);
    }

    // Bytes per nanosecond are gigabytes per second.
    void speed(const char *what, const std::string &name)
    {
        auto time = times_.find(name);
        auto bytes = counters_.find(name + " bytes");
        if (time == times_.end() || bytes == counters_.end() || time->second <= 0)
            return;
        printf("%-22s %8s %12.2f GB/s\n", what, "", bytes->second / time->second);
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
    if (!enter_private_var("the benchmarks", "1g"))
        return 2;
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
