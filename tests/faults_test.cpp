// zembrix/faults.h: the countdown in front of the host's allocations, and
// the sweep over C bodies (faults_host.c, which also holds the header's
// state) and C++ callables.
#include "support.h"

#include <gtest/gtest-spi.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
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

// A run whose report is longer than the lines a sweep keeps: the first ones
// as the library wrote them, then how many more were folded and the run's
// summary by site, in one text.
TEST_F(FaultSweep, ALongReportKeepsItsFirstLinesAndEndsWithItsSites) {
    zembrix_fail_report_to(CaptureWarn, CaptureLog);
    constexpr long kBlocks = 150;
    const long kKept = ZEMBRIX_COLLECT_LINES_KEPT;
    static_assert(kBlocks > ZEMBRIX_COLLECT_LINES_KEPT + 1, "the last runs must fold lines");
    int line = 0;
    const int leaking = zembrix::FailSweep(
        [&line] {
            std::vector<void *> kept;
            for (long i = 0; i < kBlocks; ++i) {
                void *p = XZ_MALLOC(static_cast<size_t>(i + 1)); line = __LINE__;  // sizes apart: a line each
                if (!p) return;  // what it allocated so far is lost
                kept.push_back(p);
            }
            for (void *p : kept) XZ_FREE(p);
        },
        kBlocks + 1);
    EXPECT_EQ(leaking, kBlocks - 1);  // run n loses n - 1 blocks

    const std::vector<std::string> log = Texts("log");
    long details = 0, expected_details = 0, folded_texts = 0;
    for (long lost = 1; lost < kBlocks; ++lost) expected_details += lost < kKept ? lost : kKept;
    for (const std::string &text : log) {
        if (StartsWith(text, "File: ")) ++details;
        if (StartsWith(text, "(")) ++folded_texts;
    }
    if (!kLocated) {
        EXPECT_EQ(details, 0);
        EXPECT_EQ(folded_texts, 0);
        return;
    }
    EXPECT_EQ(details, expected_details);
    EXPECT_EQ(folded_texts, kBlocks - 1 - kKept) << "one for each run that lost more than the lines kept";
    // The last leaking run: its folded lines and its one site.
    const std::string &last = log.back();
    const std::string folded = std::to_string(kBlocks - 1 - kKept);
    EXPECT_TRUE(StartsWith(last, "(" + folded + " more detail lines folded into their sites)\n")) << last;
    const std::string site = std::to_string((kBlocks - 1) * kBlocks / 2) + " bytes in " +
                             std::to_string(kBlocks - 1) + " blocks at " + __FILE__ + ":" + std::to_string(line);
    EXPECT_NE(last.find(site), std::string::npos) << site << "\n" << last;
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

TEST_F(FaultSweep, FindsTheBlockLostByARefusedResize) {
    zembrix_fail_report_to(CaptureWarn, CaptureLog);
    faults_host_run run{};
    EXPECT_EQ(zembrix_fail_sweep(faults_host_resize_idiom, &run, 100), 1);
    const std::vector<std::string> log = Texts("log");
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(StartsWith(log[0], "Zembrix: fault sweep, run 2 (allocation 2 failed")) << log[0];
}

// The last run, the one with no failure, is counted like any other.
TEST_F(FaultSweep, CountsALeakOfTheRunInWhichNothingFailed) {
    zembrix_fail_report_to(CaptureWarn, CaptureLog);
    faults_host_run run{};
    EXPECT_EQ(zembrix_fail_sweep(faults_host_leaky_when_whole, &run, 100), 1);
    EXPECT_EQ(run.runs, 3);
    const std::vector<std::string> log = Texts("log");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "Zembrix: fault sweep, run 3 (no allocation failed): 1 block was still allocated after the "
                      "run (now released)\n");
}

// A sweep over a body whose allocations never reach the countdown tries no
// failure path: it says so rather than answer "no leak".
TEST_F(FaultSweep, ABodyThatReachesNoCountdownGivesBackMinusTwoAndSaysHow) {
    zembrix_fail_report_to(CaptureWarn, CaptureLog);
    faults_host_run run{};
    EXPECT_EQ(zembrix_fail_sweep(faults_host_ungated, &run, 100), -2);
    EXPECT_EQ(run.runs, 1);
    int cpp_runs = 0;
    EXPECT_EQ(zembrix::FailSweep([&cpp_runs] { ++cpp_runs; Free(Malloc(8)); }, 100), -2);
    EXPECT_EQ(cpp_runs, 1);
    const std::vector<std::string> warn = Texts("warn");
    ASSERT_EQ(warn.size(), 2u);
    for (const std::string &text : warn) {
        EXPECT_TRUE(StartsWith(text, "Zembrix: fault sweep: no allocation of the body reached the countdown")) << text;
        EXPECT_NE(text.find("ZEMBRIX_FAIL_GATED"), std::string::npos) << text;
    }
    // A body that allocates nothing at all is no different.
    EXPECT_EQ(zembrix::FailSweep([] {}, 100), -2);
}

// Blocks registered before the sweep would be released by its first check
// under the host's feet: the sweep runs nothing and says so first.
TEST_F(FaultSweep, BlocksFromBeforeTheSweepStopItBeforeTheBody) {
    zembrix_fail_report_to(CaptureWarn, CaptureLog);
    const struct {
        const char *form;
        int (*sweep)(faults_host_run *);
    } forms[] = {
        {"C", [](faults_host_run *run) { return zembrix_fail_sweep(faults_host_leaky_third, run, 100); }},
        {"C++", [](faults_host_run *run) { return zembrix::FailSweep([run] { faults_host_leaky_third(run); }, 100); }},
    };
    for (const auto &f : forms) {
        ClearEvents();
        void *earlier = Malloc(3, "fixture.c", 12);
        void *other = Malloc(5, "fixture.c", 13);
        ASSERT_NE(earlier, nullptr);
        ASSERT_NE(other, nullptr);
        faults_host_run run{};
        EXPECT_EQ(f.sweep(&run), -2) << f.form;
        EXPECT_EQ(run.runs, 0) << f.form;
        const std::vector<std::string> log = Texts("log");
        ASSERT_FALSE(log.empty()) << f.form;
        EXPECT_TRUE(StartsWith(log[0], "Zembrix: fault sweep not run: 2 blocks were still allocated before the sweep "
                                       "(now released)\nIts first check has released them, so whatever still "
                                       "points at them dangles. Allocate what the body uses inside the body"))
            << log[0];
        if (kLocated) {
            EXPECT_EQ(log, (std::vector<std::string>{log[0], "Memory Leak!\n", "File: fixture.c, line 12, size 3\n",
                                                      "File: fixture.c, line 13, size 5\n"}))
                << f.form;
        } else {
            EXPECT_EQ(log.size(), 1u) << f.form;
        }
        EXPECT_EQ(ZembrixCheckAndFree(), 0) << f.form;  // released by the sweep's check
    }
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

// What a hook does for each block it is asked for (zembrix/hooks.h): asks
// the sweep with its place, the library's call stack, and line 0; this body
// leaks a block on the failure path.
const char kHookStack[] = "libxml2.so.2: xmlStrdup+0x3f [/usr/lib/libxml2.so.2+0xcfdaf] <- catalog: parse_item+0x2a "
                          "[/src/catalog+0x11ab] <- catalog: main+0x9 [/src/catalog+0x1f09]";
void HookedLeakOnFailure(void *) {
    if (zembrix_fail_due(kHookStack, 0)) {
        void *p = XZ_MALLOC(8);
        (void)p;
    }
}

TEST_F(FaultSweep, AFailureThroughTheHooksIsNamedByTheProgramsFrameAndTheLibrarys) {
    zembrix_fail_report_to(CaptureWarn, CaptureLog);
    EXPECT_EQ(zembrix_fail_sweep(HookedLeakOnFailure, nullptr, 10), 1);
    const std::vector<std::string> log = Texts("log");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "Zembrix: fault sweep, run 1 (allocation 1 failed at catalog: parse_item+0x2a, through "
                      "libxml2.so.2: xmlStrdup+0x3f): 1 block was still allocated after the run (now released)\n");
}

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


// ------------------------------------------------------ one sweep at a time

// A sweep started inside another's body, or on another thread while it
// runs, gives back -2 at once and runs nothing; the outer sweep's answer,
// runs and report are those of a lone sweep of the same body.
TEST_F(FaultSweep, ASweepWhileAnotherRunsIsRefusedAndTheOuterGoesOnAlone) {
    zembrix_fail_report_to(CaptureWarn, CaptureLog);
    faults_host_run lone{};
    ASSERT_EQ(zembrix_fail_sweep(faults_host_leaky_third, &lone, 100), 1);
    const std::vector<std::string> lone_log = Texts("log");
    const std::string refusal = "Zembrix: a fault sweep was started while another was running (one sweep at a "
                                "time): it gave back -2 and ran nothing\n";

    // Each form, nested in a C++ body, on the sweep's thread or on another.
    const struct {
        const char *form;
        bool on_thread;
        int (*inner)(faults_host_run *);
    } cases[] = {
        {"C", false, [](faults_host_run *r) { return zembrix_fail_sweep(faults_host_tidy, r, 100); }},
        {"C++", false, [](faults_host_run *r) { return zembrix::FailSweep([r] { faults_host_tidy(r); }, 100); }},
        {"C on another thread", true, [](faults_host_run *r) { return zembrix_fail_sweep(faults_host_tidy, r, 100); }},
        {"C++ on another thread", true,
         [](faults_host_run *r) { return zembrix::FailSweep([r] { faults_host_tidy(r); }, 100); }},
    };
    for (const auto &c : cases) {
        ClearEvents();
        faults_host_run outer{}, inner{};
        std::vector<int> inner_results;
        const int leaking = zembrix::FailSweep(
            [&] {
                int result = 0;
                if (c.on_thread) {
                    std::thread other([&] { result = c.inner(&inner); });
                    other.join();
                } else {
                    result = c.inner(&inner);
                }
                inner_results.push_back(result);
                faults_host_leaky_third(&outer);
            },
            100);
        EXPECT_EQ(leaking, 1) << c.form;
        EXPECT_EQ(outer.runs, lone.runs) << c.form;
        EXPECT_EQ(inner.runs, 0) << c.form;
        EXPECT_EQ(inner_results, std::vector<int>(lone.runs, -2)) << c.form;
        EXPECT_EQ(Texts("log"), lone_log) << c.form;
        std::vector<std::string> refusals;
        for (const std::string &text : Texts("warn"))
            if (!StartsWith(text, "Memory leak detected!:")) refusals.push_back(text);  // the leaking run's summary
        EXPECT_EQ(refusals, std::vector<std::string>(lone.runs, refusal)) << c.form;
    }

    // The C body, nesting the C form in the C sweep.
    ClearEvents();
    faults_host_nest nest{};
    EXPECT_EQ(zembrix_fail_sweep(faults_host_nesting, &nest, 100), 1);
    EXPECT_EQ(nest.outer.runs, lone.runs);
    EXPECT_EQ(nest.inner.runs, 0);
    for (int i = 0; i < lone.runs; ++i) EXPECT_EQ(nest.inner_results[i], -2) << "run " << i + 1;
    EXPECT_EQ(Texts("log"), lone_log);

    // Once the sweep is over, the next one runs.
    faults_host_run after{};
    EXPECT_EQ(zembrix_fail_sweep(faults_host_tidy, &after, 100), 0);
    EXPECT_EQ(after.runs, 4);
}

// Sweeps started on several threads at one moment, round after round: one
// runs and every other gives back -2 with its text. The running body holds
// on until each other call of its round has given back or entered a body of
// its own, so no sweep can end before the others have asked, and two bodies
// running at once are seen rather than waited for.
constexpr int kAtOnceThreads = 4, kAtOnceRounds = 4000;
struct AtOnce {
    std::atomic<int> waiting{0}, opened{0};  // the spin barrier: rounds opened
    std::atomic<int> entered[kAtOnceRounds] = {}, returned[kAtOnceRounds] = {};
    std::atomic<int> inside{0}, most{0};
};

struct AtOnceCall {
    AtOnce *shared;
    int round;
    bool entered;
};

void AtOnceBody(void *context) {
    AtOnceCall *call = static_cast<AtOnceCall *>(context);
    AtOnce &shared = *call->shared;
    if (!call->entered) {
        call->entered = true;
        ++shared.entered[call->round];
    }
    const int now = ++shared.inside;
    for (int most = shared.most.load(); now > most && !shared.most.compare_exchange_weak(most, now);) {
    }
    while (shared.entered[call->round].load() + shared.returned[call->round].load() < kAtOnceThreads)
        std::this_thread::yield();
    void *p = XZ_MALLOC(8);
    if (p) XZ_FREE(p);
    --shared.inside;
}

TEST_F(FaultSweep, SweepsStartedAtOnceOnManyThreadsRunOneAtATime) {
    const std::string refusal = "Zembrix: a fault sweep was started while another was running (one sweep at a "
                                "time): it gave back -2 and ran nothing\n";
    zembrix_fail_report_to(CaptureWarn, CaptureLog);
    AtOnce shared;
    int results[kAtOnceRounds][kAtOnceThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kAtOnceThreads; ++t) {
        threads.emplace_back([&shared, &results, t] {
            for (int round = 0; round < kAtOnceRounds; ++round) {
                if (++shared.waiting == kAtOnceThreads * (round + 1)) ++shared.opened;
                while (shared.opened.load() <= round) {
                }
                // A small delay that differs by thread and round, so that the
                // calls' offsets pass over one another as the rounds go.
                volatile int sink = 0;
                for (int spin = (round * (t + 3)) % 601; spin > 0; --spin) sink = spin;
                (void)sink;
                AtOnceCall call{&shared, round, false};
                // Even threads start the C form, odd ones the C++ form.
                results[round][t] = t % 2 == 0 ? zembrix_fail_sweep(AtOnceBody, &call, 10)
                                               : zembrix::FailSweep([&call] { AtOnceBody(&call); }, 10);
                ++shared.returned[round];
            }
        });
    }
    for (std::thread &t : threads) t.join();

    EXPECT_EQ(shared.most.load(), 1) << "bodies of two sweeps ran at once";
    int wrong_rounds = 0;
    for (int round = 0; round < kAtOnceRounds; ++round) {
        const std::vector<int> answers(results[round], results[round] + kAtOnceThreads);
        if (std::count(answers.begin(), answers.end(), 0) == 1 &&
            std::count(answers.begin(), answers.end(), -2) == kAtOnceThreads - 1)
            continue;
        if (++wrong_rounds == 1) ADD_FAILURE() << "round " << round << ": " << ::testing::PrintToString(answers);
    }
    EXPECT_EQ(wrong_rounds, 0) << "rounds whose sweeps did not give back one 0 and otherwise -2";
    EXPECT_EQ(Texts("warn"), std::vector<std::string>(kAtOnceRounds * (kAtOnceThreads - 1), refusal));
    EXPECT_TRUE(Texts("log").empty());
}

TEST_F(FaultSweep, GoogleTestFormNestedFailsTheTestAndLeavesTheOuterSweepAlone) {
    zembrix_fail_report_to(CaptureWarn, CaptureLog);
    ::testing::TestPartResultArray results;
    int leaking = 99;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        leaking = zembrix::FailSweep(
            [] {
                ZEMBRIX_EXPECT_FAIL_SWEEP([] { faults_host_run run{}; faults_host_tidy(&run); }, 100);
                LeakOnSecondFailure();
            },
            100);
    }
    EXPECT_EQ(leaking, 1);
    ASSERT_EQ(results.size(), 3);  // one per run of the outer sweep
    for (int i = 0; i < results.size(); ++i) {
        EXPECT_NE(std::string(results.GetTestPartResult(i).message())
                      .find("Zembrix: a fault sweep was started while another was running (one sweep at a time): "
                            "this one ran nothing"),
                  std::string::npos)
            << results.GetTestPartResult(i).message();
    }
    const std::vector<std::string> log = Texts("log");
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(StartsWith(log[0], "Zembrix: fault sweep, run 2 (allocation 2 failed")) << log[0];
}

// ------------------------------------------------ a sweep in a test fixture

// A fixture whose SetUp allocates what the test uses, as GoogleTest users
// write them.
class SweepInAFixture : public FaultSweep {
protected:
    void SetUp() override {
        FaultSweep::SetUp();
        buffer_ = Malloc(32, "fixture.cpp", 7);
    }
    void *buffer_ = nullptr;
};

void SweepAfterSetUp() { ZEMBRIX_EXPECT_FAIL_SWEEP([] { Free(Malloc(1)); XZ_FREE(XZ_MALLOC(2)); }, 10); }

TEST_F(SweepInAFixture, TheSweepFailsTheTestBeforeItsBodyRuns) {
    ASSERT_NE(buffer_, nullptr);
    const std::string expected = kLocated ? "still allocated before the sweep (now released)\nIts first check "
                                            "has released it, so whatever still points at it dangles. Allocate "
                                            "what the body uses inside the body (a test fixture's SetUp runs "
                                            "before the sweep).\nMemory Leak!\nFile: fixture.cpp, line 7, size 32\n"
                                          : "still allocated before the sweep (now released)\nIts first check has "
                                            "released it";
    EXPECT_NONFATAL_FAILURE(SweepAfterSetUp(), "Zembrix: the fault sweep could not judge the body (it gave back "
                                               "-2):\nZembrix: fault sweep not run: 1 block was " + expected);
    buffer_ = nullptr;  // released by the sweep: the fixture must not release it again
}

// ------------------------------------------------ the GoogleTest form's ways out

void ThrowOnSecondRun() {
    static int runs = 0;
    void *p = XZ_MALLOC(4);
    XZ_FREE(p);
    if (++runs == 2) throw std::runtime_error("host's own");
}

// An exception out of the sweep leaves the procedures named before, set in
// the library: refusals and a later sweep's report reach them.
TEST_F(FaultSweep, GoogleTestFormNamesItsProceduresAgainWhenAnExceptionLeavesIt) {
    zembrix_fail_report_to(CaptureWarn, CaptureLog);
    EXPECT_THROW(ZEMBRIX_EXPECT_FAIL_SWEEP(ThrowOnSecondRun, 10), std::runtime_error);
    ClearEvents();
    ReleaseTwice();
    const std::vector<std::string> warn = Texts("warn");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_TRUE(StartsWith(warn[0], "Wild pointer!\n")) << warn[0];
    faults_host_run run{};
    EXPECT_EQ(zembrix_fail_sweep(faults_host_leaky_third, &run, 100), 1);
    const std::vector<std::string> log = Texts("log");
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(StartsWith(log[0], "Zembrix: fault sweep, run 3 (allocation 3 failed")) << log[0];
}

// The macro takes a callable with commas of its own; the budget is last.
void SweepWithCommas() {
    ZEMBRIX_EXPECT_FAIL_SWEEP(
        [] {
            std::pair<void *, void *> both{XZ_MALLOC(1), nullptr};
            void *first = both.first, *second = nullptr;
            if (!first) return;
            second = XZ_MALLOC(2);
            if (!second) return;  // first is lost
            XZ_FREE(second);
            XZ_FREE(first);
        },
        10);
}

TEST_F(FaultSweep, GoogleTestFormTakesACallableWithTopLevelCommas) {
    EXPECT_NONFATAL_FAILURE(SweepWithCommas(), "Zembrix: 1 run of the fault sweep leaked:\nZembrix: fault sweep, run 2");
}

// ------------------------------------------- refusals from other threads

// A release the library refuses reaches its warn procedure on the refusing
// thread, outside the library's lock, at any moment: while a sweep's check
// collects its report, too. A pointer whose block address would be null is
// refused without the lock, so such a refusal arrives in the middle of a
// check.
void *NullBlockPointer() { return reinterpret_cast<void *>(static_cast<uintptr_t>(H)); }

struct Heard {
    std::thread::id thread;
    std::string text;
};
std::mutex g_heard_mutex;
std::vector<Heard> g_heard;
void HearWithThread(const char *text) {
    std::lock_guard<std::mutex> hold(g_heard_mutex);
    g_heard.push_back({std::this_thread::get_id(), text});
}

// The free primitive, during a check (which calls it with the library's
// lock held), has another thread make such a refusal and waits for it.
std::atomic<bool> g_refuse_in_check{false};
std::thread::id g_refuser;
void FreeWithARefusalElsewhere(void *block) {
    if (g_refuse_in_check.exchange(false)) {
        std::thread other([] { Free(NullBlockPointer()); });
        g_refuser = other.get_id();
        other.join();
    }
    std::free(block);
}

TEST_F(FaultSweep, ARefusalDuringACheckGoesOnAtOnceOnItsOwnThreadAndNotIntoTheReport) {
    {
        std::lock_guard<std::mutex> hold(g_heard_mutex);
        g_heard.clear();
    }
    zembrix_fail_report_to(HearWithThread, CaptureLog);
    set_zbx_free(FreeWithARefusalElsewhere);
    faults_host_run run{};
    const int leaking = zembrix::FailSweep(
        [&run] {
            faults_host_leaky_third(&run);
            if (run.runs == 3) g_refuse_in_check = true;  // the check of the leaking run
        },
        100);
    set_zbx_free(nullptr);
    EXPECT_EQ(leaking, 1);
    EXPECT_FALSE(g_refuse_in_check.load()) << "the check released no block";
    std::vector<Heard> refusals;
    {
        std::lock_guard<std::mutex> hold(g_heard_mutex);
        for (const Heard &h : g_heard)
            if (StartsWith(h.text, "Attempt to free Null pointer")) refusals.push_back(h);
    }
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].thread, g_refuser) << "passed on later, by the sweep";
    const std::vector<std::string> log = Texts("log");
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(StartsWith(log[0], "Zembrix: fault sweep, run 3 (allocation 3 failed")) << log[0];
    for (const std::string &text : log) EXPECT_FALSE(StartsWith(text, "Attempt to free")) << text;
}

// Threads that make refusals, as many as `quota` says, of both kinds (the
// one above, and a wild pointer, refused after a look in the registry under
// the lock), while sweeps run: each reaches the named warn procedure once,
// none joins a run's report, and nothing of the sweep's breaks.
struct Refusers {
    std::atomic<bool> stop{false};
    std::atomic<long> quota{0}, taken{0}, made{0};
    std::vector<std::thread> threads;
    explicit Refusers(int count) {
        for (int t = 0; t < count; ++t) {
            threads.emplace_back([this] {
                int local = 0;
                while (!stop.load()) {
                    long n = taken.load();
                    if (n < quota.load() && taken.compare_exchange_weak(n, n + 1)) {
                        Free(n % 2 ? static_cast<void *>(&local) : NullBlockPointer());
                        ++made;
                    } else {
                        std::this_thread::yield();
                    }
                }
            });
        }
    }
    ~Refusers() { Join(); }
    void Join() {
        stop = true;
        for (std::thread &t : threads)
            if (t.joinable()) t.join();
    }
};

bool IsRefusal(const std::string &text) {
    return StartsWith(text, "Wild pointer!\n") || StartsWith(text, "Attempt to free Null pointer");
}

TEST_F(FaultSweep, RefusalsOnOtherThreadsReachTheNamedProcedureAndNoReport) {
    zembrix_fail_report_to(CaptureWarn, CaptureLog);
    Refusers refusers(2);
    refusers.quota = 5000;
    long sweeps = 0;
    while (refusers.made.load() < refusers.quota.load()) {
        faults_host_run run{};
        ASSERT_EQ(zembrix_fail_sweep(faults_host_leaky_third, &run, 100), 1) << "sweep " << sweeps;
        ++sweeps;
    }
    refusers.Join();
    long refusals = 0, headings = 0;
    for (const std::string &text : Texts("warn")) {
        if (IsRefusal(text)) ++refusals;
        else EXPECT_TRUE(StartsWith(text, "Memory leak detected!:")) << text;
    }
    EXPECT_EQ(refusals, refusers.made.load());
    const std::vector<std::string> log = Texts("log");
    for (const std::string &text : log) {
        if (StartsWith(text, "Zembrix: fault sweep, run 3")) ++headings;
        else EXPECT_TRUE(kLocated && (text == "Memory Leak!\n" || StartsWith(text, "File: "))) << text;
    }
    EXPECT_EQ(headings, sweeps);
    EXPECT_EQ(log.size(), static_cast<size_t>((kLocated ? 3 : 1) * sweeps));
}

Refusers *g_refusers = nullptr;
bool g_raise = false;

TEST_F(FaultSweep, GoogleTestFormHearsRefusalsFromOtherThreads) {
    zembrix_fail_report_to(CaptureWarn, CaptureLog);
    Refusers refusers(2);
    g_refusers = &refusers;
    for (int i = 0; i < 50; ++i) {
        ::testing::TestPartResultArray results;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
            g_raise = true;
            ZEMBRIX_EXPECT_FAIL_SWEEP(
                [] {
                    if (g_raise) g_refusers->quota += 40;  // the first run: refusals go on into the checks
                    g_raise = false;
                    while (g_refusers->made.load() < g_refusers->quota.load() - 30) std::this_thread::yield();
                    LeakOnSecondFailure();  // a report to collect while refusals come in
                },
                10);
        }
        ASSERT_EQ(results.size(), 1) << "sweep " << i;
        const std::string message = results.GetTestPartResult(0).message();
        EXPECT_NE(message.find("Zembrix: 1 run of the fault sweep leaked:\n"), std::string::npos) << message;
        EXPECT_NE(message.find("Wild pointer!\n"), std::string::npos) << message;
        EXPECT_NE(message.find("Zembrix: fault sweep, run 2 (allocation 2 failed"), std::string::npos) << message;
    }
    while (refusers.made.load() < refusers.quota.load()) std::this_thread::yield();
    refusers.Join();
    g_refusers = nullptr;
}

}  // namespace
}  // namespace zt
