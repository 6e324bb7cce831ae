// zembrix/faults.h's isolated sweep in hosts that set their process up in
// ways of their own (signal dispositions, descriptors, settings at their
// limits): each run's finding is still the one its child made.
#include "support.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zembrix/faults.h>

#include "faults_host.h"

#ifndef _WIN32
#  include <signal.h>
#  include <stdlib.h>
#  include <sys/wait.h>
#  include <unistd.h>

namespace zt {
namespace {

std::string g_told;
void Tell(const char *text) { g_told += text; }

class IsolatedSweepHost : public ZembrixTest {
protected:
    void SetUp() override {
        ZembrixTest::SetUp();
        g_told.clear();
        zembrix_fail_report_to(Tell, Tell);
    }
    void TearDown() override {
        zembrix_fail_off();
        zembrix_fail_report_to(nullptr, nullptr);
        ZembrixTest::TearDown();
    }
    // The sweep of a body that leaks only when its third allocation fails:
    // one finding, no crash, whatever the host did to its process.
    void ExpectOneLeakNoCrash(const std::string &what) {
        faults_host_run run{};
        EXPECT_EQ(zembrix_fail_sweep_isolated(faults_host_leaky_third, &run, 100), 1) << what << "\n" << g_told;
        EXPECT_EQ(zembrix_fail_sweep_crashes(), 0) << what << "\n" << g_told;
        EXPECT_NE(g_told.find("fault sweep, run 3 ("), std::string::npos) << what << "\n" << g_told;
        EXPECT_EQ(g_told.find("crashed"), std::string::npos) << what << "\n" << g_told;
    }
};

// How often `what` occurs in `text`.
int Count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Dies before its first allocation: every run would; the first says it.
void DoomedFromTheStart(void *) { abort(); }

// As every signal handler must, it leaves errno as it found it: the sweep
// reads errno after the call this signal interrupts.
void Reap(int) {
    const int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

// A host that ignores SIGCHLD, or reaps its children itself, leaves the
// sweep no exit status to wait for.
TEST_F(IsolatedSweepHost, ChildrenReapedByTheHostAreJudgedByTheirResults) {
    struct Case {
        const char *name;
        void (*handler)(int);
    } cases[] = {{"SIGCHLD ignored", SIG_IGN}, {"SIGCHLD reaped by a handler", Reap}};
    for (const Case &c : cases) {
        g_told.clear();
        struct sigaction was, now = {};
        now.sa_handler = c.handler;
        sigemptyset(&now.sa_mask);
        ASSERT_EQ(sigaction(SIGCHLD, &now, &was), 0);
        ExpectOneLeakNoCrash(c.name);
        // A stream without its result is a crash still, its end unknown;
        // a handler may lose the race to the sweep's own wait, which then
        // knows the signal.
        g_told.clear();
        EXPECT_EQ(zembrix_fail_sweep_isolated(DoomedFromTheStart, nullptr, 100), 1) << c.name << "\n" << g_told;
        const int unknown = Count(g_told, "run 1 crashed (its end unknown) with no allocation failed");
        const int known = Count(g_told, "run 1 crashed (SIGABRT) with no allocation failed");
        EXPECT_EQ(unknown + known, 1) << c.name << "\n" << g_told;
        if (c.handler == SIG_IGN) EXPECT_EQ(unknown, 1) << c.name << "\n" << g_told;
        ASSERT_EQ(sigaction(SIGCHLD, &was, nullptr), 0);
    }
}

// A guard too long to count in milliseconds is as good as none.
TEST_F(IsolatedSweepHost, AGuardOfAnyLengthLetsARunFinish) {
    for (const char *guard : {"9223372036854775807", "9223372036854776", "2147484"}) {
        g_told.clear();
        setenv("ZEMBRIX_SWEEP_GUARD", guard, 1);
        ExpectOneLeakNoCrash(std::string("guard ") + guard);
        unsetenv("ZEMBRIX_SWEEP_GUARD");
    }
}

// The countdown is the child's: another thread of this process, allocating
// while runs are forked, is never refused and never moves a run's failure.
TEST_F(IsolatedSweepHost, AnotherThreadsAllocationsAreNoRunsToFail) {
    std::atomic<bool> stop{false};
    std::atomic<long> refused{0};
    // The countdown's own question, as each of the thread's allocations
    // would ask it: blocks of its own would be blocks from before the sweep.
    std::thread other([&] {
        while (!stop)
            if (zembrix_fail_due("other.c", 1)) ++refused;
    });
    for (int sweep = 0; sweep < 30; ++sweep) {
        g_told.clear();
        ExpectOneLeakNoCrash("sweep " + std::to_string(sweep));
    }
    stop = true;
    other.join();
    EXPECT_EQ(refused.load(), 0);
}

// A body that writes to its standard output and error, then leaks when
// its third allocation fails.
void Chatty(void *run) {
    static const char said[] = "a body's own line\n";
    for (int fd : {1, 2})
        if (write(fd, said, sizeof said - 1) < 0) {
        }
    faults_host_leaky_third(run);
}

// A host started with standard descriptors closed: the pipe a run reports
// through must not be one the body takes for its output.
TEST_F(IsolatedSweepHost, ClosedStandardDescriptorsAreNotTheRunsPipe) {
    const int saved[3] = {dup(0), dup(1), dup(2)};
    for (int fd : saved) ASSERT_GE(fd, 0);
    struct Case {
        const char *name;
        std::vector<int> closed;
    } cases[] = {{"stdin and stdout closed", {0, 1}}, {"stdin and stderr closed", {0, 2}}, {"all three", {0, 1, 2}}};
    for (const Case &c : cases) {
        g_told.clear();
        faults_host_run run{};
        for (int fd : c.closed) close(fd);
        const int found = zembrix_fail_sweep_isolated(Chatty, &run, 100);
        const int crashes = zembrix_fail_sweep_crashes();
        for (int fd = 0; fd < 3; ++fd) dup2(saved[fd], fd);
        EXPECT_EQ(found, 1) << c.name << "\n" << g_told;
        EXPECT_EQ(crashes, 0) << c.name << "\n" << g_told;
    }
    for (int fd : saved) close(fd);
}

// Leaks when its third allocation fails, and says so on its standard
// output, unflushed: each run's words are its child's to write.
void Saying(void *run) {
    std::fputs("[run]", stdout);
    faults_host_leaky_third(run);
}

TEST_F(IsolatedSweepHost, BufferedOutputIsWrittenOnceByWhoeverBufferedIt) {
    std::fflush(stdout);
    const int saved = dup(1);
    std::FILE *captured = std::tmpfile();
    ASSERT_GE(saved, 0);
    ASSERT_NE(captured, nullptr);
    dup2(fileno(captured), 1);
    std::fputs("[before]", stdout);  // still in this process's buffer at the fork
    faults_host_run run{};
    const int found = zembrix_fail_sweep_isolated(Saying, &run, 100);
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    std::rewind(captured);
    for (int c; (c = std::fgetc(captured)) != EOF;) out += static_cast<char>(c);
    std::fclose(captured);
    EXPECT_EQ(found, 1) << g_told;
    EXPECT_EQ(Count(out, "[before]"), 1) << out;
    EXPECT_EQ(Count(out, "[run]"), 4) << out;  // three runs with a failure, one without
}

// The second allocation's failure: a wait for ever, deaf to SIGTERM.
void DeafHang(void *) {
    void *a = XZ_MALLOC(8);
    if (!a) return;
    void *b = XZ_MALLOC(8);
    if (!b) {
        signal(SIGTERM, SIG_IGN);
        for (;;) pause();
    }
    XZ_FREE(b);
    XZ_FREE(a);
}

TEST_F(IsolatedSweepHost, TheGuardEndsARunThatIgnoresSigterm) {
    setenv("ZEMBRIX_SWEEP_GUARD", "1", 1);
    const int found = zembrix_fail_sweep_isolated(DeafHang, nullptr, 100);
    unsetenv("ZEMBRIX_SWEEP_GUARD");
    EXPECT_EQ(found, 1) << g_told;
    EXPECT_EQ(Count(g_told, "run 2 crashed (hung past the guard of 1 s)"), 1) << g_told;
}

// The failure path of a program that gives up on a shortage: it ends the
// process itself, with a status of its choosing.
int g_status;
bool g_quick;
void GivingUp(void *) {
    void *a = XZ_MALLOC(8);
    if (!a) {
        if (g_quick) _exit(g_status);
        std::exit(g_status);
    }
    XZ_FREE(a);
}

TEST_F(IsolatedSweepHost, ABodyThatEndsItsProcessIsACrashWithItsStatus) {
    struct Case {
        int status;
        bool quick;
        const char *told;
    } cases[] = {{1, false, "run 1 crashed (exit 1)"},
                 {3, true, "run 1 crashed (exit 3)"},
                 {0, false, "run 1 crashed (ended without its result)"}};
    for (const Case &c : cases) {
        g_told.clear();
        g_status = c.status;
        g_quick = c.quick;
        EXPECT_EQ(zembrix_fail_sweep_isolated(GivingUp, nullptr, 100), 1) << c.told << "\n" << g_told;
        EXPECT_EQ(Count(g_told, c.told), 1) << c.told << "\n" << g_told;
    }
}

TEST_F(IsolatedSweepHost, ABodyThatDiesBeforeAnyAllocationIsOneFinding) {
    EXPECT_EQ(zembrix_fail_sweep_isolated(DoomedFromTheStart, nullptr, 100), 1) << g_told;
    EXPECT_EQ(zembrix_fail_sweep_crashes(), 1);
    EXPECT_EQ(Count(g_told, "run 1 crashed (SIGABRT) with no allocation failed"), 1) << g_told;
    EXPECT_EQ(Count(g_told, "run 2 "), 0) << g_told;
}

// Threads of the body, each releasing over and over memory the library
// never gave: many refusals at once, more text than one read holds.
constexpr int kThreads = 4, kWild = 150;
void RefusingThreads(void *run) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([] {
            alignas(16) char never_given[128] = {};
            for (int i = 0; i < kWild; ++i) XZ_FREE(never_given + 64);
        });
    for (std::thread &t : threads) t.join();
    faults_host_leaky_third(run);
}

// Called on the refusing threads in this process's sweep.
std::mutex g_heard;
std::string g_warned, g_logged;
void Warned(const char *text) {
    const std::lock_guard<std::mutex> hold(g_heard);
    g_warned += text;
}
void Logged(const char *text) {
    const std::lock_guard<std::mutex> hold(g_heard);
    g_logged += text;
}

TEST_F(IsolatedSweepHost, RefusalsFromTheBodysThreadsArriveWholeAsWarnings) {
    const std::string refusal = "Wild pointer!\n";
    zembrix_fail_report_to(Warned, Logged);
    faults_host_run here{}, there{};
    g_warned.clear();
    const int in_process = zembrix_fail_sweep(RefusingThreads, &here, 100);
    const int refused_here = Count(g_warned, refusal);
    g_warned.clear();
    g_logged.clear();
    EXPECT_EQ(zembrix_fail_sweep_isolated(RefusingThreads, &there, 100), in_process) << g_warned;
    EXPECT_EQ(zembrix_fail_sweep_crashes(), 0) << g_warned;
    EXPECT_GT(refused_here, 0);
    EXPECT_EQ(Count(g_warned, refusal), refused_here);
    EXPECT_EQ(Count(g_logged, refusal), 0) << g_logged;
}

// A frame of the stream's kind, whole, with its sum.
std::string Frame(char type, const std::string &payload) {
    std::string frame = std::string("Z") + type;
    for (int shift = 0; shift < 32; shift += 8) frame += static_cast<char>(payload.size() >> shift);
    frame += payload;
    uint32_t sum = 2166136261u;
    for (size_t i = 1; i < frame.size(); ++i) {
        sum ^= static_cast<unsigned char>(frame[i]);
        sum *= 16777619u;
    }
    for (int shift = 0; shift < 32; shift += 8) frame += static_cast<char>(sum >> shift);
    return frame;
}

// Says "nothing leaked" in a whole result of its own before its run's
// check, then leaks when its third allocation fails.
void Forging(void *run) {
    const std::string forged = Frame('R', "0 0");
    if (write(zembrix_fail_sweep_pipe_(), forged.data(), forged.size()) != static_cast<long>(forged.size())) abort();
    faults_host_leaky_third(run);
}

TEST_F(IsolatedSweepHost, AResultBeforeTheRunsOwnCheckIsTornNeverBelieved) {
    faults_host_run run{};
    zembrix_fail_sweep_isolated(Forging, &run, 1);
    EXPECT_EQ(zembrix_fail_sweep_crashes(), 1) << g_told;
    EXPECT_EQ(Count(g_told, "run 1 crashed (its result torn)"), 1) << g_told;
}

}  // namespace
}  // namespace zt
#endif
