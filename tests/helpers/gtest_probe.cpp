// A GoogleTest program with the leak-check listener: one test leaks, four
// release a pointer the library refuses (one after a fault sweep, one a
// null block), one finds a block its suite kept from SetUpTestSuite, the
// others are clean; one finds every warning passed on to the procedure
// given to the listener.
// The Suppressible suite leaks what a suppression file names (a test's
// block, a fault sweep's run) and asks the sweep's C form for its answer.
// check_helper_run.cmake runs it (also with --warnings-only --totals, and
// with --environment, where a global Environment keeps a block; the
// Suppressible suite on its own, with and without a suppression file, and
// with a report directory) and reads the output.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include <zembrix/calls.h>
#include <zembrix/gtest.h>
#define ZEMBRIX_FAULTS_IMPLEMENTATION
#include <zembrix/faults.h>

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

TEST(Probe, DoubleFree) {
    void *block = XZ_MALLOC(8);
    XZ_FREE(block);
    XZ_FREE(block);  // probe: released twice
}

TEST(Probe, WildFree) {
    int local = 0;
    XZ_FREE(&local);  // probe: never handed out
}

TEST(Probe, OwnWarnProcTakesWarningsOver) {
    SetZembrixWarnProc(CountWarning);
    const int before = warnings;
    int local = 0;
    XZ_FREE(&local);
    EXPECT_EQ(warnings, before + 1);
}

TEST(Probe, WarningsPassedOn) {
    EXPECT_EQ(warnings, 3);  // the two refusals above, then the test's own
    int local = 0;
    SetZembrixWarnProc(CountWarning);  // not to fail this test too
    XZ_FREE(&local);
    EXPECT_EQ(warnings, 4);
}

// The sweep's GoogleTest form sets warn procedures of its own; the
// listener's is back afterwards, and this refusal fails the test.
TEST(Probe, WildFreeAfterASweep) {
    ZEMBRIX_EXPECT_FAIL_SWEEP([] { XZ_FREE(XZ_MALLOC(4)); }, 10);
    int local = 0;
    XZ_FREE(&local);  // probe: after a sweep
}

// A release refused in a sweep's body is the sweep's finding: the C form
// answers for leaks alone, and its report gives the refusal, once a run.
TEST(Probe, SweepKeepsItsBodysRefusals) {
    static int local = 0;
    EXPECT_EQ(zembrix_fail_sweep(
                  [](void *) {
                      XZ_FREE(XZ_MALLOC(4));
                      XZ_FREE(&local);  // probe: refused in a sweep
                  },
                  nullptr, 10),
              0);
}

// The library refuses a pointer whose block address is null.
TEST(Probe, NullBlockFree) {
    XZ_FREE(reinterpret_cast<void *>(ZEMBRIX_HEADER_SIZE));  // probe: null block
}

// Leaks a run of check_helper_run.cmake suppresses: the test's, and a fault
// sweep's, whose run with the second allocation failing loses the first
// block. With the suppression file named, both pass.
TEST(Suppressible, Leak) {
    void *kept = XZ_MALLOC(56);  // probe: suppressed here
    ASSERT_NE(kept, nullptr);
}

void LosesTheFirstBlock() {
    void *first = XZ_MALLOC(8);  // probe: swept leak
    if (!first) return;
    void *second = XZ_MALLOC(16);
    if (!second) return;
    XZ_FREE(second);
    XZ_FREE(first);
}

TEST(Suppressible, Sweep) { ZEMBRIX_EXPECT_FAIL_SWEEP(LosesTheFirstBlock, 10); }

// The C form's answer: the leaking run counts unless it is suppressed.
TEST(Suppressible, SweepAnswer) {
    const bool suppressed = std::getenv("ZEMBRIX_SUPPRESSIONS") != nullptr;
    EXPECT_EQ(zembrix_fail_sweep([](void *) { LosesTheFirstBlock(); }, nullptr, 10), suppressed ? 0 : 1);
}

// A block kept from SetUpTestSuite is still registered when the first test
// of the suite starts: that test fails for it, the next one does not.
class SuiteBlock : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kept_ = XZ_MALLOC(40); }  // probe: kept by the suite
    static void *kept_;
};
void *SuiteBlock::kept_ = nullptr;

TEST_F(SuiteBlock, First) { EXPECT_NE(kept_, nullptr); }
TEST_F(SuiteBlock, Second) { EXPECT_NE(kept_, nullptr); }

// A fixture's blocks live from its constructor or SetUp to its TearDown or
// destructor, all within the test as the listener sees it.
class FixtureBlocks : public ::testing::Test {
protected:
    FixtureBlocks() : built_(XZ_MALLOC(8)) {}
    ~FixtureBlocks() override { XZ_FREE(built_); }
    void SetUp() override { set_up_ = XZ_MALLOC(16); }
    void TearDown() override { XZ_FREE(set_up_); }
    void *built_;
    void *set_up_ = nullptr;
};

TEST_F(FixtureBlocks, LiveThroughTheTest) {
    ASSERT_NE(built_, nullptr);
    ASSERT_NE(set_up_, nullptr);
    std::memset(set_up_, 1, 16);
}

// With --environment: a global Environment keeps a block.
class KeepingEnvironment : public ::testing::Environment {
public:
    void SetUp() override { kept_ = XZ_MALLOC(12); }  // probe: kept by the environment
    void *kept_ = nullptr;
};

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    zembrix::LeakCheckOptions options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--warnings-only") == 0) options.fail_on_warnings = false;
        if (std::strcmp(argv[i], "--totals") == 0) options.show_totals = true;
        if (std::strcmp(argv[i], "--environment") == 0) ::testing::AddGlobalTestEnvironment(new KeepingEnvironment);
    }
    zembrix::AddLeakCheckListener(CountWarning, nullptr, options);
    return RUN_ALL_TESTS();
}
