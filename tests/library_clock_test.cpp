// What Quillet_Reported stores for the clock it reads. 0 means "no report
// has been made", so a clock reading 0 must not store it.
#include <gtest/gtest.h>

#include "libc_faults.h"
#include "support.h"

namespace {

struct clock_case {
    const char *what;
    long long clock;
    long long stored;
};

class LibraryReportedClock : public testing::TestWithParam<clock_case> {};

TEST_P(LibraryReportedClock, StoresTheTimeButNeverZero)
{
    test_list list({"1"});
    ASSERT_EQ(Quillet_SetNotes(list.head()), 1);
    libc_clock_set(GetParam().clock);
    EXPECT_EQ(Quillet_Reported(), 0);
    libc_fault_reset();
    EXPECT_EQ(Quillet_ReportNeeded(), 0);
    EXPECT_EQ(expect_stored().reported, GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(Cases, LibraryReportedClock, testing::Values(
    clock_case{"zero_stores_one", 0, 1},
    clock_case{"one", 1, 1},
    clock_case{"now", 1766420000, 1766420000},
    clock_case{"before_1970", -5, -5}),
    case_name());

} // namespace
