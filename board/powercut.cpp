// Power cuts in the middle of saves, on the board's UBIFS over the simulated
// NAND (board/jobs.sh mounts it on /var/flash). Each round arms a cut (UBI's
// emulation at a header write, or UBIFS's own, which also tears writes),
// lets a fresh saver process change the record until a save fails, then
// detaches, attaches and mounts again and checks what the flash kept:
//  - the configuration file loads and holds exactly the record before or
//    after the interrupted operation (never a mix, never none when there
//    was one, never an older one than the last save reported done);
//  - the stamp file holds a whole stamp or nothing;
//  - a save that did not happen was reported as failed by the saver;
//  - temporaries do not pile up: at most one is left beside the file (the
//    savers' lock file, quillet.cfg.lock, is no temporary).
// A save whose directory sync failed after the rename is a failed save: the
// file may then hold the record before it or the new one. The saver sees
// through the test seam which failed saves got as far as that sync, and the
// figures count them.
// Every round's choices come from the seed, which is printed, so that a
// failing run replays with the same seed and number of rounds.
//
//   quillet_powercut cuts N SEED        N rounds with a cut each
//   quillet_powercut save NOTES BYTES COUNT
//                                       COUNT saves of NOTES notes of about
//                                       BYTES each (board/jobs.sh measures
//                                       what they write to the flash)
//   quillet_powercut truecut SEED       the save loop of a true power cut:
//                                       checks what the last boot left, then
//                                       saves until the board is killed
//   quillet_powercut check              the check alone, after the last cut
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "hostplatform/host_faults.h"
#include "platform/config_store.h"
#include "platform/stringlist.h"
#include "quillet/paths.h"
#include "quillet/quillet.h"
#include "quillet/record_store.h"

namespace {

// The record as a reader sees it in the file.
struct record {
    long long reported = 0;
    std::vector<std::string> notes;
    bool operator==(const record &other) const { return reported == other.reported && notes == other.notes; }
};

std::optional<record> load_file()
{
    quillet *loaded = nullptr;
    int status = config_varload(QUILLETCFG_struct, config_path, &loaded);
    if (store_failed(status) || loaded == nullptr)
        return std::nullopt;
    record result;
    result.reported = loaded->reported;
    for (const stringlist *node = loaded->notes; node != nullptr; node = node->next)
        result.notes.push_back(node->text ? node->text : "(null)");
    config_varfree(QUILLETCFG_struct, &loaded);
    return result;
}

// Note k of generation gen: a JSON object padded with letters that do not
// compress away, so that the flash sees about `bytes` per note.
std::string note_text(int gen, int k, int bytes)
{
    std::minstd_rand letters(static_cast<unsigned>(gen * 1000 + k));
    std::string pad(static_cast<size_t>(bytes), 'a');
    for (char &c : pad)
        c = static_cast<char>('a' + letters() % 26);
    return "{\"gen\":" + std::to_string(gen) + ",\"k\":" + std::to_string(k) + ",\"pad\":\"" + pad + "\"}";
}

// The sizes of the records saved: one small note, 16 KiB, and about 1 MiB.
struct record_size {
    int notes;
    int bytes;
};
const record_size sizes[] = {{1, 40}, {16, 1000}, {64, 16000}};

record notes_record(int gen, record_size size)
{
    record r;
    for (int k = 0; k < size.notes; k++)
        r.notes.push_back(note_text(gen, k, size.bytes));
    return r;
}

// Stores the notes of generation gen through the library; true when it
// reports them stored.
bool set_notes(int gen, record_size size)
{
    record r = notes_record(gen, size);
    std::vector<stringlist> nodes(r.notes.size());
    for (size_t k = 0; k < nodes.size(); k++) {
        nodes[k].text = &r.notes[k][0];
        nodes[k].next = k + 1 < nodes.size() ? &nodes[k + 1] : nullptr;
    }
    return Quillet_SetNotes(nodes.empty() ? nullptr : &nodes[0]) == 1;
}

enum op_kind { SET_NOTES, REPORTED, NOT_REPORTED };
const char *const op_names[] = {"SetNotes", "Reported", "NotReported"};

// One operation of a saver, as the saver saw it.
struct op_log {
    int kind;
    int gen;
    int size;    // index into sizes, for SET_NOTES
    int result;  // what the library returned
    int done;    // the operation returned
    long long seconds;  // the clock as it began: a Reported stores no earlier time
    int synced_dir;     // its save renamed the new file into place and synced the directory
};

const int max_ops = 40;
// Shared with the saver process.
struct saver_log {
    int count;
    op_log ops[max_ops];
};

bool succeeded(const op_log &op)
{
    return op.kind == SET_NOTES ? op.result == 1 : op.result == 0;
}

bool ubi_read_only()
{
    std::ifstream in("/sys/class/ubi/ubi0/ro_mode");
    int mode = 0;
    in >> mode;
    return mode != 0;
}

// The saver: operations on the record until one fails, the flash turns
// read-only or max_ops are done. Reported and NotReported come only after a
// SetNotes, so that every record differs from the one before it.
// The store's directory sync comes only after the rename, and nothing
// after it can fail a save: a failed operation whose save got there is one
// whose directory sync failed.
bool synced_dir;

void see_directory_sync(host_fault_point point)
{
    synced_dir = synced_dir || point == HOST_SYS_DIR_SYNC;
}

void run_saver(saver_log *log, int first_gen, unsigned seed, bool has_notes)
{
    host_fault_observe(see_directory_sync);
    std::mt19937 random(seed);
    for (int i = 0; i < max_ops; i++) {
        op_log &op = log->ops[i];
        op.kind = has_notes ? static_cast<int>(random() % 3) : SET_NOTES;
        op.gen = first_gen + i;
        op.size = static_cast<int>(random() % 3);
        op.seconds = static_cast<long long>(time(nullptr));
        log->count = i + 1;
        synced_dir = false;
        if (op.kind == SET_NOTES)
            op.result = set_notes(op.gen, sizes[op.size]) ? 1 : 0;
        else if (op.kind == REPORTED)
            op.result = Quillet_Reported();
        else
            op.result = Quillet_NotReported();
        op.synced_dir = synced_dir;
        op.done = 1;
        if (!succeeded(op) || ubi_read_only())
            return;
        has_notes = op.kind == SET_NOTES;
    }
}

// What the file may hold after an operation (or at the start): nothing, the
// notes of one generation, or no notes marked reported (a time no earlier
// than the operation's start) or not reported (1).
struct state {
    int kind = -1;  // -1: no file; else the op_kind that left it
    int gen = 0, size = 0;
    long long seconds = 0;
};

state state_after(const op_log &op)
{
    return {op.kind, op.gen, op.size, op.seconds};
}

bool holds(const record &found, const state &s)
{
    if (s.kind == SET_NOTES)
        return found == notes_record(s.gen, sizes[s.size]);
    if (s.kind == NOT_REPORTED)
        return found.notes.empty() && found.reported == 1;
    if (s.kind == REPORTED)
        return found.notes.empty() && found.reported > 1 && found.reported >= s.seconds;
    return false;
}

// The state that a record found in the file is, for a log that starts from it.
state state_of(const std::optional<record> &found)
{
    state s;
    if (!found)
        return s;
    if (!found->notes.empty()) {
        s.kind = SET_NOTES;
        sscanf(found->notes[0].c_str(), "{\"gen\":%d", &s.gen);
        for (int size = 0; size < 3; size++)
            if (*found == notes_record(s.gen, sizes[size]))
                s.size = size;
    } else {
        s.kind = found->reported == 1 ? NOT_REPORTED : REPORTED;
    }
    return s;
}

bool write_text(const std::string &path, const std::string &text)
{
    FILE *file = fopen(path.c_str(), "w");
    if (file == nullptr)
        return false;
    bool ok = fputs(text.c_str(), file) >= 0;
    return fclose(file) == 0 && ok;
}

bool run(const std::string &command)
{
    if (system(command.c_str()) == 0)
        return true;
    fprintf(stderr, "powercut: failed: %s\n", command.c_str());
    return false;
}

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Everything in /var/flash but the configuration file and the savers' lock
// file.
std::vector<std::string> leftovers()
{
    std::vector<std::string> names;
    DIR *dir = opendir(flash_dir);
    if (dir == nullptr)
        return names;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != ".." && name != file_name_of(config_path) &&
            name != file_name_of(config_lock_path) && name != "lost+found")
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

std::string joined(const std::vector<std::string> &names)
{
    std::string text;
    for (const auto &name : names)
        text += (text.empty() ? "" : " ") + name;
    return text;
}

bool stamp_whole()
{
    std::ifstream in(stamp_path, std::ios::binary);
    if (!in)
        return true;
    std::stringstream text;
    text << in.rdbuf();
    static const std::regex whole(R"(-?\d+-\d+-\d+)");
    return text.str().empty() || std::regex_match(text.str(), whole);
}

// What a round found, counted over all rounds.
struct figures {
    int rounds = 0, cuts = 0, ubi_cuts = 0, ubifs_cuts = 0, files_checked = 0;
    int kept_old = 0, kept_new = 0, kept_done = 0, other = 0, none = 0, lost_done = 0, failed_but_saved = 0;
    int unsynced = 0, unsynced_old = 0, unsynced_new = 0;  // saves whose directory sync failed
    int broken_stamps = 0, most_temporaries = 0, temporaries_left = 0, wrong_temporaries = 0;
    int operations = 0, by_kind[3] = {0, 0, 0}, by_size[3] = {0, 0, 0};
    double seconds = 0, remount_seconds = 0;
};

// The check after a cut: ops is what the saver did since the file held
// `start`. Returns what went wrong, empty when nothing did.
std::string check_round(const std::vector<op_log> &ops, const state &start, figures &f)
{
    // The state before the interrupted operation: that of the last one
    // reported done, or the start.
    std::vector<state> done{start};
    const op_log *interrupted = nullptr;
    for (const op_log &op : ops) {
        f.operations++;
        f.by_kind[op.kind]++;
        if (op.kind == SET_NOTES)
            f.by_size[op.size]++;
        if (!op.done || !succeeded(op)) {
            interrupted = &op;
            break;
        }
        done.push_back(state_after(op));
    }
    const bool unsynced = interrupted != nullptr && interrupted->done && interrupted->synced_dir;
    f.unsynced += unsynced;
    if (!stamp_whole()) {
        f.broken_stamps++;
        return "the stamp file holds a part of a stamp";
    }
    const bool exists = access(config_path, F_OK) == 0;
    std::optional<record> found = load_file();
    f.files_checked += found.has_value();
    if (!found) {
        if (exists || done.back().kind != -1) {
            f.none++;
            return exists ? "the configuration file does not load" : "the configuration file is gone";
        }
        f.kept_old++;
        return "";
    }
    if (interrupted != nullptr && holds(*found, state_after(*interrupted))) {
        f.kept_new++;
        f.failed_but_saved += interrupted->done;
        f.unsynced_new += unsynced;
        return "";
    }
    if (holds(*found, done.back())) {
        f.unsynced_old += unsynced;
        // With no operation cut short, the cut came between saves (as in
        // UBI's background erasing) or after the last one reported done.
        (interrupted != nullptr ? f.kept_old : f.kept_done)++;
        return "";
    }
    for (size_t i = done.size() - 1; i-- > 0;)
        if (holds(*found, done[i])) {
            f.lost_done++;
            return "the file holds the record of " + std::to_string(done.size() - 1 - i) +
                   " operations before the last one reported done";
        }
    f.other++;
    return "the file holds a record that no operation wrote";
}

int cuts_main(int rounds, unsigned seed)
{
    const std::string ubi_debug = "/sys/kernel/debug/ubi/ubi0/";
    const std::string ubifs_debug = "/sys/kernel/debug/ubifs/ubi0_0/";
    // UBIFS's own emulation picks its moment itself (often late): one round
    // in QUILLET_UBIFS_CUT_EVERY uses it.
    const int ubifs_every = getenv("QUILLET_UBIFS_CUT_EVERY") ? atoi(getenv("QUILLET_UBIFS_CUT_EVERY")) : 10;
    printf("powercut: seed %u, %d rounds (quillet_powercut cuts %d %u replays them)\n", seed, rounds, rounds, seed);
    fflush(stdout);
    std::mt19937 random(seed);
    auto *log = static_cast<saver_log *>(
        mmap(nullptr, sizeof(saver_log), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    figures f;
    double started = now();
    std::optional<record> current = load_file();
    int failures = 0;
    for (int round = 0; round < rounds; round++) {
        const bool ubifs_cut = ubifs_every > 0 && round % ubifs_every == ubifs_every - 1;
        memset(log, 0, sizeof *log);
        if (ubifs_cut) {
            write_text(ubifs_debug + "tst_recovery", "1");
        } else {
            // A cut at one of the next few header writes of UBI: erase
            // counters (1) and volume identifiers (2).
            write_text(ubi_debug + "tst_emulate_power_cut_min", "1");
            write_text(ubi_debug + "tst_emulate_power_cut_max", std::to_string(2 + random() % 12));
            write_text(ubi_debug + "tst_emulate_power_cut", "3");
        }
        const int first_gen = round * max_ops + 1;
        const bool has_notes = current && !current->notes.empty();
        const unsigned saver_seed = static_cast<unsigned>(random());
        pid_t saver = fork();
        if (saver == 0) {
            run_saver(log, first_gen, saver_seed, has_notes);
            _exit(0);
        }
        int status = 0;
        waitpid(saver, &status, 0);
        write_text(ubi_debug + "tst_emulate_power_cut", "0");
        const bool cut = ubi_read_only() || (log->count > 0 && !succeeded(log->ops[log->count - 1]));
        f.rounds++;
        f.cuts += cut;
        (ubifs_cut ? f.ubifs_cuts : f.ubi_cuts) += cut;

        // Power back: the flash as the next boot finds it.
        double remount_started = now();
        if (!run("umount /var/flash && ubidetach -m 0 >/dev/null && ubiattach -m 0 >/dev/null && "
                 "mount -t ubifs ubi0:flash /var/flash")) {
            printf("powercut: round %d: the flash does not attach and mount again\n", round);
            return 1;
        }
        f.remount_seconds += now() - remount_started;

        std::vector<std::string> left = leftovers();
        f.most_temporaries = std::max(f.most_temporaries, static_cast<int>(left.size()));
        for (const auto &name : left)
            f.wrong_temporaries += name != file_name_of(config_temporary_path);
        std::vector<op_log> ops(log->ops, log->ops + log->count);
        std::string problem = check_round(ops, state_of(current), f);
        if (problem.empty() && left.size() > 1)
            problem = "temporaries pile up: " + joined(left);
        if (!problem.empty()) {
            failures++;
            const op_log &last = log->ops[log->count > 0 ? log->count - 1 : 0];
            printf("powercut: round %d of seed %u (%s cut, %d operations, last %s gen %d returned %d%s): %s\n",
                   round, seed, ubifs_cut ? "UBIFS" : "UBI", log->count, op_names[last.kind], last.gen,
                   last.result, last.done ? "" : ", unfinished", problem.c_str());
            if (failures >= 10) {
                printf("powercut: stopping after 10 failed rounds\n");
                break;
            }
        }
        current = load_file();
    }
    f.temporaries_left = static_cast<int>(leftovers().size());
    f.seconds = now() - started;
    printf("power cuts: %d rounds, %d cuts (%d by UBI at a header write, %d by UBIFS tearing a write), "
           "%d files checked: %d old, %d new (%d of them reported failed), %d other, %d none, %d lost "
           "after reported done, %d with no operation cut short (cut between saves, or no cut) holding the "
           "last record; %d saves reported failed because the directory sync after the rename failed "
           "(%d left the old record, %d the new); %d broken stamps; at most %d temporaries at a time (%d not "
           "quillet.cfg.tmp), %d left at the end\n",
           f.rounds, f.cuts, f.ubi_cuts, f.ubifs_cuts, f.files_checked, f.kept_old, f.kept_new,
           f.failed_but_saved, f.other, f.none, f.lost_done, f.kept_done, f.unsynced, f.unsynced_old,
           f.unsynced_new, f.broken_stamps, f.most_temporaries, f.wrong_temporaries, f.temporaries_left);
    printf("power cuts: %d operations (%d SetNotes: %d small, %d of 16 KiB, %d of 1 MiB; %d Reported, %d "
           "NotReported); %.1f s, %.2f s a round, of which %.2f s detach, attach and mount\n",
           f.operations, f.by_kind[SET_NOTES], f.by_size[0], f.by_size[1], f.by_size[2], f.by_kind[REPORTED],
           f.by_kind[NOT_REPORTED], f.seconds, f.seconds / std::max(1, f.rounds),
           f.remount_seconds / std::max(1, f.rounds));
    return failures == 0 && f.cuts > 0 ? 0 : 1;
}

int save_main(int notes, int bytes, int count)
{
    for (int i = 0; i < count; i++)
        if (!set_notes(i + 1, {notes, bytes})) {
            printf("save: save %d failed\n", i);
            return 1;
        }
    return 0;
}

// A true power cut: the board is killed from outside while this loop
// saves. /var/flash/powercut.log (synced at every line) names the state the
// file held when the loop started ("start KIND GEN SIZE SECONDS") and every
// operation before it begins ("op KIND GEN SIZE SECONDS") and after it
// returns ("result RESULT"), so that the next boot knows what was under way.
const char truecut_log[] = "/var/flash/powercut.log";

std::string state_words(int kind, int gen, int size, long long seconds)
{
    return std::to_string(kind) + " " + std::to_string(gen) + " " + std::to_string(size) + " " +
           std::to_string(seconds);
}

// Checks what the last boot left; prints one line. 0 when all is well.
int check_truecut()
{
    std::ifstream previous(truecut_log);
    if (!previous)
        return 0;  // the first boot
    state start;
    std::vector<op_log> ops;
    for (std::string word; previous >> word;) {
        if (word == "start") {
            previous >> start.kind >> start.gen >> start.size >> start.seconds;
        } else if (word == "op") {
            op_log op{};
            previous >> op.kind >> op.gen >> op.size >> op.seconds;
            ops.push_back(op);
        } else if (word == "result" && !ops.empty()) {
            previous >> ops.back().result;
            ops.back().done = previous ? 1 : 0;
        }
    }
    figures f;
    std::string problem = check_round(ops, start, f);
    std::vector<std::string> left = leftovers();
    left.erase(std::remove(left.begin(), left.end(), "powercut.log"), left.end());
    if (problem.empty() && left.size() > 1)
        problem = "temporaries pile up: " + joined(left);
    const op_log last = ops.empty() ? op_log{start.kind < 0 ? 0 : start.kind, 0, 0, 0, 1, 0, 0} : ops.back();
    printf("true cut: %zu operations since the last boot, the last a %s %s; the file holds the %s record; "
           "temporaries: %s%s%s\n",
           ops.size(), op_names[last.kind], ops.empty() ? "(none)" : last.done ? "that had returned" : "under way",
           f.kept_new ? "new" : f.kept_old ? "old" : f.kept_done ? "last returned" : "wrong", left.empty() ? "none" : joined(left).c_str(),
           problem.empty() ? "" : "; FAILED: ", problem.c_str());
    return problem.empty() ? 0 : 1;
}

int truecut_main(unsigned seed)
{
    const int checked = check_truecut();
    printf("true cut: seed %u\n", seed);
    std::optional<record> found = load_file();
    state s = state_of(found);
    int log_fd = open(truecut_log, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    auto log_line = [&](const std::string &line) {
        if (write(log_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || fsync(log_fd) != 0) {
            perror(truecut_log);
            exit(1);
        }
    };
    log_line("start " + state_words(s.kind, s.gen, s.size, s.seconds) + "\n");
    printf("true cut: saving\n");
    fflush(stdout);
    std::mt19937 random(seed);
    bool has_notes = s.kind == SET_NOTES;
    for (int gen = s.gen + 1;; gen++) {
        op_log op{};
        op.kind = has_notes ? static_cast<int>(random() % 3) : SET_NOTES;
        op.gen = gen;
        op.size = static_cast<int>(random() % 3);
        op.seconds = static_cast<long long>(time(nullptr));
        log_line("op " + state_words(op.kind, op.gen, op.size, op.seconds) + "\n");
        op.result = op.kind == SET_NOTES ? (set_notes(gen, sizes[op.size]) ? 1 : 0)
                    : op.kind == REPORTED ? Quillet_Reported()
                                          : Quillet_NotReported();
        log_line("result " + std::to_string(op.result) + "\n");
        if (!succeeded(op)) {
            printf("true cut: gen %d: %s returned %d without a cut\n", gen, op_names[op.kind], op.result);
            return 1;
        }
        has_notes = op.kind == SET_NOTES;
    }
    return checked;
}

} // namespace

int main(int argc, char **argv)
{
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "cuts" && argc == 4)
        return cuts_main(atoi(argv[2]), static_cast<unsigned>(strtoul(argv[3], nullptr, 10)));
    if (command == "save" && argc == 5)
        return save_main(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
    if (command == "truecut" && argc == 3)
        return truecut_main(static_cast<unsigned>(strtoul(argv[2], nullptr, 10)));
    if (command == "check" && argc == 2)
        return check_truecut();
    fprintf(stderr, "usage: quillet_powercut cuts N SEED | save NOTES BYTES COUNT | truecut SEED | check\n");
    return 2;
}
