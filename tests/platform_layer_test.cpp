// Test programs run with the platform's test variant: the platform library
// that the library itself binds to is the one that holds the seam, so a
// fault a test sets is a fault the library meets.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "hostplatform/host_faults.h"
#include "support.h"

TEST(PlatformLayer, TheLibraryBindsToThePlatformWithTheSeam)
{
    // The library needs the platform by this name; only one is loaded.
    void *platform = dlopen(QUILLET_TEST_PLATFORM_SONAME, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(platform, nullptr) << QUILLET_TEST_PLATFORM_SONAME << " is not loaded";
    void *varsave = dlsym(platform, "config_varsave");
    void *seam = dlsym(platform, "host_fault_set");
    Dl_info where{};
    ASSERT_NE(dladdr(varsave, &where), 0);
    EXPECT_NE(seam, nullptr) << where.dli_fname << " has no seam";
    dlclose(platform);

    test_list notes({"1"});
    EXPECT_EQ(Quillet_SetNotes(notes.head()), 1);
    EXPECT_EQ(host_calls(HOST_VARSAVE), 1u);
    host_fault_set(HOST_VARSAVE, 0, -1, CONFIG_ERR_WRITE);
    EXPECT_EQ(Quillet_SetNotes(notes.head()), 0);
}
