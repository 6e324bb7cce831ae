// The GoogleTest listener's part of fork_locks.c: a run of one test whose
// listener puts its report in place as the run ends, and what a child
// forked meanwhile asks of the listener.
#include <zembrix/gtest.h>

namespace {

TEST(ForkLocks, RunsWithTheListener) { EXPECT_EQ(ZembrixCheckAndFree(), 0); }

}  // namespace

extern "C" int zembrix_fork_locks_listener_run(void) {
    char name[] = "fork_locks";
    char *argv[] = {name, nullptr};
    int argc = 1;
    ::testing::InitGoogleTest(&argc, argv);
    zembrix::AddLeakCheckListener();
    return RUN_ALL_TESTS();
}

// What the listener holds takes its lock to read.
extern "C" int zembrix_fork_locks_listener_child(void) {
    return zembrix::LeakCheckListener::HeldSoFar().sites == 0 ? 0 : 2;
}
