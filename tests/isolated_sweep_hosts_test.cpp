// zembrix/faults.h's isolated sweep in hosts that set their process up in
// ways of their own (signal dispositions, descriptors, settings at their
// limits): each run's finding is still the one its child made.
#include "support.h"

#include <atomic>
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

void Reap(int) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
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

}  // namespace
}  // namespace zt
#endif
