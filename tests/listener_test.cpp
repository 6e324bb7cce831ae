// zembrix/gtest.h's listener driven by hand around the running test, its
// failures caught by GoogleTest's fake reporter: releases refused on other
// threads while it checks are the test's refusals, never lines of the leak
// report, and every warning is still passed on; a long report keeps its
// first lines and folds the rest into sites, and ends with the largest
// sites.
#include "support.h"

#include <gtest/gtest-spi.h>
#include <zembrix/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace zt {
namespace {

using Listener = ZembrixTest;

// The library refuses a null block without taking its lock, so such a
// refusal can reach the warn procedure at any moment of a check.
void *const kNullBlock = reinterpret_cast<void *>(H);
const std::string kNullText = "Attempt to free Null pointer - ignored.\n";

// The listener's own warn procedure: every warning it passes on.
std::atomic<long> g_passed_on{0};
void CountPassedOn(const char *) { g_passed_on.fetch_add(1); }

// The listener's failures for one test: the messages of the failures it
// adds between its start and its end, `body` running in between.
template <typename Body>
std::vector<std::string> ListenerFailures(Body &&body, LogProc log = nullptr) {
    const ::testing::TestInfo &test = *::testing::UnitTest::GetInstance()->current_test_info();
    zembrix::LeakCheckListener listener(CountPassedOn, log);
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter fake(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        listener.OnTestStart(test);
        body();
        listener.OnTestEnd(test);
    }
    std::vector<std::string> messages;
    const std::string prefix = "Failed\n";  // what ADD_FAILURE puts first
    for (int i = 0; i < results.size(); ++i) {
        std::string message = results.GetTestPartResult(i).message();
        if (message.compare(0, prefix.size(), prefix) == 0) message.erase(0, prefix.size());
        messages.push_back(message);
    }
    return messages;
}

long Occurrences(const std::string &text, const std::string &part) {
    long count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

bool StartsWith(const std::string &text, const std::string &start) { return text.compare(0, start.size(), start) == 0; }

// The summary by site that ends a located failure text (its first line
// begins with "Zembrix: " after the heading), or "" where there is none.
std::string SummaryOf(const std::string &failure) {
    const size_t at = failure.find("\nZembrix: ");
    return at == std::string::npos ? std::string() : failure.substr(at + 1);
}

// "(N more detail lines folded into their sites)" for N lines.
std::string FoldedNote(long lines) {
    return "(" + std::to_string(lines) + " more detail " + (lines == 1 ? "line" : "lines") + " folded into their sites)\n";
}

const long kKept = ZEMBRIX_COLLECT_LINES_KEPT;

// The free primitive of the check below: its first call, made under the
// library's lock, has another thread release a null block and waits until
// that refusal has been heard.
std::atomic<bool> g_refused_in_check{false};
void FreeAfterARefusal(void *block) {
    if (!g_refused_in_check.exchange(true)) {
        std::thread([] { Free(kNullBlock, "thread.c", 9); }).join();
    }
    std::free(block);
}

TEST_F(Listener, ARefusalFromAnotherThreadDuringTheCheckIsTheTestsRefusal) {
    g_refused_in_check = false;
    const long passed_before = g_passed_on.load();
    const std::vector<std::string> failures = ListenerFailures([] {
        Malloc(16, "leak.c", 3);
        Malloc(32, "leak.c", 4);
        set_zbx_free(FreeAfterARefusal);
    });
    ASSERT_TRUE(g_refused_in_check.load());
    std::string details;
    std::string place;
    if (kLocated) {
        details = ":\nFile: leak.c, line 3, size 16\nFile: leak.c, line 4, size 32\n";
        place = "At: thread.c: Line 9\n";
    }
    ASSERT_EQ(failures.size(), 2u);
    const std::string heading = "Zembrix: 2 blocks were still allocated after the test (now released)";
    if (kLocated) {
        EXPECT_TRUE(StartsWith(failures[0], heading + details)) << failures[0];
        // The larger site first.
        const std::string summary = SummaryOf(failures[0]);
        EXPECT_LT(summary.find(" at leak.c:4,"), summary.find(" at leak.c:3,")) << summary;
        EXPECT_NE(summary.find(" at leak.c:3,"), std::string::npos) << summary;
    } else {
        EXPECT_EQ(failures[0], heading);
    }
    EXPECT_EQ(failures[1], "Zembrix: the library refused 1 release during the test:\n" + kNullText + place);
    EXPECT_EQ(g_passed_on.load(), passed_before + 1) << "the refusal was not passed on";
}

// Threads refusing releases before the listener's check and throughout it,
// two without the library's lock (null blocks), two with it (wild
// pointers). The check's first release waits until the lock-free ones have
// been heard several times, so their refusals meet the check for sure.
constexpr int kLockFree = 2;
constexpr int kLocking = 2;
constexpr int kLeaked = 500;
std::atomic<bool> g_stop{false};
std::atomic<bool> g_refusing{false};
std::atomic<long> g_frees_in_check{0};
std::atomic<long> g_lock_free_refusals{0};
std::atomic<long> g_refusals{0};

void FreeMeetingRefusals(void *block) {
    const long call = g_frees_in_check.fetch_add(1) + 1;
    if (call == 1) {
        g_refusing = true;
        const long from = g_lock_free_refusals.load();
        while (g_lock_free_refusals.load() < from + 4 * kLockFree) std::this_thread::yield();
    }
    if (call == kLeaked) g_refusing = false;  // the last block: the table's release follows
    std::free(block);
}

void Refuse(int t) {
    int local = 0;
    while (!g_stop.load()) {
        if (!g_refusing.load()) {
            std::this_thread::yield();
            continue;
        }
        if (t < kLockFree) {
            Free(kNullBlock, "null.c", t);
            g_lock_free_refusals.fetch_add(1);
        } else {
            Free(&local, "wild.c", t);
        }
        g_refusals.fetch_add(1);
    }
}

TEST_F(Listener, RefusalsOnManyThreadsWhileItChecks) {
    g_stop = false;
    g_refusing = false;
    g_frees_in_check = 0;
    g_lock_free_refusals = 0;
    g_refusals = 0;
    const long passed_before = g_passed_on.load();
    std::vector<std::thread> threads;
    long finished_before_the_end = 0;
    std::string expected_details;  // the lines the failure keeps
    const std::vector<std::string> failures = ListenerFailures([&] {
        // Sizes apart, so that the located report writes a line for each.
        for (int i = 0; i < kLeaked; ++i) {
            Malloc(static_cast<size_t>(i + 1), "leak.c", 10);
            if (i < kKept) expected_details += "File: leak.c, line 10, size " + std::to_string(i + 1) + "\n";
        }
        for (int t = 0; t < kLockFree + kLocking; ++t) threads.emplace_back(Refuse, t);
        g_refusing = true;
        while (g_refusals.load() < 4 * (kLockFree + kLocking)) std::this_thread::yield();
        g_refusing = false;
        finished_before_the_end = g_refusals.load();
        set_zbx_free(FreeMeetingRefusals);
    });
    g_stop = true;
    for (std::thread &thread : threads) thread.join();
    ASSERT_GE(g_frees_in_check.load(), kLeaked);

    ASSERT_EQ(failures.size(), 2u);
    const std::string &leak = failures[0];
    const std::string &refused = failures[1];
    EXPECT_EQ(Occurrences(leak, "Wild pointer!\n") + Occurrences(leak, kNullText), 0) << "refusals in the report";
    const std::string heading =
        "Zembrix: " + std::to_string(kLeaked) + " blocks were still allocated after the test (now released)";
    if (kLocated) {
        EXPECT_TRUE(StartsWith(leak, heading + ":\n" + expected_details + FoldedNote(kLeaked - kKept))) << leak;
        // One site holds them all: sizes 1 to kLeaked.
        EXPECT_NE(SummaryOf(leak).find(std::to_string(kLeaked * (kLeaked + 1) / 2) + " bytes in " +
                                       std::to_string(kLeaked) + " blocks at leak.c:10,"),
                  std::string::npos)
            << leak;
    } else {
        EXPECT_EQ(leak, heading);
    }

    const std::string refused_heading = "Zembrix: the library refused ";
    ASSERT_EQ(refused.compare(0, refused_heading.size(), refused_heading), 0) << refused;
    const long counted = std::atol(refused.c_str() + refused_heading.size());
    EXPECT_EQ(Occurrences(refused, "Wild pointer!\n") + Occurrences(refused, kNullText), counted);
    EXPECT_GE(counted, finished_before_the_end + 4 * kLockFree);
    EXPECT_LE(counted, g_refusals.load());
    // Counted or not, every refusal reached the procedure given to the listener.
    EXPECT_EQ(g_passed_on.load() - passed_before, g_refusals.load());
}

// What the listener keeps of a long report: the first lines, the rest
// folded into their sites, whose number alone makes the run's table grow.
TEST_F(Listener, KeepsTheFirstLinesAndFoldsTheRestIntoSites) {
    struct Case {
        const char *file;
        long blocks;
        long sites;
    } cases[] = {{"three.c", 3000, 3}, {"many.c", 2000, 400}, {"few.c", 7, 7}};
    for (const Case &c : cases) {
        const zembrix::LeakCheckListener::Held before = zembrix::LeakCheckListener::HeldSoFar();
        const std::vector<std::string> failures = ListenerFailures([&] {
            // Round-robin over the sites: every block a line of its own.
            for (long i = 0; i < c.blocks; ++i) {
                Malloc(static_cast<size_t>(8 + i / c.sites), c.file, static_cast<int32_t>(1 + i % c.sites));
            }
        });
        const zembrix::LeakCheckListener::Held after = zembrix::LeakCheckListener::HeldSoFar();
        ASSERT_EQ(failures.size(), 1u) << c.file;
        const std::string &text = failures[0];
        if (kLocated) {
            const long kept = c.blocks < kKept ? c.blocks : kKept;
            EXPECT_EQ(Occurrences(text, std::string("File: ") + c.file), kept) << c.file;
            EXPECT_EQ(Occurrences(text, FoldedNote(c.blocks - kept)), c.blocks > kept ? 1 : 0) << c.file;
            EXPECT_EQ(after.sites - before.sites, static_cast<size_t>(c.sites)) << c.file;
        } else {
            EXPECT_EQ(Occurrences(text, "File: "), 0);
            EXPECT_LE(after.sites - before.sites, 1u) << "one place-less site per test";
        }
        EXPECT_LE(after.records, static_cast<size_t>(ZEMBRIX_SITES_RECORDS_KEPT));
        EXPECT_EQ((after.records - before.records) + (after.records_folded - before.records_folded),
                  static_cast<unsigned long long>(kLocated ? c.blocks : 1))
            << "every record kept or counted as folded";
    }
}

// What a log procedure given to the listener hears (report.h's, say).
std::vector<std::string> g_logged;
void Logged(const char *text) { g_logged.push_back(text); }

// The heading names the test and its place (report.h shows a place-less
// site at that file), then come the lines the failure keeps.
TEST_F(Listener, HandsTheLogProcedureTheHeadingWithTheTestsPlaceAndTheKeptLines) {
    const long kBlocks = kKept + 20;
    g_logged.clear();
    const std::vector<std::string> failures = ListenerFailures(
        [&] {
            for (long i = 0; i < kBlocks; ++i) Malloc(static_cast<size_t>(i + 1), "log.c", 5);
        },
        Logged);
    ASSERT_EQ(failures.size(), 1u);
    const ::testing::TestInfo &test = *::testing::UnitTest::GetInstance()->current_test_info();
    const std::string heading = "Zembrix: Listener." + std::string(test.name()) + " (test at " + test.file() + ":" +
                                std::to_string(test.line()) + "): " + std::to_string(kBlocks) +
                                " blocks were still allocated after the test (now released)\n";
    ASSERT_FALSE(g_logged.empty());
    EXPECT_EQ(g_logged[0], heading);
    if (kLocated) {
        ASSERT_EQ(g_logged.size(), static_cast<size_t>(1 + kKept));
        EXPECT_EQ(g_logged[1], "File: log.c, line 5, size 1\n");
        EXPECT_EQ(g_logged.back(), "File: log.c, line 5, size " + std::to_string(kKept) + "\n");
    } else {
        EXPECT_EQ(g_logged.size(), 1u);
    }
}

// The summary names the ten largest sites by bytes, largest first, then
// how many more there are.
TEST_F(Listener, SummaryNamesTheTenLargestSitesAndHowManyMore) {
    if (!kLocated) GTEST_SKIP() << "the plain library names no place";
    const int kSites = 13;
    const std::vector<std::string> failures = ListenerFailures([] {
        // Site 100 + i holds i + 1 blocks of 8 bytes: the later, the larger.
        for (int i = 0; i < kSites; ++i) {
            for (int b = 0; b <= i; ++b) Malloc(8, "order.c", 100 + i);
        }
    });
    ASSERT_EQ(failures.size(), 1u);
    const std::string summary = SummaryOf(failures[0]);
    size_t last = 0;
    for (int i = kSites - 1; i >= kSites - 10; --i) {
        const std::string site = std::to_string(8 * (i + 1)) + " bytes in " + std::to_string(i + 1) +
                                 " blocks at order.c:" + std::to_string(100 + i) + ",";
        const size_t at = summary.find(site);
        ASSERT_NE(at, std::string::npos) << site << "\n" << summary;
        EXPECT_GT(at, last) << site << " out of order\n" << summary;
        last = at;
    }
    for (int i = 0; i < kSites - 10; ++i) {
        EXPECT_EQ(summary.find("order.c:" + std::to_string(100 + i) + ","), std::string::npos) << summary;
    }
    EXPECT_NE(summary.find("... and 3 more sites\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find(std::to_string(8 * kSites * (kSites + 1) / 2) + " bytes"), std::string::npos)
        << "the total\n" << summary;
}

// A block a hook asked for carries its call stack as its place (line 0):
// the summary names its site by the program's frame and the library's, in
// one line without paths; stacks that differ past the program's frame are
// one site.
TEST_F(Listener, SummaryNamesAStackedSiteByItsHostFrameThroughTheLibrarysFrame) {
    if (!kLocated) GTEST_SKIP() << "the plain library names no place";
    static const std::string kLib = "libxml2.so.2: xmlStrdup+0x3f [/usr/lib/libxml2.so.2+0xcfdaf]";
    static const std::string kOne = kLib + " <- catalog: parse_item+0x2a [/src/catalog+0x11ab] <- catalog: main+0x9 "
                                           "[/src/catalog+0x1f09]";
    static const std::string kTwo = kLib + " <- catalog: parse_item+0x2a [/src/catalog+0x11ab] <- catalog: run+0x4 "
                                           "[/src/catalog+0x1f50]";
    const std::vector<std::string> failures = ListenerFailures([] {
        Malloc(8, kOne.c_str(), 0);
        Malloc(16, kTwo.c_str(), 0);
    });
    ASSERT_EQ(failures.size(), 1u);
    const std::string summary = SummaryOf(failures[0]);
    EXPECT_NE(summary.find("  24 bytes in 2 blocks at catalog: parse_item+0x2a, through libxml2.so.2: xmlStrdup+0x3f, "
                           "in "),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("still allocated at 1 site;"), std::string::npos) << summary;
    EXPECT_EQ(summary.find("/usr/lib"), std::string::npos) << summary;
}

// The collectors' settings are the process's, read once: a variable set
// after the first read (by a test, or by main after the collectors began)
// changes no collector's directory or suppression file half way through.
TEST(CollectorSettings, AreReadOnceForTheProcess) {
    const char *dir = zembrix_collect_report_dir();
    const char *suppressions = zembrix_collect_suppressions_path();
    const std::string dir_before = dir ? dir : "(none)", suppressions_before = suppressions ? suppressions : "(none)";
    const char *old_dir = std::getenv("ZEMBRIX_REPORT_DIR");
    const char *old_suppressions = std::getenv("ZEMBRIX_SUPPRESSIONS");
    const std::string kept_dir = old_dir ? old_dir : "", kept_suppressions = old_suppressions ? old_suppressions : "";
#if defined(_WIN32)
    _putenv_s("ZEMBRIX_REPORT_DIR", "elsewhere");
    _putenv_s("ZEMBRIX_SUPPRESSIONS", "elsewhere.txt");
#else
    setenv("ZEMBRIX_REPORT_DIR", "elsewhere", 1);
    setenv("ZEMBRIX_SUPPRESSIONS", "elsewhere.txt", 1);
#endif
    dir = zembrix_collect_report_dir();
    suppressions = zembrix_collect_suppressions_path();
    const std::string dir_after = dir ? dir : "(none)", suppressions_after = suppressions ? suppressions : "(none)";
#if defined(_WIN32)
    _putenv_s("ZEMBRIX_REPORT_DIR", kept_dir.c_str());
    _putenv_s("ZEMBRIX_SUPPRESSIONS", kept_suppressions.c_str());
#else
    if (old_dir) setenv("ZEMBRIX_REPORT_DIR", kept_dir.c_str(), 1);
    else unsetenv("ZEMBRIX_REPORT_DIR");
    if (old_suppressions) setenv("ZEMBRIX_SUPPRESSIONS", kept_suppressions.c_str(), 1);
    else unsetenv("ZEMBRIX_SUPPRESSIONS");
#endif
    EXPECT_EQ(dir_after, dir_before);
    EXPECT_EQ(suppressions_after, suppressions_before);
}

}  // namespace
}  // namespace zt
