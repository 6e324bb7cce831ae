// zembrix/faults.h's isolated sweep: each run in a child process, a run
// that dies (a signal, abort(), a hang, a torn result) a finding of its own,
// the sweep going on after it. The children are forked from this test's one
// thread: no other thread can hold a lock across the fork.

// Before any header: a 32-bit readdir refuses (EOVERFLOW) an entry whose
// inode number or offset does not fit 32 bits, which a 64-bit kernel's file
// systems give (qemu-user runs the 32-bit build on one), and so lists
// nothing; with 64-bit file offsets it takes them.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "support.h"

#include <gtest/gtest-spi.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <zembrix/faults.h>
#include <zembrix/gtest.h>

#include "faults_host.h"

#ifndef _WIN32
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#define ZEMBRIX_TEST_SANITIZED_THREAD 1
#elif defined(__SANITIZE_ADDRESS__)
#define ZEMBRIX_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZEMBRIX_TEST_SANITIZED_THREAD 1
#elif __has_feature(address_sanitizer)
#define ZEMBRIX_TEST_SANITIZED 1
#endif
#endif

namespace zt {
namespace {

std::string g_texts;
void Keep(const char *text) { g_texts += text; }

// Sets an environment variable for the test's length.
class Setting {
public:
    Setting(const char *name, const char *value) : name_(name) { setenv(name, value, 1); }
    Setting(const Setting &) = delete;
    Setting &operator=(const Setting &) = delete;
    ~Setting() { unsetenv(name_); }

private:
    const char *name_;
};

class IsolatedSweep : public ZembrixTest {
protected:
    void SetUp() override {
        ZembrixTest::SetUp();
        g_texts.clear();
        zembrix_fail_report_to(Keep, Keep);
        // The lines the bodies' allocations are made at: a run where none fails.
        faults_host_crashing(&crashing_);
        faults_host_hanging(&hanging_);
        faults_host_torn(&torn_);
    }
    void TearDown() override {
        zembrix_fail_off();
        zembrix_fail_report_to(nullptr, nullptr);
        ZembrixTest::TearDown();
    }

    // How a crash of run `run` is told; its allocation failed at `line`.
    static std::string Crash(int run, const std::string &cause, int line) {
        std::string text = "Zembrix: fault sweep, run " + std::to_string(run) + " crashed (" + cause +
                           ") after allocation " + std::to_string(run) + " failed";
#ifdef ZEMBRIX_LOCATED
        text += " at " + std::string(faults_host_file) + ", line " + std::to_string(line);
#else
        (void)line;
#endif
        return text + "\n";
    }
    static std::string Again(int run) {
        return "Zembrix: to run it again alone: ZEMBRIX_SWEEP_FROM=" + std::to_string(run) +
               " ZEMBRIX_SWEEP_RUNS=1 ";
    }
    static std::string Leaked(int run) { return "Zembrix: fault sweep, run " + std::to_string(run) + " ("; }
    static bool Has(const std::string &text) { return g_texts.find(text) != std::string::npos; }

    faults_host_crash crashing_{};
    faults_host_crash hanging_{};
    faults_host_crash torn_{};
};

#if defined(ZEMBRIX_TEST_SANITIZED_THREAD)
// ThreadSanitizer catches the null dereference itself and ends the child
// with its exit status for a report (66 unless TSAN_OPTIONS says otherwise).
const char *const kSegv = "exit 66";
#elif defined(ZEMBRIX_TEST_SANITIZED)
// The sanitizers catch the null dereference themselves and end the child
// with their exit status.
const char *const kSegv = "exit 1";
#else
const char *const kSegv = "SIGSEGV";
#endif

std::vector<std::string> Files(const std::string &dir) {
    std::vector<std::string> files;
    if (DIR *d = opendir(dir.c_str())) {
        errno = 0;
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") files.push_back(dir + "/" + name);
        }
        if (errno != 0) ADD_FAILURE() << dir << ": its listing stopped: " << std::strerror(errno);
        closedir(d);
    }
    return files;
}

void RemoveReports(const std::string &dir) {
    for (const std::string &file : Files(dir)) std::remove(file.c_str());
    rmdir(dir.c_str());
}

std::string ReadSweepReport(const std::string &dir) {
    std::string found;
    for (const std::string &file : Files(dir)) {
        if (file.size() > 11 && file.compare(file.size() - 11, 11, ".sweep.json") == 0) found = file;
    }
    std::ifstream in(found);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The report directory is read once a process: this test wants its own (one
// process per test, as the suite runs).
TEST_F(IsolatedSweep, CrashesAndALeakAreEachTheirRunsFindingAndTheSweepGoesOn) {
    char dir_template[] = "/tmp/zembrix-isolated-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    int found, crashes;
    {
        const Setting report_dir("ZEMBRIX_REPORT_DIR", dir.c_str());
        found = zembrix_fail_sweep_isolated(faults_host_crashing, &crashing_, 100);
        crashes = zembrix_fail_sweep_crashes();
    }
    EXPECT_EQ(found, 3) << g_texts;
    EXPECT_EQ(crashes, 2);
    EXPECT_TRUE(Has(Crash(2, kSegv, crashing_.lines[1]) + Again(2))) << g_texts;
    EXPECT_TRUE(Has(Crash(3, "SIGABRT", crashing_.lines[2]) + Again(3))) << g_texts;
    // The leak of run 4 reaches this process's texts from its child: heading and record.
    EXPECT_TRUE(Has(Leaked(4))) << g_texts;
#ifdef ZEMBRIX_LOCATED
    EXPECT_TRUE(Has("File: " + std::string(faults_host_file) + ", line " + std::to_string(crashing_.lines[0]) +
                    ", size 8\n"))
        << g_texts;
#endif
    for (int clean : {1, 5, 6})
        EXPECT_FALSE(Has("run " + std::to_string(clean) + " ")) << clean << "\n" << g_texts;
    // Nothing of the children's is this process's: it holds no block.
    EXPECT_EQ(ZembrixCheckAndFree(), 0);

    const std::string report = ReadSweepReport(dir);
    struct Expected {
        const char *cause;
        int run, line;
    } expected[] = {{kSegv, 2, crashing_.lines[1]}, {"SIGABRT", 3, crashing_.lines[2]}};
    for (const Expected &e : expected) {
        const std::string run = std::to_string(e.run);
#ifdef ZEMBRIX_LOCATED
        const std::string place =
            "\"file\": \"" + std::string(faults_host_file) + "\", \"line\": " + std::to_string(e.line);
#else
        const std::string place = "\"file\": null, \"line\": null";
#endif
        EXPECT_NE(report.find("{\"cause\": \"" + std::string(e.cause) + "\", " + place + ", \"run\": " + run +
                              ", \"allocation\": " + run + ", \"context\": \"fault sweep, run " + run + "\"}"),
                  std::string::npos)
            << report;
    }
    EXPECT_NE(report.find("\"context\": \"fault sweep, run 4\""), std::string::npos) << report;
    RemoveReports(dir);
}

TEST_F(IsolatedSweep, ResumesAtTheRunNamed) {
    struct Case {
        const char *from, *runs;
        int found, crashes;
        std::vector<int> told, untold;
    } cases[] = {
        {"3", "1", 1, 1, {3}, {1, 2, 4}},
        {"4", nullptr, 1, 0, {4}, {2, 3}},
        {"2", "2", 2, 2, {2, 3}, {4}},
    };
    for (const Case &c : cases) {
        g_texts.clear();
        int found, crashes;
        {
            const Setting from("ZEMBRIX_SWEEP_FROM", c.from);
            const Setting runs("ZEMBRIX_SWEEP_RUNS", c.runs ? c.runs : "");
            found = zembrix_fail_sweep_isolated(faults_host_crashing, &crashing_, 100);
            crashes = zembrix_fail_sweep_crashes();
        }
        EXPECT_EQ(found, c.found) << c.from << "\n" << g_texts;
        EXPECT_EQ(crashes, c.crashes) << c.from;
        for (int run : c.told) EXPECT_TRUE(Has("run " + std::to_string(run) + " ")) << c.from << ": " << run;
        for (int run : c.untold) EXPECT_FALSE(Has("run " + std::to_string(run) + " ")) << c.from << ": " << run;
    }
}

TEST_F(IsolatedSweep, AHungRunIsKilledAtTheGuardAndTold) {
    const Setting guard("ZEMBRIX_SWEEP_GUARD", "1");
    EXPECT_EQ(zembrix_fail_sweep_isolated(faults_host_hanging, &hanging_, 100), 1) << g_texts;
    EXPECT_EQ(zembrix_fail_sweep_crashes(), 1);
    EXPECT_TRUE(Has(Crash(2, "hung past the guard of 1 s", hanging_.lines[1]) + Again(2))) << g_texts;
}

TEST_F(IsolatedSweep, AResultTornOrMissingIsACrashNeverARead) {
    struct Case {
        int torn;
        const char *cause;
    } cases[] = {{1, "its result torn"}, {2, "its result torn"}, {0, "ended without its result"}};
    for (const Case &c : cases) {
        g_texts.clear();
        torn_.torn = c.torn;
        EXPECT_EQ(zembrix_fail_sweep_isolated(faults_host_torn, &torn_, 100), 1) << c.torn << "\n" << g_texts;
        EXPECT_EQ(zembrix_fail_sweep_crashes(), 1) << c.torn;
        EXPECT_TRUE(Has(Crash(2, c.cause, torn_.lines[1]))) << c.torn << "\n" << g_texts;
        EXPECT_FALSE(Has("run 3 ")) << c.torn << "\n" << g_texts;
    }
}

// The session's totals a report ends with are each process's own; the rest
// of what a sweep tells is the same, in its child as here.
std::string WithoutTotals(const std::string &text) {
    std::string kept;
    std::istringstream lines(text);
    std::string line;
    bool totals = false;
    while (std::getline(lines, line)) {
        if (totals) {
            totals = false;
            continue;
        }
        totals = line.rfind("Total allocations in session", 0) == 0;
        // The bookkeeping's size is the slot table's, which each process
        // grows by its own history.
        if (totals || line.rfind("Extra memory for debug info", 0) == 0 ||
            line.rfind("Average per pointer", 0) == 0)
            continue;
        kept += line + "\n";
    }
    return kept;
}

TEST_F(IsolatedSweep, ABodyThatNeverCrashesIsToldAsInThisProcess) {
    struct Case {
        const char *name;
        void (*body)(void *);
    } cases[] = {{"leaky third", faults_host_leaky_third},
                 {"tidy", faults_host_tidy},
                 {"resize idiom", faults_host_resize_idiom},
                 {"leaky when whole", faults_host_leaky_when_whole},
                 {"endless", faults_host_endless}};
    for (const Case &c : cases) {
        faults_host_run here{}, there{};
        g_texts.clear();
        const int in_process = zembrix_fail_sweep(c.body, &here, 10);
        const std::string told_here = g_texts;
        g_texts.clear();
        EXPECT_EQ(zembrix_fail_sweep_isolated(c.body, &there, 10), in_process) << c.name;
        EXPECT_EQ(zembrix_fail_sweep_crashes(), 0) << c.name;
        EXPECT_EQ(WithoutTotals(g_texts), WithoutTotals(told_here)) << c.name;
        EXPECT_EQ(there.runs, 0) << c.name;  // every run was a child's
    }
}

// An unusable setting is told and the sweep runs as without it.
TEST_F(IsolatedSweep, AnUnusableSettingIsToldAndIgnored) {
    const Setting from("ZEMBRIX_SWEEP_FROM", "two");
    faults_host_run run{};
    EXPECT_EQ(zembrix_fail_sweep_isolated(faults_host_tidy, &run, 100), 0) << g_texts;
    EXPECT_FALSE(Has("crashed")) << g_texts;
    EXPECT_TRUE(
        Has("Zembrix: fault sweep: ZEMBRIX_SWEEP_FROM=\"two\" is no whole number of at least 1; ignored\n"))
        << g_texts;
}

void SweepCrashingCallable() {
    ZEMBRIX_EXPECT_FAIL_SWEEP_ISOLATED(
        [] {
            void *a = XZ_MALLOC(8);
            if (!a) throw std::runtime_error("not a shortage of ours");  // ends the child: terminate
            XZ_FREE(a);
        },
        100);
}

TEST_F(IsolatedSweep, TheCxxFormsTellACrashedRun) {
    int runs = 0;
    const int found = zembrix::FailSweepIsolated(
        [&runs] {
            ++runs;  // the children's: this process's copy stays as it was
            int *a = static_cast<int *>(XZ_CALLOC(1, sizeof(int)));
            if (!a) return;
            void *b = XZ_MALLOC(8);
            if (!b) *static_cast<volatile int *>(nullptr) = *a;
            XZ_FREE(b);
            XZ_FREE(a);
        },
        100);
    EXPECT_EQ(found, 1) << g_texts;  // run 2 dereferences the null `b`
    EXPECT_EQ(zembrix_fail_sweep_crashes(), 1);
    EXPECT_TRUE(Has("Zembrix: fault sweep, run 2 crashed (" + std::string(kSegv) + ") after allocation 2 failed"))
        << g_texts;
    EXPECT_EQ(runs, 0);
    EXPECT_NONFATAL_FAILURE(
        SweepCrashingCallable(),
        "Zembrix: 1 run of the fault sweep leaked or crashed (1 crashed):\nZembrix: fault sweep, run "
        "1 crashed (SIGABRT) after allocation 1 failed");
}

}  // namespace
}  // namespace zt
#endif
