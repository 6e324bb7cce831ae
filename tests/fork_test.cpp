// A host that forks while other threads are inside the library: the child
// must find the registry lock free and the parent's blocks registered, and
// allocate, release and check as any process would. A child that hangs is
// reported by the parent, which waits a generous while and then kills it.
#include "support.h"

#if !defined(_WIN32)

#include <malloc.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "slowness.h"

namespace zt {
namespace {

using Fork = ZembrixTest;

// Far beyond what a child's few hundred calls take even under a sanitizer:
// a child still running then is stuck, and a stuck child must fail the test
// rather than the run.
constexpr auto kChildBound = std::chrono::seconds(60);

// What the child found, as its exit status.
enum ChildStatus : int {
    kChildOk = 0,
    kInheritedNotRegistered = 10,  // releasing a parent's block was called wild
    kSecondReleaseAccepted,        // the same block released twice without a warning
    kOwnBlockRefused,              // a block of its own could not be allocated or released
    kCheckMissedBlocks,            // the check found fewer blocks than the parent left
    kCheckLeftBlocks,              // a second check found any
    kResizeUnfinished,             // the block a resize replaced was still registered
};

std::string Describe(int status) {
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    switch (WEXITSTATUS(status)) {
    case kChildOk: return "ok";
    case kInheritedNotRegistered: return "the parent's block was not registered in the child";
    case kSecondReleaseAccepted: return "a second release of a block went unreported";
    case kOwnBlockRefused: return "the child could not allocate or release a block of its own";
    case kCheckMissedBlocks: return "the child's check found fewer blocks than the parent left it";
    case kCheckLeftBlocks: return "a second check in the child found blocks";
    case kResizeUnfinished:
        return "the block the holder's resize replaced was still registered: the fork did not wait for it";
    default: return "exit status " + std::to_string(WEXITSTATUS(status));
    }
}

// The child leaves by the exit system call: ThreadSanitizer's exit would
// report the parent's threads, which the child never had, as leaked. So
// would memcheck's leak check, whose definite losses fail the child; its
// other errors still do.
[[noreturn]] void Leave(int status) {
#ifdef RUNNING_ON_VALGRIND
    VALGRIND_CLO_CHANGE("--leak-check=no");
#endif
    syscall(SYS_exit_group, status);
    _exit(status);
}

std::atomic<int> g_child_warnings{0};
void CountWarning(const char *) { g_child_warnings.fetch_add(1); }

// The child's whole life. `inherited` are live blocks of the parent's that
// no other thread touches; the registry also holds whatever the other
// threads had live at the fork. `replaced`, when given, is the host pointer
// a resize that held the lock at the fork moved away from: the fork waited
// for the resize, so it is no longer registered.
[[noreturn]] void ChildRun(void *const *inherited, int count, void *replaced) {
    SetZembrixWarnProc(CountWarning);  // the parent's capture may be mid-use in a thread the child lacks
    if (replaced) {
        Free(replaced);
        if (g_child_warnings.exchange(0) != 1) Leave(kResizeUnfinished);
    }
    Free(inherited[0]);
    if (g_child_warnings.load() != 0) Leave(kInheritedNotRegistered);
    Free(inherited[0]);
    if (g_child_warnings.load() != 1) Leave(kSecondReleaseAccepted);
    void *own[64];
    for (int i = 0; i < 64; ++i) {
        own[i] = Malloc(static_cast<size_t>(16 + i * 8));
        if (!own[i]) Leave(kOwnBlockRefused);
    }
    for (int i = 0; i < 64; i += 2) {
        own[i] = Realloc(own[i], 1000);
        if (!own[i]) Leave(kOwnBlockRefused);
    }
    for (int i = 0; i < 64; ++i) Free(own[i]);
    if (g_child_warnings.load() != 1) Leave(kOwnBlockRefused);
    // The remaining inherited blocks are leaks of the child's.
    if (ZembrixCheckAndFree() < count - 1) Leave(kCheckMissedBlocks);
    if (ZembrixCheckAndFree() != 0) Leave(kCheckLeftBlocks);
    // The check released the inherited table and index; the child's next
    // block builds its own.
    if (!Malloc(40)) Leave(kOwnBlockRefused);
    if (ZembrixCheckAndFree() != 1) Leave(kCheckMissedBlocks);
    Leave(kChildOk);
}

// Waits for `child` at most kChildBound; its status, or a description of
// the hang (after killing it).
::testing::AssertionResult ChildSucceeded(pid_t child) {
    const auto deadline = std::chrono::steady_clock::now() + kChildBound;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0) return ::testing::AssertionFailure() << "waitpid failed";
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return ::testing::AssertionFailure()
                   << "the child still ran after " << kChildBound.count()
                   << " s: it hung inside the library";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kChildOk) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << Describe(status);
}

pid_t ForkChild(void *const *inherited, int count, void *replaced = nullptr) {
    const pid_t child = fork();
    if (child == 0) ChildRun(inherited, count, replaced);
    return child;
}

// A realloc primitive that, once armed, says it is running and then takes
// its time: the library calls it with the registry lock held, so a fork
// made meanwhile is certain to meet a held lock. It always moves the block
// (into one allocated while the old is still held, so at another address).
std::atomic<bool> g_armed{false};
std::atomic<bool> g_inside{false};
void *SlowRealloc(void *block, size_t size) {
    if (block && g_armed.exchange(false)) {
        g_inside.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        void *moved = std::malloc(size);
        if (moved) {
            std::memcpy(moved, block, std::min(size, malloc_usable_size(block)));
            std::free(block);
        }
        return moved;
    }
    return std::realloc(block, size);
}

TEST_F(Fork, ChildOfAForkMadeWhileAnotherThreadHoldsTheLockWorks) {
    constexpr int kInherited = 8;
    void *inherited[kInherited];
    for (auto &block : inherited) block = Malloc(32);
    set_zbx_realloc(SlowRealloc);
    for (int round = 0; round < 5; ++round) {
        void *resized = Malloc(24);
        void *const before = resized;
        g_inside.store(false);
        g_armed.store(true);
        std::thread holder([&resized] { resized = Realloc(resized, 4000); });
        while (!g_inside.load()) std::this_thread::yield();
        const pid_t child = ForkChild(inherited, kInherited, before);
        const ::testing::AssertionResult outcome =
            child > 0 ? ChildSucceeded(child) : ::testing::AssertionFailure() << "fork failed";
        holder.join();
        ASSERT_TRUE(outcome) << "round " << round;
        ASSERT_NE(resized, nullptr);
        Free(resized);
    }
    for (void *block : inherited) Free(block);
    EXPECT_TRUE(Texts("warn").empty());
}

// The AddressSanitizer runtimes here (GCC 12's and clang 14's) take no lock
// of their own allocator around a fork: a child forked while a churning
// thread is inside the runtime's malloc hangs there, outside the library.
#if defined(__SANITIZE_ADDRESS__)
#define ZEMBRIX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEMBRIX_TEST_ASAN 1
#endif
#endif

TEST_F(Fork, ChildrenForkedWhileThreadsChurnWork) {
#ifdef ZEMBRIX_TEST_ASAN
    GTEST_SKIP() << "AddressSanitizer's allocator is not held across a fork: a child can hang inside it";
#endif
    constexpr int kThreads = 4;
    constexpr int kInherited = 16;
    const long forks = slowness::Scaled(40, 12, 4);
    void *inherited[kInherited];
    for (auto &block : inherited) block = Malloc(48);

    std::atomic<bool> stop{false};
    std::atomic<long> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &stop, &wrong] {
            uint32_t state = 0x2545F491u * static_cast<uint32_t>(t + 1);
            std::vector<void *> live;
            while (!stop.load(std::memory_order_relaxed)) {
                state = state * 1664525u + 1013904223u;
                const uint32_t pick = state >> 8;
                if (live.size() < 256 && (live.empty() || pick % 3 != 0)) {
                    void *block = Malloc(16 + pick % 200);
                    if (!block) ++wrong;
                    live.push_back(block);
                } else if (pick % 7 == 0) {
                    void *&block = live[pick % live.size()];
                    void *grown = Realloc(block, 16 + pick % 500);
                    if (grown) block = grown; else ++wrong;
                } else {
                    const size_t at = pick % live.size();
                    Free(live[at]);
                    live[at] = live.back();
                    live.pop_back();
                }
            }
            for (void *block : live) Free(block);
        });
    }
    for (long i = 0; i < forks; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const pid_t child = ForkChild(inherited, kInherited);
        if (child <= 0) {
            ADD_FAILURE() << "fork failed";
            break;
        }
        const ::testing::AssertionResult outcome = ChildSucceeded(child);
        if (!outcome) {
            ADD_FAILURE() << "fork " << i + 1 << " of " << forks << ": " << outcome.message();
            break;  // the threads still have to be stopped
        }
    }
    stop.store(true);
    for (auto &thread : threads) thread.join();
    for (void *block : inherited) Free(block);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(Texts("warn").empty());
}

}  // namespace
}  // namespace zt

#endif
