// Several threads allocating, resizing and releasing at once: afterwards
// every block, warning and registration is accounted for.
#include "support.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zt {
namespace {

using Threads = ZembrixTest;

// Released blocks are held back until the end: an address the heap handed out
// again could turn a thread's second release of a block into a valid release
// of another thread's new block, and the warnings would no longer add up.
std::mutex g_quarantine_mutex;
std::vector<void *> g_quarantine;

// Installed as the library's free procedure during the run. Workers release blocks at the same
// time, so the list is changed only under the mutex.
void QuarantineFree(void *block) {
    std::lock_guard<std::mutex> hold(g_quarantine_mutex);
    g_quarantine.push_back(block);
}

void ReleaseQuarantine() {
    std::lock_guard<std::mutex> hold(g_quarantine_mutex);
    for (void *block : g_quarantine) std::free(block);
    g_quarantine.clear();
}

constexpr int kThreads = 4;
constexpr int kSteps = 4000;
const char kWorkerFile[] = "worker.c";
// Line numbers tell the warnings apart: a second release, or a foreign pointer.
int32_t DoubleFreeLine(int t) { return 1000 + t; }
// With four threads the two ranges are 1000 to 1003 and 2000 to 2003. Some steps pass the same
// numbers on valid calls, which does not matter because only warning texts are matched against
// them.
int32_t ForeignLine(int t) { return 2000 + t; }

struct Owned {
    unsigned char *p;
    size_t size;
    unsigned char tag;  // every byte of the block holds it
    int32_t line;       // of the call that last registered it
};

// One thread's record. Only that thread writes it while running and the test reads it after the
// join, so the fields need no lock. Trouble is counted here and turned into test failures on the
// main thread.
struct Worker {
    int t = 0;
    std::vector<Owned> kept;
    long registrations = 0;
    long double_frees = 0;
    long foreign_frees = 0;
    long faults = 0;  // null from a call that should work, or a block whose bytes changed
    std::string first_fault;

    void Fault(const std::string &what) {
        if (faults++ == 0) first_fault = what;
    }
    // `bytes` can be less than the block's size: after a resize only the part kept from before
    // still holds the old tag. Zero bytes count as intact.
    bool Intact(const Owned &o, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i) {
            if (o.p[i] != o.tag) return false;
        }
        return true;
    }

    void Run(std::atomic<int> &gate) {
        // Start together, so the threads overlap from the first step.
        gate.fetch_sub(1);
        while (gate.load() > 0) std::this_thread::yield();
        // A linear congruential generator that wraps at 32 bits; its weak low bits are shifted
        // out. The seed depends only on t, so a worker draws the same numbers in every run and
        // just the interleaving differs. `bound` must not be 0.
        uint32_t state = 0x9E3779B9u * static_cast<uint32_t>(t + 1);
        auto next = [&state](uint32_t bound) {
            state = state * 1664525u + 1013904223u;
            return (state >> 8) % bound;
        };
        unsigned char stack_area[64];
        std::vector<Owned> live;
        for (int step = 0; step < kSteps; ++step) {
            // Values 0 to 3 allocate, 4 and 5 resize, 6 and 7 release, 8 releases twice and 9
            // frees a foreign pointer. With nothing live, every value allocates, which also keeps
            // next(live.size()) from dividing by zero.
            const uint32_t action = next(10);
            // The remainder by 4 depends only on t, so two threads never share a tag and a write
            // by another worker shows. Step 5 in thread 2 gives 23; step 63 in thread 3 gives 256,
            // stored as 0. The factor 4 has to match kThreads.
            const auto tag = static_cast<unsigned char>(step * 4 + t + 1);
            const int32_t line = step;
            if (live.empty() || action < 4) {
                const size_t size = 1 + next(200);
                unsigned char *p = nullptr;
                switch (next(3)) {
                    case 0:
                        p = static_cast<unsigned char *>(Malloc(size, kWorkerFile, line));
                        break;
                    case 1:
                        p = static_cast<unsigned char *>(Calloc(size, 1, kWorkerFile, line));
                        for (size_t i = 0; p && i < size; ++i) {
                            if (p[i] != 0) {
                                Fault("calloc gave a dirty block");
                                break;
                            }
                        }
                        break;
                    default: {
                        // One character short of `size`, so with its terminator the copy fills the
                        // block exactly.
                        const std::string text(size - 1, 'a');
                        p = reinterpret_cast<unsigned char *>(Strdup(text.c_str(), kWorkerFile, line));
                        if (p && text != reinterpret_cast<char *>(p)) Fault("strdup copied wrong");
                        break;
                    }
                }
                if (!p) {
                    Fault("allocation gave null");
                    continue;
                }
                ++registrations;
                std::memset(p, tag, size);
                live.push_back({p, size, tag, line});
            } else if (action < 6) {
                Owned &o = live[next(static_cast<uint32_t>(live.size()))];
                // From 0 to 299. A resize to 0 bytes is expected to give a live block too, so null
                // counts as a fault.
                const size_t size = next(300);
                auto *q = static_cast<unsigned char *>(Realloc(o.p, size, kWorkerFile, line));
                if (!q) {
                    Fault("resize gave null");
                    continue;
                }
                ++registrations;
                // Carries the old tag, because the bytes kept from before still hold it. Going
                // from 120 to 80 bytes or from 80 to 120 checks the first 80; then the whole block
                // is refilled with the new tag.
                const Owned moved{q, size, o.tag, line};
                if (!Intact(moved, std::min(size, o.size))) Fault("resize lost the contents");
                o = moved;
                o.tag = tag;
                std::memset(o.p, tag, size);
            } else if (action < 9) {
                const size_t i = next(static_cast<uint32_t>(live.size()));
                const Owned o = live[i];
                live[i] = live.back();
                live.pop_back();
                if (!Intact(o, o.size)) Fault("a block changed under its owner");
                Free(o.p, kWorkerFile, line);
                if (action == 8) {
                    Free(o.p, kWorkerFile, DoubleFreeLine(t));
                    ++double_frees;
                }
            } else {
                // Points into the middle of the array, leaving 32 bytes of it in front, where a
                // real block has its header.
                Free(stack_area + 32, kWorkerFile, ForeignLine(t));
                ++foreign_frees;
            }
        }
        for (const Owned &o : live) {
            if (!Intact(o, o.size)) Fault("a kept block changed");
        }
        // Not released by the worker: these are the leaks the final check has to find.
        kept = std::move(live);
    }
};

TEST_F(Threads, ConcurrentUseAccountsForEveryBlock) {
    // Taken before the workers start. The block it leaks is already in this figure, so the later
    // difference holds only their registrations.
    const Totals start = LifetimeTotals();
    set_zbx_free(QuarantineFree);

    std::vector<Worker> workers(kThreads);
    {
        // Has to equal the number of threads started: with fewer threads the count would not reach
        // 0 and they would spin forever.
        std::atomic<int> gate{kThreads};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            workers[static_cast<size_t>(t)].t = t;
            threads.emplace_back([&w = workers[static_cast<size_t>(t)], &gate] { w.Run(gate); });
        }
        for (std::thread &th : threads) th.join();
    }

    long kept = 0;
    long registrations = 0;
    std::set<int32_t> slots;
    for (const Worker &w : workers) {
        SCOPED_TRACE(w.t);
        EXPECT_EQ(w.faults, 0) << w.first_fault;
        EXPECT_GT(w.double_frees, 0);  // the run exercised what it set out to
        EXPECT_GT(w.foreign_frees, 0);
        kept += static_cast<long>(w.kept.size());
        registrations += w.registrations;
        for (const Owned &o : w.kept) {
            const zbx_block_header h = HeaderOf(o.p);
            EXPECT_TRUE(slots.insert(h.index).second) << "two blocks name slot " << h.index;
#ifdef ZEMBRIX_LOCATED
            EXPECT_EQ(h.file, kWorkerFile);
            EXPECT_EQ(h.line, o.line);
            EXPECT_EQ(h.size, o.size);
#endif
        }
    }
    // The leak summary is written only when something leaked, and the closing totals are read from
    // it.
    ASSERT_GT(kept, 0);

    // Exactly one warning per second release and per foreign pointer, each
    // naming its place.
    const std::vector<std::string> warnings = Texts("warn");
    long expected_warnings = 0;
    for (const Worker &w : workers) expected_warnings += w.double_frees + w.foreign_frees;
    EXPECT_EQ(static_cast<long>(warnings.size()), expected_warnings);
    const std::string wild =
        "Wild pointer!\nNot allocated, or freed already\nAttempt made to free it - ignored.\n";
    if constexpr (kLocated) {
        for (const Worker &w : workers) {
            const std::string twice =
                wild + "At: " + kWorkerFile + ": Line " + std::to_string(DoubleFreeLine(w.t)) + "\n";
            const std::string foreign =
                wild + "At: " + kWorkerFile + ": Line " + std::to_string(ForeignLine(w.t)) + "\n";
            EXPECT_EQ(std::count(warnings.begin(), warnings.end(), twice), w.double_frees);
            EXPECT_EQ(std::count(warnings.begin(), warnings.end(), foreign), w.foreign_frees);
        }
    } else {
        EXPECT_EQ(std::count(warnings.begin(), warnings.end(), wild), expected_warnings);
    }

    const CheckOutcome end = CheckAndReadTotals();
    EXPECT_EQ(end.leaked, kept);
    if (start.known) {
        ASSERT_TRUE(end.totals.known);
        EXPECT_EQ(end.totals.allocations - start.allocations, registrations);
    }
    set_zbx_free(nullptr);
    ReleaseQuarantine();
}

}  // namespace
}  // namespace zt
