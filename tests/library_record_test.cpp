// The record, its descriptor tables, and the alloc and free entry points.
#include <stddef.h>
#include <time.h>

#include <gtest/gtest.h>

#include "hostplatform/host_faults.h"
#include "support.h"

namespace {

// Pins the memory layout of the quillet record and of the tables that describe it, then the pair
// of calls that create and release such a record. An expected_entry holds the wanted values of one
// table entry, and expect_entry compares them field by field. Offsets and sizes come from offsetof
// and sizeof, so the table test follows the build's own pointer size, while a separate test pins
// fixed numbers for 32-bit builds.
struct expected_entry {
    const char *name;
    uint32_t type;
    bool nested;
    uint32_t offset;
    uint32_t size;
    uint32_t word7;
};

void expect_entry(const config_desc_entry &entry, const expected_entry &want)
{
    // Five entries go through the same checks, so the trace names the one that failed; the entries
    // without a name need a text of their own here.
    SCOPED_TRACE(want.name ? want.name : "(null)");
    if (want.name == nullptr)
        EXPECT_EQ(entry.name, nullptr);
    else
        EXPECT_STREQ(entry.name, want.name);
    EXPECT_EQ(entry.type, want.type);
    EXPECT_EQ(entry.nested != nullptr, want.nested);
    EXPECT_EQ(entry.offset, want.offset);
    EXPECT_EQ(entry.size, want.size);
    EXPECT_EQ(entry.flags, want.word7);
    EXPECT_EQ(entry.reserved3, 0u);
    EXPECT_EQ(entry.reserved5, 0u);
    for (uint32_t word : entry.reserved)
        EXPECT_EQ(word, 0u);
}

TEST(LibraryRecord, DescriptorTablesMatchTheRealLayout)
{
    const uint32_t notes_size = sizeof(stringlist *);
    expect_entry(QUILLETCFG_struct[0], {"quillet", 2, true, 0, sizeof(quillet), 0});
    // Both tables end in an entry without a name, but its type is 10 in the outer table and 0 in
    // the inner one.
    expect_entry(QUILLETCFG_struct[1], {nullptr, 10, false, 0, 0, 0});
    const config_desc_entry *members = QUILLETCFG_struct[0].nested;
    expect_entry(members[0], {"reported", 6, false, offsetof(quillet, reported), 8, 2});
    expect_entry(members[1], {"notes", 24, false, offsetof(quillet, notes), notes_size, 2});
    expect_entry(members[2], {nullptr, 0, false, 0, 0, 0});
    EXPECT_EQ(reinterpret_cast<uintptr_t>(QUILLETCFG_struct) % 8, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(members) % 8, 0u);
}

TEST(LibraryRecord, StructPointerIsTheTableItself)
{
    EXPECT_EQ(QUILLETCFG_quillet_struct, &QUILLETCFG_struct[0]);
}

TEST(LibraryRecord, ThirtyTwoBitLayout)
{
    if (sizeof(void *) != 4)
        GTEST_SKIP() << "the device's layout shows on a 32-bit build";
    EXPECT_EQ(offsetof(quillet, reported), 0u);
    EXPECT_EQ(offsetof(quillet, notes), 8u);
    EXPECT_EQ(sizeof(quillet::notes), 4u);
    // The 8 bytes of reported and a 4-byte pointer make 12; the size is 16 only if the record is
    // aligned to 8.
    EXPECT_EQ(sizeof(quillet), 16u);
    EXPECT_EQ(sizeof(config_desc_entry), 64u);
}

TEST(LibraryRecord, ReportedHoldsTimesAfter2038)
{
    EXPECT_EQ(sizeof(time_t), 8u);
    // Above 2147483647, so a signed 32-bit field would turn it into -192522496 and the comparisons
    // below would fail.
    const long long year_2100 = 4102444800LL;
    save_stored(year_2100, {});
    auto stored = load_stored();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->reported, year_2100);
    EXPECT_EQ(Quillet_ReportNeeded(), 0);
    EXPECT_EQ(QUILLETCFG_config->reported, year_2100);
}

TEST(LibraryRecord, AllocThenFreeReleasesCleanly)
{
    quillet *record = QUILLETCFG_quillet_alloc();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(host_records_outstanding(), 1);
    EXPECT_EQ(QUILLETCFG_quillet_free(record), 0);
    EXPECT_EQ(host_records_outstanding(), 0);
}

TEST(LibraryRecord, FreeReleasesTheNotesToo)
{
    test_list list({"1", "2"});
    quillet *record = QUILLETCFG_quillet_alloc();
    ASSERT_NE(record, nullptr);
    record->notes = stringlist_copy(list.head());
    EXPECT_EQ(QUILLETCFG_quillet_free(record), 0);  // leak checkers see the rest
    EXPECT_EQ(host_records_outstanding(), 0);
}

TEST(LibraryRecord, AllocPassesAFailureOn)
{
    host_fault_set(HOST_ALLOCSTRUCT, 0, 1, 0);
    EXPECT_EQ(QUILLETCFG_quillet_alloc(), nullptr);
}

} // namespace
