// zembrix/faults.h: the countdown in front of the host's allocations, and
// the sweep over C bodies (faults_host.c, which also holds the header's
// state) and C++ callables.
#include "support.h"

#include <gtest/gtest-spi.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zembrix/faults.h>
#include <zembrix/gtest.h>

#include "faults_host.h"

namespace zt {
namespace {

class FaultSweep : public ZembrixTest {
protected:
    void TearDown() override {
        zembrix_fail_off();
        zembrix_fail_report_to(nullptr, nullptr);
        ZembrixTest::TearDown();
    }
};

bool StartsWith(const std::string &text, const std::string &start) { return text.rfind(start, 0) == 0; }

std::string Place(int line) { return std::string(faults_host_file) + ", line " + std::to_string(line); }

TEST_F(FaultSweep, CountdownRefusesOnlyTheNthHostAllocation) {
    for (long n : {1L, 2L, 5L}) {
        zembrix_fail_after(n);
        std::vector<void *> blocks;
        for (int i = 0; i < 8; ++i) blocks.push_back(XZ_MALLOC(4));
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(blocks[i] == nullptr, i + 1 == n) << "n " << n << ", allocation " << i + 1;
            XZ_FREE(blocks[i]);
        }
    }
    zembrix_fail_after(2);
    zembrix_fail_off();
    char *text = XZ_STRDUP("x");
    void *zeroed = XZ_CALLOC(2, 2);
    EXPECT_NE(text, nullptr);
    EXPECT_NE(zeroed, nullptr);
    XZ_FREE(text);
    XZ_FREE(zeroed);
    zembrix_fail_after(0);  // arms nothing
    void *p = XZ_MALLOC(1);
    EXPECT_NE(p, nullptr);
    XZ_FREE(p);
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
}

TEST_F(FaultSweep, CountdownRefusesExactlyOneAllocationAmongThreads) {
    constexpr int kThreads = 4, kEach = 2000;
    zembrix_fail_after(kThreads * kEach / 2 + 7);
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&refused] {
            for (int i = 0; i < kEach; ++i) {
                void *p = XZ_MALLOC(16);
                if (!p) ++refused;
                XZ_FREE(p);
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(refused.load(), 1);
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
}

// The failure the sweep injects stands in front of the library: with the
// table full, refusing the host allocation that would grow it leaves the
// library untouched, and the realloc primitive, which also grows the table,
// never sees a refusal.
TEST_F(FaultSweep, RefusingTheAllocationThatGrowsTheTableLosesNothing) {
    InstallCountingPrimitives();
    faults_host_run run{};
    EXPECT_EQ(zembrix_fail_sweep(faults_host_table_growth, &run, 10), 0);
    EXPECT_EQ(run.runs, 3);
    EXPECT_EQ(CallCount(Prim::kMalloc), 1024 + 1025 + 1026);  // the refused one never arrived
    long growths = 0;
    for (const Call &c : Calls(Prim::kRealloc)) {
        EXPECT_NE(c.result, nullptr);
        if (c.a >= 2048 * sizeof(void *)) ++growths;
    }
    EXPECT_EQ(growths, 2);  // runs 2 and 3; run 1 refused the growing allocation itself
    EXPECT_EQ(LivePrimitiveBlocks(), 0);
    EXPECT_TRUE(Events().empty());
}

TEST_F(FaultSweep, ReportsTheRunWhoseFailurePathLeaksWithItsPlace) {
    InstallCountingPrimitives();
    zembrix_fail_report_to(CaptureWarn, CaptureLog);
    faults_host_run run{};
    EXPECT_EQ(zembrix_fail_sweep(faults_host_leaky_third, &run, 100), 1);
    EXPECT_EQ(run.runs, 4);  // three failures, then a run with none

    const std::string failed = kLocated ? "allocation 3 failed at " + Place(run.third_line) : "allocation 3 failed";
    const std::string heading = "Zembrix: fault sweep, run 3 (" + failed +
                                "): 1 block was still allocated after the run (now released)\n";
    std::vector<std::string> log = Texts("log");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], heading);
    if (kLocated) {
        EXPECT_EQ(log, (std::vector<std::string>{heading, "Memory Leak!\n",
                                                  "File: " + Place(run.first_line) + ", size 8\n"}));
        const std::vector<std::string> warn = Texts("warn");
        ASSERT_EQ(warn.size(), 1u);
        EXPECT_TRUE(StartsWith(warn[0], "Memory leak detected!:\n1 pointers, 8 bytes"));
        EXPECT_NE(warn[0].find("See the memory leak log"), std::string::npos);
    } else {
        EXPECT_EQ(log.size(), 1u);
        EXPECT_TRUE(Texts("warn").empty());
    }

    // Nothing lost; the host's primitives still in place, the named
    // procedures set in the library.
    EXPECT_EQ(LivePrimitiveBlocks(), 0);
    const long mallocs = CallCount(Prim::kMalloc);
    ClearEvents();
    int local = 0;
    Free(&local);
    void *kept = Malloc(5);
    EXPECT_EQ(CallCount(Prim::kMalloc), mallocs + 1);
    EXPECT_EQ(ZembrixCheckAndFree(), 1);
    EXPECT_EQ(Texts("warn").size(), kLocated ? 2u : 1u);  // the wild pointer, the summary
    EXPECT_EQ(Texts("log").size(), kLocated ? 2u : 0u);    // heading and detail line
    (void)kept;
}

TEST_F(FaultSweep, WithoutALogProcedureEverythingGoesToTheWarnProcedureInOrder) {
    zembrix_fail_report_to(CaptureWarn, nullptr);
    faults_host_run run{};
    EXPECT_EQ(zembrix_fail_sweep(faults_host_leaky_third, &run, 100), 1);
    const std::vector<std::string> warn = Texts("warn");
    EXPECT_TRUE(Texts("log").empty());
    ASSERT_EQ(warn.size(), kLocated ? 4u : 1u);
    EXPECT_TRUE(StartsWith(warn[0], "Zembrix: fault sweep, run 3 (allocation 3 failed"));
    if (kLocated) {
        EXPECT_EQ(warn[1], "Memory Leak!\n");
        EXPECT_EQ(warn[2], "File: " + Place(run.first_line) + ", size 8\n");
        EXPECT_TRUE(StartsWith(warn[3], "Memory leak detected!:\n1 pointers"));
        EXPECT_EQ(warn[3].find("See the memory leak log"), std::string::npos);
    }
}

TEST_F(FaultSweep, GivesBackZeroForATidyHostAndMinusOneWhenTheBudgetRunsOut) {
    zembrix_fail_report_to(CaptureWarn, CaptureLog);
    faults_host_run tidy{};
    EXPECT_EQ(zembrix_fail_sweep(faults_host_tidy, &tidy, 100), 0);
    EXPECT_EQ(tidy.runs, 4);
    faults_host_run resizes{};
    EXPECT_EQ(zembrix_fail_sweep(faults_host_resizes, &resizes, 100), 0);  // a refused resize keeps its block
    EXPECT_EQ(resizes.runs, 4);
    EXPECT_TRUE(Events().empty());

    faults_host_run endless{};
    EXPECT_EQ(zembrix_fail_sweep(faults_host_endless, &endless, 25), -1);
    EXPECT_EQ(endless.runs, 25);
    EXPECT_EQ(Texts("warn"), std::vector<std::string>{
        "Zembrix: the fault sweep stopped after 25 runs, each with a failed allocation: "
        "the body makes more allocations than that\n"});
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
}

TEST_F(FaultSweep, FindsTheBlockLostByARefusedResizeAndBlocksFromBeforeTheSweep) {
    zembrix_fail_report_to(CaptureWarn, CaptureLog);
    void *earlier = Malloc(3);
    ASSERT_NE(earlier, nullptr);
    faults_host_run run{};
    EXPECT_EQ(zembrix_fail_sweep(faults_host_resize_idiom, &run, 100), 1);
    const std::vector<std::string> log = Texts("log");
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "Zembrix: fault sweep, before the first run: 1 block was still allocated from earlier "
                      "work (now released)\n");
    const size_t heading = kLocated ? 3 : 1;  // after the earlier block's report
    ASSERT_GT(log.size(), heading);
    EXPECT_TRUE(StartsWith(log[heading], "Zembrix: fault sweep, run 2 (allocation 2 failed")) << log[heading];
}

// ------------------------------------------------------------ C++ forms

void LeakOnSecondFailure() {
    void *a = XZ_MALLOC(8);
    if (!a) throw std::bad_alloc();  // as zembrix/new.h's forms do
    void *b = XZ_MALLOC(16);
    if (!b) throw std::bad_alloc();  // a is lost
    XZ_FREE(b);
    XZ_FREE(a);
}

TEST_F(FaultSweep, CallableFormTakesInjectedBadAllocAsTheRunsEnd) {
    zembrix_fail_report_to(CaptureWarn, CaptureLog);
    int runs = 0;
    EXPECT_EQ(zembrix::FailSweep(
                  [&runs] {
                      ++runs;
                      LeakOnSecondFailure();
                  },
                  100),
              1);
    EXPECT_EQ(runs, 3);
    EXPECT_TRUE(StartsWith(Texts("log").at(0), "Zembrix: fault sweep, run 2 (allocation 2 failed"));
}

TEST_F(FaultSweep, CallableFormPassesOtherExceptionsOnAfterTheRunsCheck) {
    zembrix_fail_report_to(CaptureWarn, CaptureLog);
    int runs = 0;
    auto body = [&runs] {
        ++runs;
        void *p = XZ_MALLOC(8);
        if (runs == 2) throw std::runtime_error("host's own");
        XZ_FREE(p);
    };
    EXPECT_THROW(zembrix::FailSweep(body, 100), std::runtime_error);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(ZembrixCheckAndFree(), 0);  // the run's check took the block
    EXPECT_TRUE(StartsWith(Texts("log").at(0), "Zembrix: fault sweep, run 2 (no allocation failed)"));
    // The injected failure is off: nothing of the host's is refused now.
    void *p = XZ_MALLOC(8);
    EXPECT_NE(p, nullptr);
    XZ_FREE(p);
}

void SweepLeakyBody() { ZEMBRIX_EXPECT_FAIL_SWEEP(LeakOnSecondFailure, 100); }
void SweepEndlessBody() {
    ZEMBRIX_EXPECT_FAIL_SWEEP([] { faults_host_run run{}; faults_host_endless(&run); }, 10);
}

void ReleaseTwice() {
    void *p = XZ_MALLOC(8);
    XZ_FREE(p);
    if (p) XZ_FREE(p);
}
void SweepDoubleFreeBody() { ZEMBRIX_EXPECT_FAIL_SWEEP(ReleaseTwice, 10); }

TEST_F(FaultSweep, GoogleTestFormFailsTheTestWithTheTexts) {
    EXPECT_NONFATAL_FAILURE(SweepDoubleFreeBody(),
                            "Zembrix: the library refused a release during the fault sweep:\nWild pointer!");
    const std::string failed = kLocated ? "allocation 2 failed at " : "allocation 2 failed)";
    EXPECT_NONFATAL_FAILURE(SweepLeakyBody(), "Zembrix: 1 run of the fault sweep leaked:\nZembrix: fault sweep, run 2 (" + failed);
    EXPECT_NONFATAL_FAILURE(SweepEndlessBody(), "Zembrix: the fault sweep did not finish:\nZembrix: the fault sweep stopped after 10 runs");
    ZEMBRIX_EXPECT_FAIL_SWEEP([] { faults_host_run run{}; faults_host_tidy(&run); }, 10);
    // The procedures named before are named again, and set.
    int local = 0;
    ClearEvents();
    Free(&local);
    EXPECT_EQ(Texts("warn").size(), 0u);  // none was named: the library's default has it
}

}  // namespace
}  // namespace zt
