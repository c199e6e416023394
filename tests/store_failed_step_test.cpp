// The store keeps the step at which a load or a save failed: the system
// call and its errno, as the tool's header gives them (quillet/host_tool.h),
// so that the tool names the cause instead of guessing it. Each of the
// store's calls fails in turn through the seam (host_faults.h), with an
// errno of its own.
#include <errno.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "hostplatform/host_faults.h"
#include "platform/config_store.h"
#include "quillet/host_tool.h"
#include "quillet/quillet_cfg.h"
#include "quillet/record_store.h"
#include "support.h"

namespace {

struct kept_step {
    int kept = 0;  // quillet_host_failed_step's result: 0 none, 1 failed, 2 failed with the new file in place
    std::string call;
    std::string step;
    int error = 0;
};

kept_step last_step()
{
    kept_step result;
    const char *call = nullptr;
    const char *step = nullptr;
    result.kept = quillet_host_failed_step(&call, &step, &result.error);
    if (result.kept != 0) {
        result.call = call;
        result.step = step;
    }
    return result;
}

// Saves a record of one note over the stored one; the store's status.
int save_one_note()
{
    test_list notes({"2"});
    quillet record = {};
    record.notes = const_cast<stringlist *>(notes.head());
    quillet *pointer = &record;
    config_setbstyle(&quillet_record_style);
    return config_varsave(QUILLETCFG_struct, config_file, &pointer);
}

int load_the_record()
{
    quillet *record = nullptr;
    config_setbstyle(&quillet_record_style);
    int status = config_varload(QUILLETCFG_struct, config_file, &record);
    config_varfree(QUILLETCFG_struct, &record);
    return status;
}

struct step_case {
    const char *what;
    host_fault_point point;
    int error;
    bool load;            // the load fails there, else the save
    const char *call;     // what the store keeps
    const char *step;
    int kept;             // 2: the save failed with its new file in place
    bool leftover = false;  // a temporary left by a saver that died is there
};

const step_case step_cases[] = {
    {"dir_open", HOST_SYS_DIR_OPEN, EMFILE, false, "open", "open the directory", 1},
    {"unlink", HOST_SYS_UNLINK, EBUSY, false, "unlink", "remove the temporary file a saver left", 1, true},
    {"open", HOST_SYS_OPEN, ENFILE, false, "open", "create the temporary file", 1},
    {"fchmod", HOST_SYS_FCHMOD, EPERM, false, "fchmod", "set the temporary file's mode", 1},
    {"write", HOST_SYS_WRITE, ENOSPC, false, "write", "write the temporary file", 1},
    {"fsync", HOST_SYS_FSYNC, EIO, false, "fsync", "sync the temporary file", 1},
    {"close", HOST_SYS_CLOSE, EDQUOT, false, "close", "close the temporary file", 1},
    {"rename", HOST_SYS_RENAME, EXDEV, false, "rename", "rename the temporary file over the configuration file", 1},
    {"dir_sync", HOST_SYS_DIR_SYNC, EIO, false, "fsync", "sync the directory", 2},
    {"load_open", HOST_SYS_OPEN, EACCES, true, "open", "open the configuration file", 1},
    {"load_fstat", HOST_SYS_FSTAT, EOVERFLOW, true, "fstat", "see what the configuration file is", 1},
    {"load_read", HOST_SYS_READ, EIO, true, "read", "read the configuration file", 1},
};

class StoreFailedStep : public testing::TestWithParam<step_case> {};

// The call at the case's point fails after each number of calls that
// succeed, until the load or save gets through. Each failure it meets
// either leaves no step (a call of the savers' turn, whose status says
// why) or keeps exactly the injected call and errno; at least one keeps the
// case's step. A load or save that succeeds keeps none.
TEST_P(StoreFailedStep, KeepsTheCallAndItsErrno)
{
    const step_case &c = GetParam();
    bool met = false;
    for (int skip = 0;; skip++) {
        ASSERT_LT(skip, 50) << "the call never stopped failing";
        save_stored(0, {"1"});
        if (c.leftover)
            write_file("/var/flash/quillet.cfg.tmp", "left");
        host_fault_reset();
        host_fault_set(c.point, skip, 1, c.error);
        int status = c.load ? load_the_record() : save_one_note();
        bool failed = host_calls(c.point) > static_cast<unsigned long>(skip);
        host_fault_reset();
        kept_step kept = last_step();
        if (!failed) {
            EXPECT_FALSE(store_failed(status)) << "skip " << skip;
            EXPECT_EQ(kept.kept, 0) << "skip " << skip << ": " << kept.step;
            break;
        }
        EXPECT_TRUE(store_failed(status) || kept.kept == 0) << "skip " << skip;
        if (kept.kept == 0)
            continue;
        EXPECT_EQ(kept.call, c.call) << "skip " << skip;
        EXPECT_EQ(kept.error, c.error) << "skip " << skip << ": " << strerror(kept.error);
        if (kept.step == c.step) {
            met = true;
            EXPECT_EQ(kept.kept, c.kept);
        }
    }
    EXPECT_TRUE(met) << "no failure kept the step \"" << c.step << "\"";
}

INSTANTIATE_TEST_SUITE_P(Calls, StoreFailedStep, testing::ValuesIn(step_cases), case_name());

// Each load and each save starts without the step of the one before.
TEST(StoreFailedStepForgotten, ByTheNextSaveOrLoad)
{
    save_stored(0, {"1"});
    host_fault_set(HOST_SYS_FSYNC, 0, 1, EIO);
    ASSERT_TRUE(store_failed(save_one_note()));
    host_fault_reset();
    ASSERT_EQ(last_step().kept, 1);
    ASSERT_FALSE(store_failed(load_the_record()));
    EXPECT_EQ(last_step().kept, 0);
    host_fault_set(HOST_SYS_FSYNC, 0, 1, EIO);
    ASSERT_TRUE(store_failed(save_one_note()));
    host_fault_reset();
    ASSERT_EQ(last_step().kept, 1);
    ASSERT_FALSE(store_failed(save_one_note()));
    EXPECT_EQ(last_step().kept, 0);
}

} // namespace
