// Quillet_GetJson: the array it writes and every result it gives.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostplatform/host_faults.h"
#include "support.h"

namespace {

using nlohmann::json;
const char out_file[] = "/var/out.json";

void set_notes(const texts &notes)
{
    test_list list(notes);
    ASSERT_EQ(Quillet_SetNotes(list.head()), 1);
}

TEST(LibraryJson, NotesBecomeOneArrayInListOrder)
{
    set_notes({R"({"id":1,"msg":"x\ny"})", R"({"id":2})"});
    ASSERT_EQ(Quillet_GetJson(out_file), 0);
    EXPECT_EQ(json::parse(read_file(out_file)), json::parse(R"([{"id":1,"msg":"x\ny"},{"id":2}])"));
    EXPECT_EQ(host_slab_outstanding(), 0);
}

TEST(LibraryJson, NoteTextsAreCopiedAsTheyAre)
{
    set_notes({"1.50", " \"\xc3\xbc\" ", "[ ]"});
    ASSERT_EQ(Quillet_GetJson(out_file), 0);
    EXPECT_EQ(read_file(out_file), "[1.50, \"\xc3\xbc\" ,[ ]]");
}

struct walk_case {
    const char *what;
    texts notes;
    const char *expected;
};

class LibraryJsonWalk : public testing::TestWithParam<walk_case> {};

// A node without text is passed over: every note that has one is exported,
// in order (stopping there would leave the later notes unsent, and marking
// the notes reported would then discard them).
TEST_P(LibraryJsonWalk, HoldsEveryNoteWithText)
{
    save_stored(0, GetParam().notes);
    ASSERT_EQ(Quillet_GetJson(out_file), 0);
    EXPECT_EQ(read_file(out_file), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LibraryJsonWalk, testing::Values(
    walk_case{"no_notes", {}, "[]"},
    walk_case{"null_in_the_middle", {"\"a\"", std::nullopt, "\"b\""}, "[\"a\",\"b\"]"},
    walk_case{"null_first", {std::nullopt, "2"}, "[2]"},
    walk_case{"null_last", {"1", "2", std::nullopt}, "[1,2]"},
    walk_case{"nulls_between_and_around", {std::nullopt, "1", std::nullopt, std::nullopt, "2", std::nullopt}, "[1,2]"},
    walk_case{"only_null", {std::nullopt}, "[]"}),
    case_name());

TEST(LibraryJson, OnlyNullTextIsPendingButExportsEmpty)
{
    set_notes({std::nullopt});
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    ASSERT_EQ(Quillet_GetJson(out_file), 0);
    EXPECT_EQ(read_file(out_file), "[]");
}

// The descriptor open for writing on path in this process, or -1.
int writer_of(const char *path)
{
    struct stat wanted;
    if (stat(path, &wanted) != 0)
        return -1;
    for (int fd = 0; fd < 1024; fd++) {
        struct stat info;
        if (fstat(fd, &info) == 0 && info.st_dev == wanted.st_dev && info.st_ino == wanted.st_ino &&
            (fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY)
            return fd;
    }
    return -1;
}

// The output is opened close-on-exec, so that a program starting children
// from another thread does not hand them the file. Seen while the export
// is held in its write to a FIFO, which this test drains only afterwards.
TEST(LibraryJson, OutputIsOpenedCloseOnExec)
{
    alarm(60);  // a blocked FIFO fails the test rather than hanging the suite
    const char fifo[] = "/var/out.fifo";
    set_notes({"\"" + std::string(1 << 20, 'x') + "\""});  // far more than a pipe holds
    ASSERT_EQ(mkfifo(fifo, 0644), 0);
    int result = 1;
    std::thread exporter([&] { result = Quillet_GetJson(fifo); });
    int reader = open(fifo, O_RDONLY | O_CLOEXEC);
    char chunk[4096];
    ssize_t first = reader >= 0 ? read(reader, chunk, sizeof chunk) : -1;
    // The exporter now waits in its write, with the file open.
    int output = writer_of(fifo);
    int flags = output >= 0 ? fcntl(output, F_GETFD) : -1;
    size_t total = first > 0 ? static_cast<size_t>(first) : 0;
    for (ssize_t got; reader >= 0 && (got = read(reader, chunk, sizeof chunk)) > 0;)
        total += static_cast<size_t>(got);
    if (reader >= 0)
        close(reader);
    exporter.join();
    alarm(0);
    EXPECT_GT(first, 0);
    ASSERT_GE(output, 0);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(total, (1u << 20) + 4);
}

TEST(LibraryJson, UnloadableRecordLeavesTheFileAlone)
{
    write_file(out_file, "before");
    EXPECT_EQ(Quillet_GetJson(out_file), -2);
    EXPECT_EQ(read_file(out_file), "before");
    EXPECT_EQ(host_calls(HOST_GEN_CONSTRUCT), 0u);
}

TEST(LibraryJson, UnopenablePathsGiveMinusOneAndReleaseTheText)
{
    set_notes({"1"});
    ASSERT_EQ(mkdir("/var/dir", 0755), 0);
    for (const char *path : {"/var/missing/out.json", "/var/dir", static_cast<const char *>(nullptr)}) {
        EXPECT_EQ(Quillet_GetJson(path), -1) << (path ? path : "null");
        EXPECT_EQ(host_slab_outstanding(), 0);
    }
}

TEST(LibraryJson, InvalidNoteGivesMinusFourAndLeavesTheFileAlone)
{
    for (const char *bad : {"{", "[1,]", "'x'", "1 2", "", "nul", "\"\xff\"", "{\"a\":1}}", "// c\n1",
                            "\xef\xbb\xbf" "1", "\"\\ud800\"", "\"\xed\xa0\x80\"", "01", "1.", "-", "[1e]", "NaN"}) {
        set_notes({"1", bad});
        write_file(out_file, "before");
        EXPECT_EQ(Quillet_GetJson(out_file), -4) << bad;
        EXPECT_EQ(read_file(out_file), "before");
        EXPECT_EQ(host_slab_outstanding(), 0);
    }
}

TEST(LibraryJson, GeneratorWithoutTextGivesMinusFour)
{
    set_notes({"1"});
    host_fault_set(HOST_GEN_NO_RESULT, 0, 1, 0);
    EXPECT_EQ(Quillet_GetJson(out_file), -4);
    EXPECT_FALSE(file_exists(out_file));
}

TEST(LibraryJson, FullDeviceGivesMinusFive)
{
    set_notes({"1"});
    EXPECT_EQ(Quillet_GetJson("/dev/full"), -5);  // fails at close: the text is buffered
    set_notes({"\"" + std::string(1 << 20, 'x') + "\""});
    EXPECT_EQ(Quillet_GetJson("/dev/full"), -5);  // fails in the write itself
    EXPECT_EQ(host_slab_outstanding(), 0);
}

std::string step_name(const testing::TestParamInfo<host_fault_point> &step)
{
    static const char *const names[] = {"construct", "array_open", "value", "array_close", "result"};
    return names[step.param - HOST_GEN_CONSTRUCT];
}

class LibraryJsonGeneratorThrows : public testing::TestWithParam<host_fault_point> {};

TEST_P(LibraryJsonGeneratorThrows, ExceptionReachesTheCallerAndNothingLeaks)
{
    set_notes({"1", "2"});
    write_file(out_file, "before");
    host_fault_set(GetParam(), 0, 1, 0);
    EXPECT_THROW(Quillet_GetJson(out_file), std::runtime_error);
    EXPECT_EQ(read_file(out_file), "before");
    EXPECT_EQ(host_slab_outstanding(), 0);
    EXPECT_EQ(Quillet_GetJson(out_file), 0);  // the next call works
}

INSTANTIATE_TEST_SUITE_P(Steps, LibraryJsonGeneratorThrows,
    testing::Values(HOST_GEN_CONSTRUCT, HOST_GEN_ARRAY_OPEN, HOST_GEN_VALUE, HOST_GEN_ARRAY_CLOSE,
                    HOST_GEN_RESULT),
    step_name);

TEST(LibraryJson, ExportChangesNothing)
{
    set_notes({"1"});
    const std::string config_before = read_file(config_file);
    const auto stamp_before = current_stamp();
    ASSERT_EQ(Quillet_GetJson(out_file), 0);
    EXPECT_EQ(read_file(config_file), config_before);
    EXPECT_EQ(current_stamp(), stamp_before);
    EXPECT_EQ(QUILLETCFG_config->reported, 0);
    EXPECT_EQ(Quillet_ReportNeeded(), 1);
    EXPECT_EQ(host_calls(HOST_VARSAVE), 1u);
}

TEST(LibraryJson, ExistingFileIsTruncated)
{
    write_file(out_file, std::string(100, 'z'));
    set_notes({"1"});
    ASSERT_EQ(Quillet_GetJson(out_file), 0);
    EXPECT_EQ(read_file(out_file), "[1]");
}

} // namespace
