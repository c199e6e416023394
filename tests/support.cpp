/*
 * Gives the tests their plumbing: note lists, small file helpers, the configuration record written
 * and read back through the store, and child processes. A command line is made of the emulator's
 * words, the program and its arguments; start_command spawns it and wait_program reaps it, while
 * run_command does both and collects the output through files under fixed names in /var, so two
 * runs must not overlap. held_peer forks for itself instead, because its child must enter a new
 * session before it executes the peer. Problems are mostly reported as test failures here, and
 * callers still get a usable value back, such as -1 or an empty record.
 */
#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/config_store.h"

extern char **environ;

test_list::test_list(const texts &notes)
{
    // tail is the address of the link to fill next, first head_ and then each node's next, so
    // order is kept without a special case for the first node. calloc leaves next null, which ends
    // the list after every step.
    stringlist **tail = &head_;
    for (const auto &text : notes) {
        stringlist *node = static_cast<stringlist *>(calloc(1, sizeof *node));
        node->text = text ? strdup(text->c_str()) : nullptr;
        *tail = node;
        tail = &node->next;
    }
}

test_list::~test_list()
{
    stringlist_free(&head_);
}

texts texts_of(const stringlist *list)
{
    texts notes;
    for (; list != nullptr; list = list->next)
        notes.push_back(list->text ? std::optional<std::string>(list->text) : std::nullopt);
    return notes;
}

bool file_exists(const char *path)
{
    struct stat info;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path, &info) == 0;
}

std::string read_file(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream contents;
    // A file that cannot be opened gives an empty string, the same as an empty file; callers that
    // must tell them apart ask file_exists first, as current_stamp does.
    contents << in.rdbuf();
    return contents.str();
}

void write_file(const char *path, const std::string &contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    ASSERT_TRUE(out.good()) << path;
}

void fill_file(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << path;
    const std::string block(4096, 'f');
    // A short write still counts as progress; the loop ends at the first write that takes nothing
    // or fails.
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
}

int open_descriptors()
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        ADD_FAILURE() << "cannot read /proc/self/fd";
        return -1;
    }
    int count = 0;
    // Skips "." and "..". With descriptors 0, 1 and 2 open, the listing also shows the one opendir
    // made, so count is 4 and the result 3.
    while (dirent *entry = readdir(dir))
        count += entry->d_name[0] != '.';
    closedir(dir);
    return count - 1;  // (the directory's own descriptor)
}

unsigned int test_seed()
{
    const char *given = getenv("QUILLET_SEED");
    if (given != nullptr && *given != '\0')
        return static_cast<unsigned int>(strtoul(given, nullptr, 0));
    // Reached also when QUILLET_SEED is set but empty. A given seed is read with base 0, so 0x10
    // means 16 and 010 means 8.
    return std::random_device()();
}

void wait_for(const std::string &path)
{
    while (!file_exists(path.c_str()))
        usleep(1000);
}

void wait_until_open_in(pid_t pid, const char *path)
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (;;) {
        DIR *dir = opendir(fds.c_str());
        if (dir == nullptr)
            return;
        bool open = false;
        while (const dirent *entry = readdir(dir)) {
            char target[4096];
            // readlinkat adds no terminating null, hence the string built from length. It fails on
            // "." and "..", which are no links, and they drop out by the length check.
            const ssize_t length = readlinkat(dirfd(dir), entry->d_name, target, sizeof target - 1);
            if (length > 0 && std::string(target, static_cast<size_t>(length)) == path)
                open = true;
        }
        closedir(dir);
        // With WNOHANG, waitid also returns 0 when the child is still running, so the zeroed
        // si_pid is what tells the two cases apart. WNOWAIT leaves an ended child unreaped, and a
        // later wait_program can still fetch its exit code.
        siginfo_t ended = {};  // (one that has ended holds nothing; it is left to be waited for)
        if (open || (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                     ended.si_pid == pid))
            return;
        usleep(1000);
    }
}

std::optional<stored_record> load_stored()
{
    quillet *record = nullptr;
    int status = config_varload(QUILLETCFG_struct, config_file, &record);
    // Just the low 16 bits decide: 0 and 1 pass, and whatever the higher bits hold is ignored.
    if ((status & 0xffff) > 1 || record == nullptr)
        return std::nullopt;
    stored_record stored{record->reported, texts_of(record->notes)};
    config_varfree(QUILLETCFG_struct, &record);
    return stored;
}

stored_record expect_stored()
{
    std::optional<stored_record> stored = load_stored();
    if (!stored) {
        ADD_FAILURE() << config_file << " does not load";
        return {0, {}};
    }
    return *stored;
}

void save_stored(long long reported, const texts &notes)
{
    test_list list(notes);
    quillet *record = static_cast<quillet *>(config_allocstruct(QUILLETCFG_struct));
    ASSERT_NE(record, nullptr);
    record->reported = reported;
    // The record needs a list of its own, since list frees its nodes when this function returns.
    record->notes = stringlist_copy(list.head());
    ASSERT_EQ(config_varsave(QUILLETCFG_struct, config_file, &record), 0);
    config_varfree(QUILLETCFG_struct, &record);
}

std::vector<std::string> emulator_words()
{
    std::vector<std::string> words;
    std::istringstream emulator(QUILLET_TEST_EMULATOR);
    for (std::string word; emulator >> word;)
        words.push_back(word);
    return words;
}

// The second test is nested because a compiler without __has_feature could not parse the call,
// even behind a defined() in the same condition.
bool under_address_sanitizer()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#endif
#endif
    return false;
}

const char *why_no_preloaded_shim()
{
    if (under_address_sanitizer())
        return "the preloaded shim would come before the sanitizer's runtime";
    if (!emulator_words().empty())
        return "the shim is preloaded into host processes only";
    return nullptr;
}

namespace {

// program with args, under the build's emulator (if any).
std::vector<std::string> program_command(const std::string &program, const std::vector<std::string> &args)
{
    std::vector<std::string> command = emulator_words();
    command.push_back(program);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// Starts command as it is (its first word found on the PATH).
pid_t start_command(std::vector<std::string> command, const program_streams &streams)
{
    std::vector<char *> argv;
    // argv points into command's own strings, so command must not change until the spawn has
    // returned.
    for (auto &word : command)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!streams.in.empty())
        posix_spawn_file_actions_addopen(&actions, 0, streams.in.c_str(), O_RDONLY, 0);
    // An open descriptor wins over a file name for the output; a stream with neither is inherited.
    if (streams.out_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, streams.out_fd, 1);
    else if (!streams.out.empty())
        posix_spawn_file_actions_addopen(&actions, 1, streams.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!streams.err.empty())
        posix_spawn_file_actions_addopen(&actions, 2, streams.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawnp returns an error number rather than -1 with errno. Passing environ lets the
    // child see variables the test has set.
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << "cannot start " << argv[0];
    return spawned == 0 ? pid : -1;
}

} // namespace

pid_t start_program(const std::string &program, const std::vector<std::string> &args,
                    const program_streams &streams)
{
    return start_command(program_command(program, args), streams);
}

int wait_program(pid_t pid)
{
    int status = 0;
    // A pid of -1 from a failed start must stop here: waitpid would take it as any child and could
    // reap another one.
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

program_result run_program(const std::string &program, const std::vector<std::string> &args,
                           const std::string &input)
{
    return run_command(program_command(program, args), input);
}

program_result run_command(std::vector<std::string> command, const std::string &input)
{
    // Standard streams go through files in the private /var: no pipe to
    // drain while waiting.
    const program_streams streams{"/var/.test-stdin", "/var/.test-stdout", "/var/.test-stderr"};
    write_file(streams.in.c_str(), input);
    int exit_code = wait_program(start_command(command, streams));
    program_result result{exit_code, read_file(streams.out.c_str()), read_file(streams.err.c_str())};
    unlink(streams.in.c_str());
    unlink(streams.out.c_str());
    unlink(streams.err.c_str());
    return result;
}

namespace {

// Copies from to to with mode.
void copy_file(const std::string &from, const std::string &to, mode_t mode)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    // Closing flushes the last buffered bytes, so a failure to write them shows in the check
    // below.
    out.close();
    EXPECT_TRUE(in && out) << "cannot copy " << from << " to " << to;
    // Set explicitly because the umask limits the mode a new file is created with.
    EXPECT_EQ(chmod(to.c_str(), mode), 0) << to;
}

std::string base_name(const std::string &path)
{
    // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole name is returned.
    return path.substr(path.rfind('/') + 1);
}

} // namespace

program_result run_program_as(uid_t uid, const std::string &program, const std::vector<std::string> &args)
{
    // QUILLET_TEST_CLI_LIBRARIES: the libraries' paths by their sonames,
    // separated by ':'.
    const std::string dir = "/var/as-user";
    // mkdir succeeds just for the first call, so the libraries are copied once and later calls
    // reuse them. The program is likewise copied once per base name, so programs with equal base
    // names would share the first copy.
    if (mkdir(dir.c_str(), 0755) == 0) {
        std::istringstream libraries(QUILLET_TEST_CLI_LIBRARIES);
        for (std::string library; std::getline(libraries, library, ':');)
            if (!library.empty())
                copy_file(library, dir + "/" + base_name(library), 0644);
    }
    const std::string copy = dir + "/" + base_name(program);
    if (!file_exists(copy.c_str()))
        copy_file(program, copy, 0755);
    const std::string id = std::to_string(uid);
    const std::string search = "LD_LIBRARY_PATH=";
    std::vector<std::string> command{"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                     "env", search + dir};
    // (An emulator that sets the program's own search path (qemu-arm -E)
    // gets the copy's directory first in it.)
    for (std::string word : emulator_words()) {
        // rfind from position 0 is a prefix test. The word LD_LIBRARY_PATH=/usr/lib becomes
        // LD_LIBRARY_PATH=/var/as-user:/usr/lib.
        if (word.rfind(search, 0) == 0)
            word = search + dir + ":" + word.substr(search.size());
        command.push_back(word);
    }
    command.push_back(copy);
    command.insert(command.end(), args.begin(), args.end());
    return run_command(command);
}

std::string run_peer(const std::vector<std::string> &args)
{
    program_result result = run_program(QUILLET_TEST_PEER, args);
    EXPECT_EQ(result.exit_code, 0) << "peer failed: " << result.err;
    return result.out;
}

std::optional<std::string> current_stamp()
{
    if (!file_exists(stamp_file))
        return std::nullopt;
    return read_file(stamp_file);
}

held_peer::held_peer(const std::vector<std::string> &args)
{
    std::vector<std::string> command = emulator_words();
    command.push_back(QUILLET_TEST_PEER);
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &word : command)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    // argv is complete before the fork, which leaves the child nothing but system calls up to the
    // exec.
    pid_ = fork();
    if (pid_ == 0) {
        // The copy dup2 puts on descriptor 1 survives the exec, while this original closes itself.
        int out = open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (setsid() < 0 || out < 0 || dup2(out, 1) < 0)
            _exit(126);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails. _exit keeps the child from running the test process's
        // exit handlers or flushing its copied output buffers.
        _exit(127);
    }
    EXPECT_GT(pid_, 0);
}

held_peer::~held_peer()
{
    if (pid_ > 0) {
        // SIGKILL ends a stopped process too, without a SIGCONT first.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool held_peer::wait_held()
{
    int status;
    // WUNTRACED makes waitpid return on a stop as well as on an end; a peer that ended without
    // stopping gives false.
    return pid_ > 0 && waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
}

std::string held_peer::finish()
{
    kill(pid_, SIGCONT);
    EXPECT_EQ(wait_program(pid_), 0);
    // The peer is reaped by now, so the destructor must not signal a pid that may since belong to
    // another process.
    pid_ = -1;
    return read_file(out_path);
}

std::vector<std::string> report_args(const std::vector<std::string> &options, const std::vector<std::string> &send)
{
    std::vector<std::string> args{"report"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    args.insert(args.end(), send.begin(), send.end());
    return args;
}

std::vector<std::string> tool_temporaries()
{
    std::vector<std::string> names;
    DIR *dir = opendir("/var/tmp");
    if (dir == nullptr)
        return names;
    while (const dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.rfind("quillet-", 0) == 0)
            names.push_back(name);
    }
    closedir(dir);
    // readdir promises no order; sorting lets two listings be compared directly.
    std::sort(names.begin(), names.end());
    return names;
}
