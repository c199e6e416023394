// Where an export may go: `quillet json FILE` and `quillet report
// --json-file PATH` never write into a file of the store or of the tool
// (the record, the store's temporary and savers' lock, the stamp, the
// reporter lock), however the path is spelled, and write only into a
// regular file, opened without blocking.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <dirent.h>
#include <string.h>

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "special_files.h"
#include "support.h"
#include "tool_support.h"

namespace {

const texts stored_notes{"{\"event\":\"boot\"}", "[2]"};
const char stored_array[] = "[{\"event\":\"boot\"},[2]]";

// The two commands that export to a path of the caller's.
std::vector<std::vector<std::string>> exports_to(const std::string &path)
{
    return {{"json", path}, report_args({"--json-file", path}, {"true"})};
}

// What the store's and the tool's files are: every entry of /var/flash
// and the stamp and reporter lock, each with its type and contents.
std::map<std::string, std::string> own_files_now()
{
    std::map<std::string, std::string> files;
    std::vector<std::string> paths{stamp_path, reporter_lock_path};
    if (DIR *dir = opendir(flash_dir)) {
        while (const dirent *entry = readdir(dir)) {
            if (entry->d_name[0] != '.')
                paths.push_back(std::string(flash_dir) + "/" + entry->d_name);
        }
        closedir(dir);
    }
    for (const std::string &path : paths) {
        struct stat info;
        if (lstat(path.c_str(), &info) != 0)
            continue;
        files[path] = S_ISREG(info.st_mode) ? "file " + read_file(path.c_str()) : "mode " + std::to_string(info.st_mode);
    }
    return files;
}

// The path of absolute from this process's working directory, relative.
std::string relative(const std::string &absolute)
{
    char cwd[4096];
    EXPECT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string up;
    for (const char *c = cwd; *c; c++)
        up += *c == '/' && c[1] != '\0' ? "../" : "";
    return up + absolute.substr(1);
}

class ToolExportTarget : public NoHang {
protected:
    void SetUp() override
    {
        NoHang::SetUp();
        save_stored(0, stored_notes);  // the savers' lock is there too
        write_file(stamp_path, "1-2-3");
        int lock = open(reporter_lock_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        close(lock);
    }
};

struct own_target {
    const char *what;
    const char *own;                  // the file of the store or the tool it reaches
    std::function<void()> prepare;    // what stands there first, beside the files of SetUp
    std::function<std::string()> target;
};

std::function<std::string()> at(const char *path)
{
    return [path] { return std::string(path); };
}

void no_preparation() {}

const own_target own_targets[] = {
    {"temporary", config_temporary_path, no_preparation, at("/var/flash/quillet.cfg.tmp")},
    {"temporary left by a killed saver", config_temporary_path,
     [] { write_file(config_temporary_path, "left"); }, at("/var/flash/quillet.cfg.tmp")},
    {"temporary by a relative path", config_temporary_path, no_preparation,
     [] { return relative(config_temporary_path); }},
    {"temporary through dot dot", config_temporary_path, [] { make_directory("/var/sub"); },
     at("/var/sub/../flash/./quillet.cfg.tmp")},
    {"temporary through a link", config_temporary_path,
     [] { ASSERT_EQ(symlink(config_temporary_path, "/var/to-temporary"), 0); }, at("/var/to-temporary")},
    {"temporary through a relative link", config_temporary_path,
     [] { ASSERT_EQ(symlink("flash/quillet.cfg.tmp", "/var/to-temporary"), 0); }, at("/var/to-temporary")},
    {"temporary through a linked directory", config_temporary_path,
     [] { ASSERT_EQ(symlink("flash", "/var/flash-link"), 0); }, at("/var/flash-link/quillet.cfg.tmp")},
    {"temporary through a bind mount", config_temporary_path,
     [] {
         make_directory("/var/bound");
         ASSERT_EQ(mount(flash_dir, "/var/bound", "none", MS_BIND, nullptr), 0);
     },
     at("/var/bound/quillet.cfg.tmp")},
    {"savers' lock", config_lock_path, no_preparation, at("/var/flash/quillet.cfg.lock")},
    {"savers' lock yet to be made", config_lock_path, [] { ASSERT_EQ(unlink(config_lock_path), 0); },
     at("/var/flash/quillet.cfg.lock")},
    {"hard link of the savers' lock", config_lock_path,
     [] { ASSERT_EQ(link(config_lock_path, "/var/lock-link"), 0); }, at("/var/lock-link")},
    {"savers' lock by a relative path", config_lock_path, no_preparation,
     [] { return relative(config_lock_path); }},
    {"record through a bind mount", config_path,
     [] {
         make_directory("/var/bound");
         ASSERT_EQ(mount(flash_dir, "/var/bound", "none", MS_BIND, nullptr), 0);
     },
     at("/var/bound/quillet.cfg")},
    {"stamp by a relative path", stamp_path, no_preparation, [] { return relative(stamp_path); }},
    {"reporter lock through dot dot", reporter_lock_path, no_preparation, at("/var/flash/../quillet.report.lock")},
};

class ToolExportToOwnFile : public ToolExportTarget, public testing::WithParamInterface<const own_target *> {};

TEST_P(ToolExportToOwnFile, IsRefusedAndTouchesNothing)
{
    const own_target &c = *GetParam();
    c.prepare();
    std::map<std::string, std::string> before = own_files_now();
    std::string target = c.target();
    for (const std::vector<std::string> &args : exports_to(target)) {
        program_result result = cli(args);
        EXPECT_EQ(result.exit_code, 2) << args[0] << " " << target << ": " << result.err;
        EXPECT_NE(result.err.find(std::string("(") + c.own + ")"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("the tool never writes its output there"), std::string::npos) << result.err;
        EXPECT_EQ(own_files_now(), before) << args[0] << " " << target;
    }
    EXPECT_EQ(expect_stored().notes, stored_notes);
    EXPECT_EQ(cli({"needed"}).exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(Targets, ToolExportToOwnFile, testing::ValuesIn([] {
                             std::vector<const own_target *> cases;
                             for (const own_target &c : own_targets)
                                 cases.push_back(&c);
                             return cases;
                         }()),
                         case_name());

// A FIFO would block the export's open (with a reader, a reader would
// take the array instead of a file), a device would be written, a
// directory or a socket cannot be: each is refused, at once, and stays.
struct special_target {
    const char *what;
    const char *kind;  // as the message names it
    std::function<void(const char *)> make;
    bool (*still_there)(const char *);
};

bool is_socket(const char *path)
{
    struct stat info;
    return lstat(path, &info) == 0 && S_ISSOCK(info.st_mode);
}

int fifo_reader = -1;

const special_target special_targets[] = {
    {"FIFO", "a FIFO", make_fifo, is_fifo},
    {"FIFO with a reader", "a FIFO",
     [](const char *path) {
         make_fifo(path);
         fifo_reader = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(fifo_reader, 0);
     },
     is_fifo},
    {"directory", "a directory", make_directory, is_directory},
    {"character device", "a character device", make_device, is_device},
    {"socket", "a socket",
     [](const char *path) {
         int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address = {};
         address.sun_family = AF_UNIX;
         strcpy(address.sun_path, path);
         ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
         ASSERT_EQ(listen(listener, 1), 0);
     },
     is_socket},
};

class ToolExportToSpecialFile : public ToolExportTarget,
                                public testing::WithParamInterface<const special_target *> {};

TEST_P(ToolExportToSpecialFile, IsRefusedAtOnceAndStays)
{
    const special_target &c = *GetParam();
    const char *path = "/var/special";
    c.make(path);
    for (const std::string &target : {std::string(path), std::string("/var/to-special")}) {
        if (target != path) {
            ASSERT_EQ(symlink(path, target.c_str()), 0);
        }
        for (const std::vector<std::string> &args : exports_to(target)) {
            program_result result = cli(args);
            EXPECT_EQ(result.exit_code, 2) << args[0] << " " << target << ": " << result.err;
            EXPECT_NE(result.err.find(target + " is " + c.kind + "; an export goes only into a regular file"),
                      std::string::npos)
                << result.err;
            EXPECT_TRUE(c.still_there(path));
        }
    }
    if (fifo_reader >= 0) {
        char byte;
        EXPECT_LE(read(fifo_reader, &byte, 1), 0) << "the FIFO's reader was written to";
        close(fifo_reader);
        fifo_reader = -1;
    }
    // Nothing was held or marked: the notes are still there to report.
    program_result reported = cli(report_args({"--no-wait"}, {"true"}));
    EXPECT_EQ(reported.exit_code, 0) << reported.err;
}

INSTANTIATE_TEST_SUITE_P(Targets, ToolExportToSpecialFile, testing::ValuesIn([] {
                             std::vector<const special_target *> cases;
                             for (const special_target &c : special_targets)
                                 cases.push_back(&c);
                             return cases;
                         }()),
                         case_name());

// A regular file is truncated and written; a link to a file yet to be made
// makes it; a file system without room fails the export (exit 5).
TEST_F(ToolExportTarget, ARegularFileGetsTheArray)
{
    write_file("/var/notes.json", "an older and much longer text than the array");
    make_directory("/var/made");
    ASSERT_EQ(symlink("made/notes.json", "/var/to-new"), 0);
    for (const char *target : {"/var/notes.json", "/var/to-new"}) {
        for (const std::vector<std::string> &args : exports_to(target)) {
            program_result result = cli(args);
            EXPECT_EQ(result.exit_code, 0) << args[0] << " " << target << ": " << result.err;
            EXPECT_EQ(read_file(target), stored_array) << args[0] << " " << target;
            save_stored(0, stored_notes);
        }
    }

    make_directory("/var/full");
    ASSERT_EQ(mount("tmpfs", "/var/full", "tmpfs", 0, "size=64k"), 0);
    fill_file("/var/full/filler");
    for (const std::vector<std::string> &args : exports_to("/var/full/notes.json")) {
        program_result result = cli(args);
        EXPECT_EQ(result.exit_code, 5) << args[0] << ": " << result.err;
        EXPECT_NE(result.err.find("could not write the whole array to /var/full/notes.json"), std::string::npos)
            << result.err;
    }
    EXPECT_EQ(cli({"needed"}).exit_code, 0);
}

// The file that was checked is the one written: a path swapped for a FIFO
// right before the library's open gets nothing, and nothing blocks.
TEST_F(ToolExportTarget, APathSwappedForAFifoAfterTheCheckGetsNothing)
{
    if (const char *why = why_no_preloaded_shim())
        GTEST_SKIP() << why;
    for (const std::vector<std::string> &args : exports_to("/var/notes.json")) {
        unlink("/var/notes.json");
        write_file("/var/notes.json", "old");
        make_fifo("/var/fifo");
        std::vector<std::string> command{"env", std::string("LD_PRELOAD=") + QUILLET_TEST_EXPORT_SWAP_SHIM,
                                         "QUILLET_TEST_SWAP_FROM=/var/fifo", "QUILLET_TEST_SWAP_TO=/var/notes.json",
                                         QUILLET_TEST_CLI};
        command.insert(command.end(), args.begin(), args.end());
        program_result result = run_command(command);
        EXPECT_EQ(result.exit_code, 0) << args[0] << ": " << result.err;
        EXPECT_TRUE(is_fifo("/var/notes.json")) << args[0];
        save_stored(0, stored_notes);
    }
}

// Without /proc the library cannot reach the open file by its descriptor:
// the array goes through a temporary of "json -" and is copied into it,
// whole, and the temporary goes.
TEST_F(ToolExportTarget, WithoutProcTheArrayIsCopiedIntoTheFile)
{
    if (under_address_sanitizer())
        GTEST_SKIP() << "the sanitizer's runtime needs /proc";
    if (!emulator_words().empty())
        GTEST_SKIP() << "the emulator needs /proc";
    ASSERT_EQ(mkdir("/var/tmp", 0700), 0);
    write_file("/var/notes.json", "an older and much longer text than the array");
    ASSERT_EQ(mount("tmpfs", "/proc", "tmpfs", 0, "size=4k"), 0);  // this test process's own namespace
    program_result result = run_command({"env", "TMPDIR=/var/tmp", QUILLET_TEST_CLI, "json", "/var/notes.json"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(read_file("/var/notes.json"), stored_array);
    EXPECT_EQ(tool_temporaries(), std::vector<std::string>{});
}

// A stopping signal that comes during the export ends the report right
// after it, before the sender starts, with the notes pending and the
// private directory gone.
TEST_F(ToolExportTarget, ASignalDuringTheExportEndsTheReportBeforeTheSend)
{
    if (const char *why = why_no_preloaded_shim())
        GTEST_SKIP() << why;
    ASSERT_EQ(mkdir("/var/tmp", 0700), 0);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        program_result result =
            run_command({"env", std::string("LD_PRELOAD=") + QUILLET_TEST_EXPORT_SWAP_SHIM,
                         "QUILLET_TEST_RAISE=" + std::to_string(sig), "TMPDIR=/var/tmp", QUILLET_TEST_CLI, "report",
                         "--", "sh", "-c", "touch /var/sent"});
        EXPECT_EQ(result.exit_code, -1) << "ended by the signal: " << result.err;
        EXPECT_NE(result.err.find(std::string("interrupted by SIG") + sigabbrev_np(sig) +
                                  " before sending; the notes stay pending"),
                  std::string::npos)
            << result.err;
        EXPECT_FALSE(file_exists("/var/sent"));
        EXPECT_EQ(tool_temporaries(), std::vector<std::string>{});
        EXPECT_EQ(expect_stored().notes, stored_notes);
    }
}

} // namespace
