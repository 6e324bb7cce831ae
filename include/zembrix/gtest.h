/*
 * zembrix/gtest.h - a leak and misuse check for every GoogleTest test. How
 * to add it, what a failure shows, fixtures and blocks from before a test:
 * docs/unit-tests.md ("A leak check per test").
 *
 * Gives (C++14 or later, with GoogleTest):
 *   zembrix::AddLeakCheckListener(warn, log, options)   appends the
 *       listener; warn and log (NULL: the library's defaults) are set
 *       around each check and get every warning and the kept report texts
 *   zembrix::LeakCheckOptions   fail_on_warnings (true: a refused release
 *       fails the test), show_totals (false: the report's summary, whose
 *       lifetime totals count earlier tests, left out of failures)
 *   zembrix::LeakCheckListener   the listener itself
 *   ZEMBRIX_EXPECT_FAIL_SWEEP   when zembrix/faults.h is included too, in
 *       either order (docs/fault-sweeps.md)
 *   Reads ZEMBRIX_REPORT_DIR (PROGRAM.PID.INSTANCE.gtest.json, written at
 *   the end of each iteration) and ZEMBRIX_SUPPRESSIONS (read when the first
 *   test starts; docs/unit-tests.md).
 *
 * Guarantees:
 *   - ZembrixCheckAndFree before and after each test: a block a test leaves
 *     fails it (located library: with places and sizes); a block registered
 *     when a test starts fails that test as kept from before it. Both are
 *     released. A fixture's SetUp/TearDown blocks are inside the test.
 *   - A refused release fails the test it happened in, whichever thread made
 *     it; a refusal during the check is the test's, never a report line.
 *     Every warning is passed on at once, on the thread that caused it. A
 *     test that installs its own warn procedure takes its warnings over.
 *   - Threads: the listener's procedures collect under a lock of their own,
 *     held across every fork too; the library calls them under its lock
 *     during a check, and outside it for a refused release.
 *   - Left set: after each check the warn and log procedures given (the
 *     library's defaults unless given); the library has no getter, so what
 *     a host set outside the tests is not restored.
 *   - Memory: from the C library, bounded by sites: of each check the first
 *     ZEMBRIX_COLLECT_LINES_KEPT (100; define it before including to change
 *     it) detail lines, the rest folded into their sites; a failure ends
 *     with the ten largest sites by bytes.
 *   - The log procedure gets a heading naming the test and its place
 *     ("Zembrix: Suite.Test (test at FILE:LINE): N blocks were still
 *     allocated after the test (now released)") and the kept lines.
 *   - A suppressed leak fails nothing (listed on standard output); a bad
 *     suppression file fails every test; a report that cannot be written
 *     fails the run outside any test.
 *
 * Limits:
 *   - No Zembrix block may live from one test to the next (SetUpTestSuite,
 *     a global Environment or initialiser): it is released, and pointers to
 *     it dangle. Nor fixture blocks around a fault sweep: it refuses to run.
 *   - Costs two checks per test (an empty registry: a lock and a walk of
 *     an empty table), nothing in the library.
 */
#ifndef ZEMBRIX_GTEST_H
#define ZEMBRIX_GTEST_H

#include <cstdio>
#include <cstring>
#include <mutex>  // std::lock_guard
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zembrix.h>
#include <zembrix/detail/collect.h>
#include <zembrix/detail/fork_lock.h>

// The flag GoogleTest gives the child it runs the program again as, for
// one death test; empty elsewhere.
#if defined(GTEST_FLAG_GET)
#  define ZEMBRIX_GTEST_RUN_DEATH_TEST_FLAG_() GTEST_FLAG_GET(internal_run_death_test)
#else
#  define ZEMBRIX_GTEST_RUN_DEATH_TEST_FLAG_() ::testing::GTEST_FLAG(internal_run_death_test)
#endif

namespace zembrix {
namespace gtest_detail {

// The listener's lock, one for the program. Held across every fork too,
// inside the library's lock and outside the tally's: a child forked while
// another thread collects (a death test's, say) finds it free
// (zembrix/detail/fork_lock.h). Constant-initialised: no guard to wait on.
inline zembrix_fork_lock &WatchLock() {
    static zembrix_fork_lock lock = ZEMBRIX_FORK_LOCK_INIT;
    return lock;
}
ZEMBRIX_FORK_LOCK_HANDLERS(inline, zembrix_gtest, WatchLock())
inline void WatchForks() {
    zembrix_collect_watch_forks();
    zembrix_gtest_watch_forks();
}
ZEMBRIX_FORK_LOCK_AT_LOAD(zembrix_gtest, WatchForks)

struct WatchMutex {
    void lock() {
        WatchForks();
        zembrix_fork_lock_take(&WatchLock());
    }
    void unlock() { zembrix_fork_lock_give(&WatchLock()); }
};

}  // namespace gtest_detail

// True for the library's warnings of a refused release: a wild pointer (a
// double free among them) or a null block.
inline bool IsReleaseRefusal(const char *text) { return zembrix_protocol_refusal_kind(text) >= 0; }

struct LeakCheckOptions {
    bool fail_on_warnings = true;  // a release warning during a test fails it
    bool show_totals = false;      // the report's summary in the failure text
};

class LeakCheckListener : public ::testing::EmptyTestEventListener {
public:
    // warn and log: the procedures to set around each check (NULL: the
    // library's defaults).
    explicit LeakCheckListener(WarnProc warn = nullptr, LogProc log = nullptr,
                               LeakCheckOptions options = LeakCheckOptions())
        : warn_(warn), log_(log), options_(options) {
        // A death test's child that runs the program again for the one test
        // (GoogleTest forwards no event to a listener there, so it is told
        // here, from the flags InitGoogleTest read): the blocks its test
        // holds when it dies are no leaks of its own, so its at-exit check
        // stands aside, as in a child forked without exec. The flag, not the
        // style: a style set in code is not passed on to the child.
        if (!ZEMBRIX_GTEST_RUN_DEATH_TEST_FLAG_().empty()) zembrix_tally_death_test_child();
    }

    // GoogleTest calls this before the fixture's constructor and SetUp, so a
    // block registered now was allocated before the test began: released
    // here, it fails this test as kept from before, not as the test's leak.
    void OnTestStart(const ::testing::TestInfo &test) override {
        std::string unreadable;
        {
            Watch &watch = Watched();
            std::lock_guard<gtest_detail::WatchMutex> hold(watch.mutex);
            LoadSuppressions(watch);
            unreadable = watch.suppressions_error;
            watch.forward = warn_;
            watch.refusals.clear();
            watch.watching = options_.fail_on_warnings;
        }
        const Findings before = Check(test, ", before the test");
        SetZembrixWarnProc(options_.fail_on_warnings ? &Heard : warn_);
        SetZembrixLogProc(log_);
        // Listeners hear OnTestStart after the result printer, so the
        // failure shows under the test's heading.
        if (!unreadable.empty()) ADD_FAILURE_AT(test.file(), test.line()) << "Zembrix: " << unreadable;
        if (before.released > 0) {
            Fail(test, before, Blocks(before.released) + " still allocated before the test began (now released)",
                 "Keep no Zembrix block across tests: allocate blocks inside the test, or in the "
                 "fixture's SetUp and release them in TearDown, not in SetUpTestSuite, a global "
                 "Environment or a global initialiser. Pointers to the released blocks now dangle.\n");
        }
    }

    // The warn procedure a helper that sets one during a test (the fault
    // sweep's GoogleTest form) should set: the listener's own while it
    // watches the test, so that refusals after it still fail the test.
    static WarnProc DuringTest(WarnProc warn) {
        Watch &watch = Watched();
        std::lock_guard<gtest_detail::WatchMutex> hold(watch.mutex);
        return watch.watching ? &Heard : warn;
    }

    void OnTestEnd(const ::testing::TestInfo &test) override {
        // Refusals heard during the check are still the test's.
        const Findings after = Check(test, "");
        std::vector<std::string> refusals;
        {
            Watch &watch = Watched();
            std::lock_guard<gtest_detail::WatchMutex> hold(watch.mutex);
            refusals.swap(watch.refusals);
            watch.refused += refusals.size();
            watch.watching = false;
            // Each at the place that asked for it, for the run's report.
            const std::string context = std::string(test.test_suite_name()) + "." + test.name();
            for (const std::string &text : refusals) {
                (void)zembrix_sites_refused_add(&watch.refused_sites, text.c_str(), context.c_str(), test.file());
            }
        }
        SetZembrixWarnProc(warn_);
        SetZembrixLogProc(log_);
        // Still the current test's: listeners hear OnTestEnd before the
        // result printer does, so a failure shows under this test, at the
        // test's own place.
        if (after.released > 0) {
            Fail(test, after, Blocks(after.released) + " still allocated after the test (now released)", std::string());
        }
        if (!refusals.empty()) {
            std::string texts;
            for (const std::string &text : refusals) texts += text;
            ADD_FAILURE_AT(test.file(), test.line())
                << "Zembrix: the library refused " << refusals.size()
                << (refusals.size() == 1 ? " release" : " releases") << " during the test:\n"
                << texts;
        }
    }

    // Heard before the result printer's summary, and before GoogleTest
    // decides the run's outcome: a report that cannot be written fails the
    // run from here.
    void OnTestIterationEnd(const ::testing::UnitTest &, int) override {
        std::string failure;
        {
            Watch &watch = Watched();
            std::lock_guard<gtest_detail::WatchMutex> hold(watch.mutex);
            zembrix_sites_suppressions *suppressions = watch.suppressions_loaded ? &watch.suppressions : nullptr;
            // Counts every pattern's blocks over the whole run, for the
            // report; stale patterns are judged at the process's end.
            if (suppressions && zembrix_sites_suppress(&watch.process, suppressions) != 0) {
                failure = "no memory to match the suppressions";
            }
            const char *dir = zembrix_collect_report_dir();
            if (dir && failure.empty()) {
                zembrix_sites_info info =
                    zembrix_collect_info("gtest", suppressions, static_cast<unsigned long>(watch.refused));
                info.refused = &watch.refused_sites;
                info.claim = &watch.report;
                char error[1024];
                if (zembrix_sites_write_report_dir(dir, &watch.process, &info, error, sizeof error) != 0) {
                    failure = std::string("the report could not be written: ") + error;
                }
            }
        }
        if (!failure.empty()) {
            std::fprintf(stderr, "Zembrix: %s\n", failure.c_str());
            ADD_FAILURE() << "Zembrix: " << failure;
        }
    }

    // What the listener holds for the whole run, for a test of its bounds:
    // the sites found so far, and the detail records kept of them.
    struct Held {
        size_t sites;
        size_t records;
        unsigned long long records_folded;
    };
    static Held HeldSoFar() {
        Watch &watch = Watched();
        std::lock_guard<gtest_detail::WatchMutex> hold(watch.mutex);
        return Held{watch.process.count, watch.process.records_count,
                    static_cast<unsigned long long>(watch.process.records_folded)};
    }

private:
    // What the listener's warn procedure heard. The library calls it on any
    // thread: during a check under the library's lock on the checking
    // thread, and for a refused release outside that lock on the refusing
    // thread, a check running or not. So all of it is under one mutex, and
    // a text is told by what it says, never by when it comes. One for the
    // program, as are its run-long findings (every listener adds to them).
    struct Watch {
        gtest_detail::WatchMutex mutex;
        WarnProc forward = nullptr;
        std::vector<std::string> refusals;  // the test's, while watching
        bool watching = false;
        bool checking = false;
        // The check's report, while checking: read into sites as it comes.
        zembrix_collect collect;
        std::string totals;  // the report's summary
        std::string other;   // any other text the check wrote (bounded)
        // The whole run's.
        zembrix_sites process;
        unsigned long long refused = 0;
        zembrix_sites_refused refused_sites;  // the same refusals, by kind and place
        bool suppressions_read = false;
        bool suppressions_loaded = false;
        zembrix_sites_suppressions suppressions;
        std::string suppressions_error;
        zembrix_sites_claim report{};  // the report file, rewritten each iteration
        Watch() {
            std::memset(&collect, 0, sizeof collect);
            zembrix_sites_init(&process);
            std::memset(&refused_sites, 0, sizeof refused_sites);
            std::memset(&suppressions, 0, sizeof suppressions);
        }
        ~Watch() {
            zembrix_sites_free(&process);
            zembrix_sites_refused_free(&refused_sites);
            zembrix_sites_free_suppressions(&suppressions);
            zembrix_sites_free_claim(&report);
        }
    };
    static Watch &Watched() {
        static Watch watch;
        return watch;
    }
    // Once for the program; the watch's mutex held.
    static void LoadSuppressions(Watch &watch) {
        if (watch.suppressions_read) return;
        watch.suppressions_read = true;
        char error[1024];
        const int loaded = zembrix_collect_suppressions(&watch.suppressions, error, sizeof error);
        watch.suppressions_loaded = loaded == 1;
        if (loaded == 1) zembrix_tally_judge_at_exit();
        if (loaded < 0) {
            watch.suppressions_error = error;
            std::fprintf(stderr, "Zembrix: %s\n", error);
        }
    }
    // Takes the mutex under the library's lock, so nothing here calls the
    // library. Only the check writes texts other than refusals (the report,
    // all on the checking thread), and those are not passed on.
    static void Heard(const char *text) {
        Watch &watch = Watched();
        WarnProc forward;
        {
            std::lock_guard<gtest_detail::WatchMutex> hold(watch.mutex);
            if (IsReleaseRefusal(text)) {
                if (watch.watching) watch.refusals.push_back(text);
            } else if (watch.checking) {
                const int kind = zembrix_collect_text(&watch.collect, text);
                if (kind == ZEMBRIX_COLLECT_SUMMARY) {
                    watch.totals = text;
                } else if (kind == ZEMBRIX_COLLECT_OTHER && watch.other.size() < kOtherKept) {
                    watch.other += text;
                }
                return;
            }
            forward = watch.forward;
        }
        if (forward)
            forward(text);
        else
            std::fputs(text, stderr);
    }
    static constexpr size_t kOtherKept = 64 * 1024;

    struct Findings {
        int released = 0;
        unsigned long long failing = 0;  // blocks no pattern suppressed
        std::string kept;                // the kept detail lines and notes
        std::string details;             // the kept lines and how many more were folded
        std::string tail;                // what ends the failure text: the summary by site
        std::string suppressed;          // the suppressed sites
    };
    // `when` ends the test's name as the context of what the check finds.
    Findings Check(const ::testing::TestInfo &test, const char *when) const {
        Watch &watch = Watched();
        const std::string context = std::string(test.test_suite_name()) + "." + test.name() + when;
        {
            std::lock_guard<gtest_detail::WatchMutex> hold(watch.mutex);
            watch.forward = warn_;
            zembrix_collect_begin(&watch.collect, &watch.process, context.c_str(), test.file());
            watch.totals.clear();
            watch.other.clear();
            watch.checking = true;
        }
        SetZembrixWarnProc(&Heard);
        SetZembrixLogProc(nullptr);  // the whole report, in order, to Heard
        Findings found;
        found.released = ZembrixCheckAndFree();
        std::lock_guard<gtest_detail::WatchMutex> hold(watch.mutex);
        watch.checking = false;
        zembrix_collect &c = watch.collect;
        zembrix_collect_end(&c, found.released);
        if (found.released > 0) {
            found.failing = zembrix_collect_unsuppressed(&c, watch.suppressions_loaded ? &watch.suppressions : nullptr);
            if (c.kept) found.kept.assign(c.kept, c.kept_used);
            found.details = found.kept;
            if (c.lines_folded > 0) {
                found.details += "(" + std::to_string(c.lines_folded) + " more detail " +
                                 (c.lines_folded == 1 ? "line" : "lines") + " folded into their sites)\n";
            }
            if (c.lines_kept + c.lines_folded > 0 || found.failing < static_cast<unsigned long long>(found.released)) {
                if (char *summary = zembrix_collect_summary(&c)) {
                    found.tail += summary;
                    (free)(summary);
                }
            }
            const size_t length = zembrix_collect_suppressed(&c, nullptr, 0);
            if (length > 0) {
                found.suppressed.resize(length + 1);
                zembrix_collect_suppressed(&c, &found.suppressed[0], length + 1);
                found.suppressed.resize(length);
                found.tail += "Suppressed:\n" + found.suppressed;
            }
            if (c.lost) found.tail += "(no memory to hold all of the report: its figures fall short)\n";
            found.tail += watch.other;
            if (options_.show_totals) found.tail += watch.totals;
        }
        zembrix_collect_finish(&c);
        return found;
    }

    static std::string Blocks(int count) {
        return std::to_string(count) + (count == 1 ? " block was" : " blocks were");
    }

    // Fails the test with the check's kept detail lines, the advice, and the
    // summary by site (the library's summary, whose lifetime totals count earlier tests
    // too, only when asked for), and hands the kept lines to the log
    // procedure given to the listener. A check whose every leak a pattern
    // suppressed fails nothing: it is listed on standard output.
    void Fail(const ::testing::TestInfo &test, const Findings &found, const std::string &heading,
              const std::string &advice) const {
        if (log_) {
            // The test's place lets report.h show a place-less site at the
            // test's source file.
            log_(("Zembrix: " + std::string(test.test_suite_name()) + "." + test.name() + " (test at " +
                  (test.file() ? test.file() : "") + ":" + std::to_string(test.line()) + "): " + heading + "\n")
                     .c_str());
            for (size_t at = 0; at < found.kept.size();) {
                const size_t end = found.kept.find('\n', at);
                const size_t next = end == std::string::npos ? found.kept.size() : end + 1;
                log_(found.kept.substr(at, next - at).c_str());
                at = next;
            }
        }
        if (found.failing == 0) {
            std::printf("Zembrix: %s.%s: %s, every one suppressed:\n%s", test.test_suite_name(), test.name(),
                        heading.c_str(), found.suppressed.c_str());
            std::fflush(stdout);
            return;
        }
        const std::string body = found.details + advice + found.tail;
        ADD_FAILURE_AT(test.file(), test.line())
            << "Zembrix: " << heading << (body.empty() ? "" : (found.details.empty() ? "\n" : ":\n") + body);
    }

    WarnProc warn_;
    LogProc log_;
    LeakCheckOptions options_;
};

// Appends a LeakCheckListener to GoogleTest's listeners (which own it).
inline void AddLeakCheckListener(WarnProc warn = nullptr, LogProc log = nullptr,
                                 LeakCheckOptions options = LeakCheckOptions()) {
    ::testing::UnitTest::GetInstance()->listeners().Append(new LeakCheckListener(warn, log, options));
}

}  // namespace zembrix

#endif /* ZEMBRIX_GTEST_H */

/* The fault sweep's GoogleTest form, when zembrix/faults.h came first. */
#if defined(ZEMBRIX_FAULTS_H) && !defined(ZEMBRIX_FAULTS_GTEST_FORM)
#include <zembrix/faults.h>
#endif
