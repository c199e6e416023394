// Every test binary starts here. Before any test runs, the process moves
// into a private /var (private_var.h); peers started by a test inherit it.
#include <gtest/gtest.h>

#include "private_var.h"

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (!enter_private_var("tests", "512m"))
        return 2;
    return RUN_ALL_TESTS();
}
