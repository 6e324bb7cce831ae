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
 * (zembrix/report.h's, for one) is handed a heading naming the test and the
 * report's detail texts as well.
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

namespace zembrix {

// True for the library's warnings of a refused release: a wild pointer (a
// double free among them) or a null block.
inline bool IsReleaseRefusal(const char *text) {
    return std::strncmp(text, "Wild pointer!\n", 14) == 0 ||
           std::strncmp(text, "Attempt to free Null pointer", 28) == 0;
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
        : warn_(warn), log_(log), options_(options) {}

    // GoogleTest calls this before the fixture's constructor and SetUp, so a
    // block registered now was allocated before the test began: released
    // here, it fails this test as kept from before, not as the test's leak.
    void OnTestStart(const ::testing::TestInfo &test) override {
        {
            Watch &watch = Watched();
            std::lock_guard<std::mutex> hold(watch.mutex);
            watch.forward = warn_;
            watch.refusals.clear();
            watch.watching = options_.fail_on_warnings;
        }
        const Findings before = Check();
        SetZembrixWarnProc(options_.fail_on_warnings ? &Heard : warn_);
        SetZembrixLogProc(log_);
        // Listeners hear OnTestStart after the result printer, so the
        // failure shows under the test's heading.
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
        const Findings after = Check();
        std::vector<std::string> refusals;
        {
            Watch &watch = Watched();
            std::lock_guard<std::mutex> hold(watch.mutex);
            refusals.swap(watch.refusals);
            watch.watching = false;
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

private:
    // What the listener's warn procedure heard. The library calls it on any
    // thread: during a check under the library's lock on the checking
    // thread, and for a refused release outside that lock on the refusing
    // thread, a check running or not. So all of it is under one mutex, and
    // a text is told by what it says, never by when it comes.
    struct Watch {
        std::mutex mutex;
        WarnProc forward = nullptr;
        std::vector<std::string> refusals;  // the test's, while watching
        std::vector<std::string> report;    // the check's, while checking
        bool watching = false;
        bool checking = false;
    };
    static Watch &Watched() {
        static Watch watch;
        return watch;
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
                watch.report.push_back(text);
                return;
            }
            forward = watch.forward;
        }
        if (forward) forward(text);
        else std::fputs(text, stderr);
    }

    struct Findings {
        int released = 0;
        std::vector<std::string> report;
    };
    Findings Check() const {
        Watch &watch = Watched();
        {
            std::lock_guard<std::mutex> hold(watch.mutex);
            watch.forward = warn_;
            watch.report.clear();
            watch.checking = true;
        }
        SetZembrixWarnProc(&Heard);
        SetZembrixLogProc(nullptr);  // the whole report, in order, to Heard
        Findings found;
        found.released = ZembrixCheckAndFree();
        std::lock_guard<std::mutex> hold(watch.mutex);
        watch.checking = false;
        found.report.swap(watch.report);
        return found;
    }

    static std::string Blocks(int count) {
        return std::to_string(count) + (count == 1 ? " block was" : " blocks were");
    }

    // Fails the test with the check's detail lines (the summary, whose
    // lifetime totals count earlier tests too, only when asked for), and
    // hands them to the log procedure given to the listener.
    void Fail(const ::testing::TestInfo &test, const Findings &found, const std::string &heading,
              const std::string &advice) const {
        if (log_) log_(("Zembrix: " + std::string(test.test_suite_name()) + "." + test.name() + ": " +
                        heading + "\n").c_str());
        std::string details;
        for (const std::string &text : found.report) {
            const bool summary = text.compare(0, 22, "Memory leak detected!:") == 0;
            const bool detail = !summary && text != "Memory Leak!\n";
            if (detail && log_) log_(text.c_str());
            if (detail || (summary && options_.show_totals)) details += text;
        }
        ADD_FAILURE_AT(test.file(), test.line())
            << "Zembrix: " << heading << (details.empty() ? (advice.empty() ? "" : "\n") : ":\n" + details)
            << advice;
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
