/*
 * zembrix/gtest.h - a leak check after every GoogleTest test.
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
 * After each test the listener runs ZembrixCheckAndFree. When it released any
 * block the test fails, its failure message giving the number of blocks and
 * the check's report (in the located library: the file, line and size of
 * each leaked block). During the check the warn and log procedures are the
 * listener's own, so the report goes into the failure rather than to standard
 * error; afterwards they are set to the ones given to the listener (the
 * library's defaults unless given), since the library cannot tell the ones a
 * host had set.
 *
 * The check releases EVERY registered block: a test program that uses the
 * listener must not keep Zembrix blocks from one test to the next (a global
 * or a SetUpTestSuite allocation would be released after the first test).
 * Blocks a fixture allocates in SetUp and releases in TearDown are fine.
 *
 * Needs GoogleTest (C++14 or later); costs one check per test, nothing in the
 * library.
 */
#ifndef ZEMBRIX_GTEST_H
#define ZEMBRIX_GTEST_H

#include <string>

#include <gtest/gtest.h>
#include <zembrix.h>

namespace zembrix {

class LeakCheckListener : public ::testing::EmptyTestEventListener {
public:
    // warn and log: the procedures to set after each check (NULL: the
    // library's defaults).
    explicit LeakCheckListener(WarnProc warn = nullptr, LogProc log = nullptr)
        : warn_(warn), log_(log) {}

    void OnTestEnd(const ::testing::TestInfo &test) override {
        std::string &report = Captured();
        report.clear();
        SetZembrixWarnProc(&Capture);
        SetZembrixLogProc(&Capture);
        const int released = ZembrixCheckAndFree();
        SetZembrixWarnProc(warn_);
        SetZembrixLogProc(log_);
        if (released > 0) {
            // Still the current test's: listeners hear OnTestEnd before the
            // result printer does, so the failure shows under this test, at
            // the test's own place.
            ADD_FAILURE_AT(test.file(), test.line()) << "Zembrix: " << released
                          << (released == 1 ? " block was" : " blocks were")
                          << " still allocated after the test (now released)"
                          << (report.empty() ? std::string() : ":\n" + report);
        }
        report.clear();
    }

private:
    static std::string &Captured() {
        static std::string text;
        return text;
    }
    // Called under the library's lock: it only appends, and calls nothing of
    // the library's.
    static void Capture(const char *text) { Captured() += text; }

    WarnProc warn_;
    LogProc log_;
};

// Appends a LeakCheckListener to GoogleTest's listeners (which own it).
inline void AddLeakCheckListener(WarnProc warn = nullptr, LogProc log = nullptr) {
    ::testing::UnitTest::GetInstance()->listeners().Append(new LeakCheckListener(warn, log));
}

}  // namespace zembrix

#endif /* ZEMBRIX_GTEST_H */
