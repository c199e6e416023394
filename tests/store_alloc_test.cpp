// The store's allocations failing in turn: the nth operator new of a load
// or of a save throws std::bad_alloc, for every n until the call makes no
// more. Each time the store says it ran out of memory, the file keeps what
// it held, and no descriptor is left open (counted in /proc/self/fd). Its
// own executable, since it replaces operator new.
#include <dirent.h>
#include <stdlib.h>

#include <new>

#include <gtest/gtest.h>

#include "hostplatform/host_faults.h"
#include "hostplatform/store_file.h"
#include "support.h"

namespace {

long allocations_before_failure = -1;  // -1: none fails
bool allocation_failed;

// Makes the nth operator new from now on (0: the next) throw, once.
void fail_allocation(long nth)
{
    allocation_failed = false;
    allocations_before_failure = nth;
}

// Stops failing; true when an allocation failed since fail_allocation.
bool stop_failing()
{
    allocations_before_failure = -1;
    return allocation_failed;
}

} // namespace

void *operator new(size_t size)
{
    if (allocations_before_failure == 0) {
        allocations_before_failure = -1;
        allocation_failed = true;
        throw std::bad_alloc();
    }
    if (allocations_before_failure > 0)
        allocations_before_failure--;
    void *bytes = malloc(size == 0 ? 1 : size);
    if (bytes == nullptr)
        throw std::bad_alloc();
    return bytes;
}

void *operator new[](size_t size)
{
    return operator new(size);
}

void operator delete(void *bytes) noexcept
{
    free(bytes);
}

void operator delete[](void *bytes) noexcept
{
    free(bytes);
}

void operator delete(void *bytes, size_t) noexcept
{
    free(bytes);
}

void operator delete[](void *bytes, size_t) noexcept
{
    free(bytes);
}

namespace {

constexpr const char *temporary_file = config_temporary_path;

// When the first allocation does not fail, the store's calls do not reach
// the operator new above: valgrind puts its own in place of every one.
const char not_ours[] = "the store's allocations do not reach this operator new (under valgrind)";

int open_descriptors()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *entry = readdir(dir))
        count += entry->d_name[0] != '.';
    closedir(dir);
    return count;
}

// Notes enough to take the line reader's buffer beyond its first size, so
// that the load allocates while it reads as well as before: the buffer
// starts at the file's size up to 256 KiB, so one note is longer than that.
texts many_notes()
{
    texts notes;
    for (int i = 0; i < 200; i++)
        notes.push_back("{\"i\":" + std::to_string(i) + ",\"pad\":\"" + std::string(200, 'p') + "\"}");
    notes.push_back("\"" + std::string(300 * 1024, 'l') + "\"");
    return notes;
}

TEST(StoreAllocations, EachFailureInALoadSaysSoAndLeaksNoDescriptor)
{
    save_stored(3, many_notes());
    const int descriptors = open_descriptors();
    long nth = 0;
    for (;; nth++) {
        quillet *record = nullptr;
        fail_allocation(nth);
        int status = config_varload(QUILLETCFG_struct, config_file, &record);
        bool failed = stop_failing();
        EXPECT_EQ(open_descriptors(), descriptors) << "allocation " << nth << " failed";
        if (!failed && nth == 0) {
            config_varfree(QUILLETCFG_struct, &record);
            GTEST_SKIP() << not_ours;
        }
        if (!failed) {
            EXPECT_EQ(status, CONFIG_OK);
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(texts_of(record->notes), many_notes());
            config_varfree(QUILLETCFG_struct, &record);
            break;
        }
        EXPECT_EQ(status, CONFIG_ERR_MEMORY) << "allocation " << nth << " failed";
        EXPECT_EQ(record, nullptr);
        EXPECT_EQ(host_records_outstanding(), 0);
    }
    EXPECT_GT(nth, 1) << "the load made too few allocations to show anything";
}

TEST(StoreAllocations, EachFailureInASaveSaysSoAndLeavesTheOldFile)
{
    save_stored(3, {"\"old\""});
    const std::string old_file = read_file(config_file);
    test_list notes(many_notes());
    quillet *record = QUILLETCFG_quillet_alloc();
    ASSERT_NE(record, nullptr);
    record->notes = stringlist_copy(notes.head());
    const int descriptors = open_descriptors();
    long nth = 0;
    for (;; nth++) {
        fail_allocation(nth);
        int status = config_varsave(QUILLETCFG_struct, config_file, &record);
        bool failed = stop_failing();
        EXPECT_EQ(open_descriptors(), descriptors) << "allocation " << nth << " failed";
        EXPECT_FALSE(file_exists(temporary_file));
        if (!failed && nth == 0) {
            config_varfree(QUILLETCFG_struct, &record);
            GTEST_SKIP() << not_ours;
        }
        if (!failed) {
            EXPECT_EQ(status, CONFIG_OK);
            EXPECT_EQ(expect_stored().notes, many_notes());
            break;
        }
        EXPECT_EQ(status, CONFIG_ERR_MEMORY) << "allocation " << nth << " failed";
        EXPECT_EQ(read_file(config_file), old_file);
    }
    EXPECT_GT(nth, 0);
    config_varfree(QUILLETCFG_struct, &record);
}

} // namespace
