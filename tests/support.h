// Helpers shared by the tests: lists, files, the store seen from outside the
// library, peer processes, and the names and printing of table cases.
#ifndef TESTS_SUPPORT_H
#define TESTS_SUPPORT_H

#include <sys/types.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/stringlist.h"
#include "quillet/paths.h"
#include "quillet/quillet.h"

// The record and the stamp (quillet/paths.h), by the names the tests use.
constexpr const char *config_file = config_path;
constexpr const char *stamp_file = stamp_path;

// The texts of a list of notes; nullopt stands for a node with a null text.
using texts = std::vector<std::optional<std::string>>;

// A string list built from texts; it frees itself.
class test_list {
public:
    explicit test_list(const texts &notes);
    ~test_list();
    test_list(const test_list &) = delete;
    test_list &operator=(const test_list &) = delete;
    const stringlist *head() const { return head_; }

private:
    stringlist *head_ = nullptr;
};

// The texts of a list, in order.
texts texts_of(const stringlist *list);

bool file_exists(const char *path);
std::string read_file(const char *path);
void write_file(const char *path, const std::string &contents);

// Writes to path (created) until its file system has no room left.
void fill_file(const char *path);

// The number of descriptors this process has open (from /proc/self/fd).
int open_descriptors();

// The seed of a randomised test: QUILLET_SEED when it is set (to replay a
// run), else a fresh one. The test prints it.
unsigned int test_seed();

// Waits until path exists (another process creates it to say it got there).
void wait_for(const std::string &path);

// Waits until the process pid holds a descriptor of path (it got that far),
// or has ended. path is what /proc/PID/fd shows: a file's path, or
// "anon_inode:inotify" for a watch.
void wait_until_open_in(pid_t pid, const char *path);

// The record in the configuration file, read with the store as another
// program would; nullopt when it does not load.
struct stored_record {
    long long reported;
    texts notes;
};
std::optional<stored_record> load_stored();

// The same for a test that expects the file to load: when it does not, the
// test fails here (rather than crashing on an empty optional) and an empty
// record comes back.
stored_record expect_stored();

// Writes a configuration file holding reported and notes, through the store.
void save_stored(long long reported, const texts &notes);

// Where a started program's standard streams go: a file each (empty: this
// process's own stream), or for its output an open descriptor instead.
struct program_streams {
    std::string in;
    std::string out;
    std::string err;
    int out_fd = -1;
};

// Starts program under the build's emulator (if any) with args and returns
// its pid; the test fails and -1 comes back when it cannot start.
pid_t start_program(const std::string &program, const std::vector<std::string> &args,
                    const program_streams &streams = {});

// Waits for a started program: its exit code, or -1 when it did not exit
// normally.
int wait_program(pid_t pid);

// Runs program (under the build's emulator, if any) with args and input on
// its standard input, and waits for it.
struct program_result {
    int exit_code;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};
program_result run_program(const std::string &program, const std::vector<std::string> &args,
                           const std::string &input = "");

// The words of the tool's report with options and a sender:
// report OPTIONS... -- SEND...
std::vector<std::string> report_args(const std::vector<std::string> &options, const std::vector<std::string> &send);

// The names in /var/tmp that the tool made (quillet-...), sorted; an
// emulator may keep its own files there.
std::vector<std::string> tool_temporaries();

// The same for a whole command line, run as it is.
program_result run_command(std::vector<std::string> command, const std::string &input = "");

// The same for program run as the user and group uid (util-linux's setpriv),
// under the build's emulator (if any). The program and the build's shared
// libraries it loads are copied first to /var/as-user, which every user may
// read, and found there: the build tree may lie under a directory that user
// cannot enter (a checkout in root's home, mode 0700).
program_result run_program_as(uid_t uid, const std::string &program, const std::vector<std::string> &args);

// Whether the tool holds the host store's savers' turn across its last
// check and marking, and for an add (our host layer), or works without it
// (built against a device's store: an add then waits for a report).
constexpr bool tool_holds_save_turn = QUILLET_TEST_SAVE_TURN;

// The build's emulator as words (none on the host).
std::vector<std::string> emulator_words();

// Whether this build runs under AddressSanitizer (the tool it tests too).
bool under_address_sanitizer();

// Why a shim preloaded into the tool cannot work here, or null when it can:
// under the sanitizer its runtime must come first, and under an emulator
// the shim would be preloaded into the emulator, not the tool.
const char *why_no_preloaded_shim();

// Runs the peer program with args (see peer.cpp) and returns what it
// printed; fails the test when it does not exit 0.
std::string run_peer(const std::vector<std::string> &args);

// A peer started in the background (see peer.cpp) that stops itself at its
// hold point. It runs in a session of its own: a stopped process in this
// process's group would be sent SIGHUP and SIGCONT by the kernel whenever
// the group is orphaned (another test's process ending, for instance), and
// it must stay stopped as long as the test holds it.
class held_peer {
public:
    explicit held_peer(const std::vector<std::string> &args);
    // A test that failed before finish() leaves no stopped peer behind.
    ~held_peer();
    held_peer(const held_peer &) = delete;
    held_peer &operator=(const held_peer &) = delete;

    pid_t pid() const { return pid_; }

    // Waits until the peer has stopped at its hold point.
    bool wait_held();

    // Lets it go on (unless it was let go already) and waits for its end;
    // what it printed.
    std::string finish();

private:
    static constexpr const char *out_path = "/var/.held-peer-out";
    pid_t pid_ = -1;
};

// The stamp file's text, or nullopt when it does not exist.
std::optional<std::string> current_stamp();

// Table cases name themselves with a member `const char *what`. The two
// helpers below are in each test file's own unnamed namespace, where its
// case types are, so that GoogleTest finds the printer.
namespace {

// Prints a case by its name in failure messages (instead of its bytes).
template <typename Case>
auto operator<<(std::ostream &out, const Case &c) -> decltype(c.what, out)
{
    return out << c.what;
}

// Names each instance of a parameterized test after its case: the last
// argument of INSTANTIATE_TEST_SUITE_P. Characters a test name cannot hold
// become '_'.
// (A table may hold its cases by address, so that no test process copies
// large cases at its start.)
struct case_name {
    template <typename Case>
    static const char *what_of(const Case &c) { return c.what; }
    template <typename Case>
    static const char *what_of(const Case *c) { return c->what; }

    template <typename Case>
    std::string operator()(const testing::TestParamInfo<Case> &info) const
    {
        std::string name = what_of(info.param);
        for (char &c : name)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    }
};

} // namespace

#endif
