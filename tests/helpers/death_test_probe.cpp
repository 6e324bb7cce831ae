// GoogleTest death tests in a program that arms the at-exit check and adds
// the leak-check listener. A death test's child is forked without exec: it
// holds a copy of the test's live blocks, and an exit handler it inherits
// must not take them for its own leaks (the check is its parent's). With
// the argument "threadsafe" the child runs the program again instead, for
// the one test, and arms a check of its own that must stand aside all the
// same: the test's blocks are its parent's test's. Passes when every test
// passes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <zembrix/calls.h>
#include <zembrix/check_at_exit.h>
#include <zembrix/gtest.h>

namespace {

TEST(DeathTest, AChildThatExitsNormallyEndsWithItsOwnStatus) {
    void *live = XZ_MALLOC(16);
    ASSERT_NE(live, nullptr);
    EXPECT_EXIT(std::exit(0), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(std::exit(4), ::testing::ExitedWithCode(4), "");
    XZ_FREE(live);
}

TEST(DeathTest, AChildThatAbortsStillDies) {
    void *live = XZ_MALLOC(16);
    ASSERT_NE(live, nullptr);
    EXPECT_DEATH(std::abort(), "");
    XZ_FREE(live);
}

// The child writes nothing of the parent's check either.
TEST(DeathTest, TheChildSaysNothingOfTheParentsBlocks) {
    void *live = XZ_MALLOC(16);
    ASSERT_NE(live, nullptr);
    EXPECT_EXIT(
        {
            std::fputs("child done\n", stderr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^child done\n$");
    XZ_FREE(live);
}

}  // namespace

int main(int argc, char **argv) {
    if (zembrix_check_at_exit(3) != 0) return 2;
    // The child of a threadsafe death test is given this program's
    // arguments, and GoogleTest's after them.
    bool threadsafe = false;
    for (int i = 1; i < argc; ++i) threadsafe = threadsafe || std::strcmp(argv[i], "threadsafe") == 0;
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::FLAGS_gtest_death_test_style = threadsafe ? "threadsafe" : "fast";
    zembrix::AddLeakCheckListener();
    return RUN_ALL_TESTS();
}
