// Thread stress: eight threads on a shared library, each a long seeded mix of
// allocations, resizes, releases, second releases and releases of pointers
// the library never handed out, while one of them now and then runs the leak
// check under the others' feet. Blocks a check releases are later released
// again by their owners, who then get the wild-pointer warning; every thread
// counts what happened to it, and afterwards the counts must reconcile:
// every entry made left the registry exactly once (by a release, a resize or
// a check), every warning has its cause, and the primitives saw every block
// they handed out come back exactly once.
#include "support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "slowness.h"

namespace zt {
namespace {

constexpr int kThreads = 8;

// ------------------------------------------------------------ primitives
// Released blocks are kept, never reused: a second release of an address
// must stay a second release, not become the release of a newer block that
// the heap put at the same place. realloc always moves for the same reason.
class Ledger {
public:
    void *Obtain(size_t size, bool zero) {
        void *p = zero ? std::calloc(1, size) : std::malloc(size);
        if (!p) return nullptr;
        std::lock_guard<std::mutex> hold(mutex_);
        out_[p] = size;
        ++obtained_;
        return p;
    }
    void *Move(void *block, size_t size) {
        if (!block) return Obtain(size, false);
        void *p = std::malloc(size);
        if (!p) return nullptr;
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = out_.find(block);
        if (it == out_.end()) {
            ++bad_releases_;  // a resize of something never handed out
            std::free(p);
            return nullptr;
        }
        std::memcpy(p, block, std::min(size, it->second));
        out_.erase(it);
        kept_.push_back(block);
        out_[p] = size;
        ++obtained_;
        return p;
    }
    void Release(void *block) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (out_.erase(block)) {
            kept_.push_back(block);
        } else {
            ++bad_releases_;  // released twice, or never handed out
        }
    }
    // Gives the kept blocks back to the C library.
    void Drain() {
        std::lock_guard<std::mutex> hold(mutex_);
        for (void *p : kept_) std::free(p);
        kept_.clear();
    }
    long Outstanding() {
        std::lock_guard<std::mutex> hold(mutex_);
        return static_cast<long>(out_.size());
    }
    long BadReleases() {
        std::lock_guard<std::mutex> hold(mutex_);
        return bad_releases_;
    }
    long Obtained() {
        std::lock_guard<std::mutex> hold(mutex_);
        return obtained_;
    }

private:
    std::mutex mutex_;
    std::unordered_map<void *, size_t> out_;
    std::vector<void *> kept_;
    long obtained_ = 0;
    long bad_releases_ = 0;
};

Ledger *g_ledger = nullptr;

void *LedgerMalloc(size_t size) { return g_ledger->Obtain(size, false); }
void *LedgerCalloc(size_t count, size_t size) {
    return size != 0 && count > SIZE_MAX / size ? nullptr : g_ledger->Obtain(count * size, true);
}
void *LedgerRealloc(void *block, size_t size) { return g_ledger->Move(block, size); }
void LedgerFree(void *block) { g_ledger->Release(block); }

// ------------------------------------------------------------- callbacks
// Warnings arrive on the thread whose call caused them (the release check
// warns outside the lock), so each thread counts its own. The report of a
// check arrives on the checking thread, under the lock.
struct Heard {
    long wild = 0;
    long null_block = 0;
    long summaries = 0;
    long details = 0;   // report detail lines
    long folded = 0;    // blocks folded into "Another %d" notes
    long other = 0;
    long anticipated = 0;
};
thread_local Heard t_heard;

bool StartsWith(const char *text, const char *prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

void HearWarn(const char *text) {
    if (StartsWith(text, "Wild pointer!\n")) {
        ++t_heard.wild;
    } else if (StartsWith(text, "Attempt to free Null pointer")) {
        ++t_heard.null_block;
    } else if (StartsWith(text, "Memory leak detected!:\n")) {
        ++t_heard.summaries;
    } else {
        ++t_heard.other;
    }
}
void HearLog(const char *text) {
    int n = 0;
    if (StartsWith(text, "File: ")) {
        ++t_heard.details;
    } else if (std::sscanf(text, "Another %d pointers", &n) == 1) {
        t_heard.folded += n;
    } else if (!StartsWith(text, "Memory Leak!\n")) {
        ++t_heard.other;
    }
}
void HearAnticipate(const char *, int32_t) { ++t_heard.anticipated; }

// ----------------------------------------------------------------- work
alignas(16) unsigned char g_static_area[64];
const char kStressFile[] = "stress.c";

struct Owned {
    unsigned char *p;
    size_t size;
    unsigned char tag;
};

struct Tally {
    long entries = 0;          // successful malloc, calloc, strdup, realloc: new registrations
    long resizes = 0;          // of those, realloc of a held block: its old entry left
    long released = 0;         // xz_free accepted
    long found_gone = 0;       // release or resize of a held block refused: a check had taken it
    long second_releases = 0;  // xz_free of a pointer this thread had released
    long foreign = 0;          // xz_free or xz_realloc of a pointer never handed out
    long null_blocks = 0;      // xz_free of H
    long checks = 0;
    long check_released = 0;   // blocks the checks gave back
    long frees_called = 0;     // xz_free with a pointer other than null and H
    long faults = 0;
    std::string first_fault;
    Heard heard;
    std::vector<Owned> left;   // still held at the end

    void Fault(const std::string &what) {
        if (faults++ == 0) first_fault = what;
    }
};

bool Intact(const Owned &o, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) {
        if (o.p[i] != o.tag) return false;
    }
    return true;
}

class Worker {
public:
    Worker(int id, long steps) : id_(id), steps_(steps), random_(0x5EED0000u + static_cast<uint32_t>(id)) {}

    void Run() {
        t_heard = Heard{};
        for (long step = 0; step < steps_; ++step) Step(step);
        tally_.heard = t_heard;
        tally_.left = std::move(live_);
    }

    const Tally &tally() const { return tally_; }

private:
    int id_;
    long steps_;
    std::mt19937 random_;
    std::vector<Owned> live_;
    std::vector<unsigned char *> released_;
    Tally tally_;

    uint32_t Next(uint32_t bound) { return static_cast<uint32_t>(random_() % bound); }

    // Runs `call` and says how many wild-pointer warnings it caused.
    template <typename Call>
    long Warnings(Call call) {
        const long before = t_heard.wild;
        call();
        return t_heard.wild - before;
    }

    void Step(long step) {
        const uint32_t roll = Next(100);
        if (id_ == 0 && roll < 2) return Check();
        if (live_.empty() || roll < 35) return Allocate(step);
        if (roll < 50) return Resize(step);
        if (roll < 75) return Release();
        if (roll < 87) return ReleaseAgain();
        return Foreign();
    }

    void Allocate(long step) {
        const size_t size = Next(160);
        const auto tag = static_cast<unsigned char>(step * 8 + id_ + 1);
        const auto line = static_cast<int32_t>(step);
        unsigned char *p = nullptr;
        switch (Next(4)) {
            case 0: p = static_cast<unsigned char *>(Malloc(size, kStressFile, line)); break;
            case 1:
                p = static_cast<unsigned char *>(Calloc(size, 1, kStressFile, line));
                for (size_t i = 0; p && i < size; ++i) {
                    if (p[i] != 0) {
                        tally_.Fault("calloc gave a dirty block");
                        break;
                    }
                }
                break;
            case 2: {
                const std::string text(size, 'x');
                p = reinterpret_cast<unsigned char *>(Strdup(text.c_str(), kStressFile, line));
                if (p && std::memcmp(p, text.c_str(), size + 1) != 0) tally_.Fault("strdup copied wrong");
                break;
            }
            default: p = static_cast<unsigned char *>(Realloc(nullptr, size, kStressFile, line)); break;
        }
        if (!p) return tally_.Fault("an allocation gave null");
        ++tally_.entries;
        std::memset(p, tag, size);  // strdup keeps its terminator after these
        live_.push_back({p, size, tag});
    }

    size_t Pick() { return Next(static_cast<uint32_t>(live_.size())); }

    void Drop(size_t i) {
        released_.push_back(live_[i].p);
        live_[i] = live_.back();
        live_.pop_back();
    }

    void Resize(long step) {
        const size_t i = Pick();
        Owned &o = live_[i];
        if (!Intact(o, o.size)) tally_.Fault("a held block changed");
        const size_t size = Next(300);
        void *q = nullptr;
        const long warned = Warnings([&] { q = Realloc(o.p, size, kStressFile, static_cast<int32_t>(step)); });
        if (q) {
            if (warned != 0) tally_.Fault("a resize warned and succeeded");
            ++tally_.entries;
            ++tally_.resizes;
            const Owned moved{static_cast<unsigned char *>(q), size, o.tag};
            if (!Intact(moved, std::min(size, o.size))) tally_.Fault("a resize lost the contents");
            released_.push_back(o.p);  // moved: the ledger never resizes in place
            o = moved;
            std::memset(o.p, o.tag, o.size);
        } else if (warned == 1) {
            ++tally_.found_gone;
            Drop(i);
        } else {
            tally_.Fault("a resize gave null without a warning");
        }
    }

    void Release() {
        const size_t i = Pick();
        if (!Intact(live_[i], live_[i].size)) tally_.Fault("a held block changed");
        ++tally_.frees_called;
        const long warned = Warnings([&] { Free(live_[i].p, kStressFile, 1); });
        if (warned == 0) {
            ++tally_.released;
        } else if (warned == 1) {
            ++tally_.found_gone;
        } else {
            tally_.Fault("one release, several warnings");
        }
        Drop(i);
    }

    void ReleaseAgain() {
        if (released_.empty()) return;
        unsigned char *p = released_[Next(static_cast<uint32_t>(released_.size()))];
        ++tally_.frees_called;
        if (Warnings([&] { Free(p, kStressFile, 2); }) != 1) tally_.Fault("a second release was not refused once");
        ++tally_.second_releases;
    }

    void Foreign() {
        alignas(16) unsigned char stack_area[64];
        unsigned char *candidates[] = {
            stack_area + 32,
            g_static_area + 32,
            g_static_area + 33,  // misaligned
            live_.empty() ? g_static_area + 48 : live_[Pick()].p + 1,  // inside a block
            reinterpret_cast<unsigned char *>(H),
        };
        const uint32_t which = Next(5);
        unsigned char *p = candidates[which];
        if (which == 4) {
            const long before = t_heard.null_block;
            Free(p, kStressFile, 3);
            if (t_heard.null_block - before != 1) tally_.Fault("H was not refused once");
            ++tally_.null_blocks;
            return;
        }
        long warned;
        if (Next(4) == 0) {
            void *q = nullptr;
            warned = Warnings([&] { q = Realloc(p, 8, kStressFile, 4); });
            if (q) tally_.Fault("a resize of a foreign pointer succeeded");
        } else {
            ++tally_.frees_called;
            warned = Warnings([&] { Free(p, kStressFile, 5); });
        }
        if (warned != 1) tally_.Fault("a foreign pointer was not refused once");
        ++tally_.foreign;
    }

    void Check() {
        const Heard before = t_heard;
        const int n = ZembrixCheckAndFree();
        ++tally_.checks;
        tally_.check_released += n;
        if constexpr (kLocated) {
            // Each leaked block is a detail line or folded into a note.
            const long accounted = (t_heard.details - before.details) + (t_heard.folded - before.folded);
            if (accounted != n) tally_.Fault("a report accounts for a different number of blocks");
            if (t_heard.summaries - before.summaries != (n > 0 ? 1 : 0)) tally_.Fault("summary count");
        }
    }
};

using Stress = ZembrixTest;

TEST_F(Stress, EightThreadsAndConcurrentChecksAccountForEveryBlock) {
    const long steps = slowness::Scaled(100000, 30000, 4000);
    const Totals start = LifetimeTotals();

    Ledger ledger;
    g_ledger = &ledger;
    set_zbx_malloc(LedgerMalloc);
    set_zbx_calloc(LedgerCalloc);
    set_zbx_realloc(LedgerRealloc);
    set_zbx_free(LedgerFree);
    SetZembrixWarnProc(HearWarn);
    SetZembrixLogProc(HearLog);
    SetZembrixAnticipateFreeProc(HearAnticipate);

    std::vector<Worker> workers;
    for (int t = 0; t < kThreads; ++t) workers.emplace_back(t, steps);
    {
        std::vector<std::thread> threads;
        for (Worker &w : workers) threads.emplace_back([&w] { w.Run(); });
        for (std::thread &th : threads) th.join();
    }

    // The owners give back what they still hold; some of it a check took.
    t_heard = Heard{};
    Tally end;
    for (const Worker &w : workers) {
        for (const Owned &o : w.tally().left) {
            if (!Intact(o, o.size)) end.Fault("a held block changed");
            const long before = t_heard.wild;
            Free(o.p, kStressFile, 6);
            ++end.frees_called;
            if (t_heard.wild == before) {
                ++end.released;
            } else {
                ++end.found_gone;
            }
        }
    }
    end.heard = t_heard;
    EXPECT_EQ(ZembrixCheckAndFree(), 0) << "blocks no one held were still registered";

    Tally sum = end;
    for (const Worker &w : workers) {
        const Tally &t = w.tally();
        SCOPED_TRACE("thread " + std::to_string(&w - workers.data()));
        EXPECT_EQ(t.faults, 0) << t.first_fault;
        // Every warning this thread heard has a cause this thread counted.
        EXPECT_EQ(t.heard.wild, t.found_gone + t.second_releases + t.foreign);
        EXPECT_EQ(t.heard.null_block, t.null_blocks);
        EXPECT_EQ(t.heard.other, 0);
        if constexpr (kLocated) {
            EXPECT_EQ(t.heard.anticipated, t.frees_called);
        } else {
            EXPECT_EQ(t.heard.anticipated, 0);
        }
        // The run did what it set out to.
        EXPECT_GT(t.second_releases, 0);
        EXPECT_GT(t.foreign, 0);
        EXPECT_GT(t.resizes, 0);
        sum.entries += t.entries;
        sum.resizes += t.resizes;
        sum.released += t.released;
        sum.found_gone += t.found_gone;
        sum.second_releases += t.second_releases;
        sum.foreign += t.foreign;
        sum.checks += t.checks;
        sum.check_released += t.check_released;
    }
    EXPECT_EQ(end.faults, 0) << end.first_fault;
    EXPECT_EQ(end.heard.wild, end.found_gone);

    // Every entry left exactly once: released, replaced by its resize, or
    // taken by a check - and each block a check took was found gone by its
    // owner exactly once.
    EXPECT_EQ(sum.entries, sum.released + sum.resizes + sum.check_released);
    EXPECT_EQ(sum.found_gone, sum.check_released);
    EXPECT_GT(sum.checks, 0);
    EXPECT_GT(sum.check_released, 0) << "no check ever found a block: the interleaving was not exercised";

    // The primitives saw every block they handed out (host blocks, tables,
    // indexes) come back, and none come back twice.
    EXPECT_EQ(ledger.Outstanding(), 0);
    EXPECT_EQ(ledger.BadReleases(), 0);

    RestoreDefaults();
    ledger.Drain();
    g_ledger = nullptr;
    SetZembrixWarnProc(CaptureWarn);
    const Totals finish = LifetimeTotals();
    if (start.known) {
        ASSERT_TRUE(finish.known);
        EXPECT_EQ(finish.allocations - start.allocations, sum.entries + 1);  // + LifetimeTotals' own
    }
    std::printf("%d threads x %ld steps: %ld entries, %ld resizes, %ld releases, %ld second releases, "
                "%ld foreign pointers, %ld checks took %ld blocks, %ld primitive blocks\n",
                kThreads, steps, sum.entries, sum.resizes, sum.released, sum.second_releases, sum.foreign,
                sum.checks, sum.check_released, ledger.Obtained());
}

}  // namespace
}  // namespace zt
