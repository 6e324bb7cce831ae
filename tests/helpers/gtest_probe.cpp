// A GoogleTest program with the leak-check listener: one test leaks, one is
// clean, and a third finds the warn procedure given to the listener back in
// place after the checks. check_helper_run.cmake runs it and reads the output.
#include <gtest/gtest.h>

#include <zembrix/calls.h>
#include <zembrix/gtest.h>

namespace {

int warnings = 0;
void CountWarning(const char *) { ++warnings; }

TEST(Probe, Leaks) {
    void *kept = XZ_MALLOC(24);  // probe: leaked here
    ASSERT_NE(kept, nullptr);
}

TEST(Probe, Clean) {
    char *text = XZ_STRDUP("released");
    ASSERT_NE(text, nullptr);
    XZ_FREE(text);
}

TEST(Probe, WarnProcRestored) {
    const int before = warnings;
    int local = 0;
    XZ_FREE(&local);  // refused: told to the restored procedure
    EXPECT_EQ(warnings, before + 1);
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    SetZembrixWarnProc(CountWarning);
    zembrix::AddLeakCheckListener(CountWarning);
    return RUN_ALL_TESTS();
}
