/*
 * zembrix/gtest.h - a leak and misuse check for every GoogleTest test.
 *
 *   #include <gtest/gtest.h>
 *   #include <zembrix/gtest.h>
 *
 *   int main(int argc, char **argv) {
 *       ::testing::InitGoogleTest(&argc, argv);
 *       zembrix::AddLeakCheckListener();
 *       return RUN_ALL_TESTS();
 *   }
 *
 * Misuse. While a test runs the warn procedure is the listener's own: a
 * release the library refused (a pointer released twice, one it never
 * handed out, a null block) fails that test, with the warning's text (in
 * the located library, the place of the faulty call), whichever thread
 * made it. Every warning is passed on as it comes to the warn procedure
 * given to the listener (NULL: standard error, as the library's default
 * writes), on the thread that caused it. A test that installs a warn
 * procedure of its own takes its warnings over: they no longer fail it.
 * LeakCheckOptions::fail_on_warnings = false leaves warnings alone.
 *
 * Leaks. After each test the listener runs ZembrixCheckAndFree. When it
 * released any block the test fails with the number of blocks and (located
 * library) the report's detail lines: place and size of each block, and the
 * counts of folded neighbours. The report's summary, whose lifetime totals
 * count earlier tests too, is added only with
 * LeakCheckOptions::show_totals. A log procedure given to the listener
 * (zembrix/report.h's, for one) is handed a heading naming the test and its
 * place ("Zembrix: Suite.Test (test at FILE:LINE): N blocks were still
 * allocated after the test (now released)") and the report's kept detail
 * texts as well.
 *
 * Blocks from before a test. The check releases EVERY registered block, so
 * the listener runs it before each test too: a block still registered when
 * a test starts was allocated before the test began (in SetUpTestSuite, a
 * global Environment, a global initialiser), and that test fails saying so,
 * with the blocks' places (located library); they are released then, and
 * pointers to them dangle. A test program that uses the listener keeps no
 * Zembrix block from one test to the next. A fixture's blocks are fine:
 * GoogleTest builds the fixture and runs SetUp after the listener's start,
 * and TearDown and the destructor before its end. Not around a fault sweep
 * (zembrix/faults.h), though: its first check would release them, so the
 * sweep refuses to run and fails the test.
 *
 * Threads. The library calls the warn procedure on the refusing thread,
 * outside its lock, whether or not a check runs. The listener's procedure
 * collects under a mutex of its own, and a refusal that arrives while a
 * check runs counts as the test's refusal, never as a line of the report.
 *
 * Around each check the warn and log procedures are set to the ones given
 * to the listener (the library's defaults unless given): the library has
 * no getter, so ones a host set outside the tests cannot be restored.
 *
 * Bounded memory. What the listener holds grows with the number of places
 * that leaked (sites), never with the number of blocks: of each check's
 * detail lines it keeps the first ZEMBRIX_COLLECT_LINES_KEPT (100; define it
 * before including to change it), with their notes, and folds the rest into
 * their sites (zembrix/detail/collect.h). The failure text is the kept lines, a
 * line saying how many more were folded, and the summary by site: the
 * largest ten sites by bytes and how many more. The log procedure is handed
 * the heading and the kept lines (report.h then counts the folded blocks as
 * one record without a place); the report directory has them all by site.
 *
 * ZEMBRIX_REPORT_DIR. When it names a directory, the listener writes what
 * it found in the whole run (every test's sites, the test as each site's
 * context; in the plain library one site per test, the test's source file
 * as its hint), the releases refused during tests (each by kind and place,
 * the test as its context, its source file as its hint, with how often)
 * and the suppressions, as
 * PROGRAM.PID.INSTANCE.gtest.json (zembrix/detail/sites.h), at the end of each iteration of
 * the tests (again, over the last, with --gtest_repeat). A failed write is
 * said on standard error and fails the run (a failure outside any test).
 *
 * ZEMBRIX_SUPPRESSIONS. The suppression file is read once, when the first
 * test starts. A leak whose place (FILE:LINE, FILE empty and LINE 0 in the
 * plain library) a pattern matches is still released and listed, with the
 * pattern, but fails nothing: a test whose only leaks are suppressed
 * passes, and the listing goes to standard output. Each pattern's matches
 * go into the report at the end of each iteration; the patterns that
 * nothing in the whole process matched (no test, no fault sweep, no
 * at-exit check) are listed on standard error once, when it ends, unless
 * ZEMBRIX_REPORT_DIR is set (zembrix/detail/collect/tally.h). A file that cannot be read, or a
 * malformed line, fails every test with the error (file and line), so the
 * run fails however the tests are filtered.
 *
 * Needs GoogleTest (C++14 or later). Costs two checks per test, one before
 * and one after it (a check of an empty registry is a lock and a walk of
 * an empty table), nothing in the library.
 */
#ifndef ZEMBRIX_GTEST_H
#define ZEMBRIX_GTEST_H

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zembrix.h>
#include <zembrix/detail/collect.h>

// The flag GoogleTest gives the child it runs the program again as, for
// one death test; empty elsewhere.
#if defined(GTEST_FLAG_GET)
#  define ZEMBRIX_GTEST_RUN_DEATH_TEST_FLAG_() GTEST_FLAG_GET(internal_run_death_test)
#else
#  define ZEMBRIX_GTEST_RUN_DEATH_TEST_FLAG_() ::testing::GTEST_FLAG(internal_run_death_test)
#endif

namespace zembrix {

// True for the library's warnings of a refused release: a wild pointer (a
// double free among them) or a null block.
inline bool IsReleaseRefusal(const char *text) {
    return zembrix_protocol_refusal_kind(text) >= 0;
}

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
            std::lock_guard<std::mutex> hold(watch.mutex);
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
        std::lock_guard<std::mutex> hold(watch.mutex);
        return watch.watching ? &Heard : warn;
    }

    void OnTestEnd(const ::testing::TestInfo &test) override {
        // Refusals heard during the check are still the test's.
        const Findings after = Check(test, "");
        std::vector<std::string> refusals;
        {
            Watch &watch = Watched();
            std::lock_guard<std::mutex> hold(watch.mutex);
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
            Fail(test, after, Blocks(after.released) + " still allocated after the test (now released)",
                 std::string());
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
            std::lock_guard<std::mutex> hold(watch.mutex);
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
        std::lock_guard<std::mutex> hold(watch.mutex);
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
        std::mutex mutex;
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
            std::lock_guard<std::mutex> hold(watch.mutex);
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
        if (forward) forward(text);
        else std::fputs(text, stderr);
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
            std::lock_guard<std::mutex> hold(watch.mutex);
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
        std::lock_guard<std::mutex> hold(watch.mutex);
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
