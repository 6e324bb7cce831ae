// A GoogleTest program under the leak-check listener whose one test leaks a
// block the probe library asked for through the hooks, so the block's place
// is its call stack. check_listener_report.py runs it with a report
// directory and merges the listener's report file with zembrix-report, this
// file's directory as the source root: the leak is at the test's own line,
// which it finds by its `leak:` comment. Built from a copy of this file in a
// directory of its own, so that the probe library's source lies outside the
// root.
#include <gtest/gtest.h>

#define ZEMBRIX_HOOKS_IMPLEMENTATION
#include <zembrix/gtest.h>
#include <zembrix/hooks.h>

#include "hook_probe.h"

TEST(Stacked, LeaksThroughTheProbe) {
    void *kept = probe_direct(40); /* leak: here */
    ASSERT_NE(kept, nullptr);
}

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    probe_use(zembrix_hook_malloc);
    zembrix::AddLeakCheckListener();
    return RUN_ALL_TESTS();
}
