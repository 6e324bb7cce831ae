// The leak-check listener and a fault sweep in one test program, the sweep
// in a source file of its own (stale_sweep.c): a pattern only the sweep
// matches, or only the listener, is no stale pattern of the process.
// check_stale_run.cmake runs it with suppression files and reads the output.
#include <gtest/gtest.h>

#include <zembrix/calls.h>
#include <zembrix/gtest.h>

#include "stale_sweep.h"

namespace {

TEST(Stale, ListenerLeak) {
    void *kept = XZ_MALLOC(24);  // stale: listener leak
    ASSERT_NE(kept, nullptr);
}

// Every run that includes this test suppresses the sweep's leak.
TEST(Stale, Sweep) { EXPECT_EQ(stale_sweep(), 0); }

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    zembrix::AddLeakCheckListener();
    return RUN_ALL_TESTS();
}
