// Fault injection: one scenario (thousands of blocks, table growth to 2,048
// and 3,072 slots, address-index growth, several compactions, resizes and
// releases) run again and again with one allocating primitive call or one
// request of the address index for memory refused, or every one of them from
// some point on. After each run the host's blocks must all
// be intact and releasable, the registry's slot order intact, the lock free,
// the leak check's count what the host expects, and every byte the library
// obtained through the primitives given back exactly once.
#include "support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "slowness.h"

extern "C" void zembrix_test_index_memory_hook(int (*hook)(size_t bytes));

namespace zt {
namespace {

// ----------------------------------------------------------- primitives
// malloc, calloc, realloc and the index's requests to the operating system
// (seen through the test build's hook) share one call counter, so a failure
// point names one call whichever it is. Every block they hand out is
// tracked until the free primitive (or a moving realloc) takes it back.
struct Faults {
    long calls = 0;           // allocating calls so far
    long first = 0, last = 0; // refuse calls first..last (first 0: none)
    long refused = 0;
    std::unordered_set<void *> out;  // obtained and not yet given back
    long bad_releases = 0;           // free of a block not out: double or foreign
    // Dry run only: what the calls were for.
    bool recording = false;
    bool allocating = false;   // the host is inside an allocating call
    long call_at_op_start = 0;
    bool own_call_made = false;  // the host's own primitive call of the operation
    std::vector<long> growth_calls;      // index or table growth
    std::vector<long> compaction_calls;  // host calls whose registration compacted
    std::set<size_t> growth_sizes;       // bytes asked of the realloc primitive by those
    long index_requests = 0;
};
Faults g;

bool Refuse(size_t size, bool index = false) {
    const long n = ++g.calls;
    // The first primitive call of an operation is the host's block; what
    // follows, and every index request, is growth.
    const bool growth = index || g.own_call_made;
    if (!index) g.own_call_made = true;
    if (g.recording && g.allocating && growth) {
        g.growth_calls.push_back(n);
        if (!index) g.growth_sizes.insert(size);
    }
    const bool refuse = g.first != 0 && n >= g.first && n <= g.last;
    if (refuse) ++g.refused;
    return refuse;
}
void Took(void *block) {
    if (block) g.out.insert(block);
}
void *FaultMalloc(size_t size) {
    if (Refuse(size)) return nullptr;
    void *p = std::malloc(size);
    Took(p);
    return p;
}
void *FaultCalloc(size_t count, size_t size) {
    if (Refuse(size)) return nullptr;
    void *p = std::calloc(count, size);
    Took(p);
    return p;
}
void *FaultRealloc(void *block, size_t size) {
    if (Refuse(size)) return nullptr;
    void *p = std::realloc(block, size);
    if (p && block) g.out.erase(block);
    Took(p);
    return p;
}
int FaultIndex(size_t bytes) {
    ++g.index_requests;
    if (Refuse(bytes, true)) return 1;
    NoteIndexGrant(bytes);
    return 0;
}
void FaultFree(void *block) {
    if (!g.out.erase(block)) ++g.bad_releases;
    std::free(block);
}
void *FaultMemcpy(void *dst, const void *src, size_t length) {
    // Within an allocating call, an index-sized header write is a compaction
    // moving a block (a registration writes the whole header).
    if (g.recording && g.allocating && length == sizeof(int32_t)) {
        if (g.compaction_calls.empty() || g.compaction_calls.back() != g.call_at_op_start + 1)
            g.compaction_calls.push_back(g.call_at_op_start + 1);
    }
    return std::memcpy(dst, src, length);
}

void InstallFaults() {
    set_zbx_malloc(FaultMalloc);
    set_zbx_calloc(FaultCalloc);
    set_zbx_realloc(FaultRealloc);
    set_zbx_free(FaultFree);
    set_zbx_memcpy(FaultMemcpy);
    zembrix_test_index_memory_hook(FaultIndex);
}

// ------------------------------------------------------------------ host
struct Held {
    unsigned char *p;
    size_t size;
    unsigned char tag;
    long order;  // when its entry was made; a resize keeps it
};

// Slot order follows entry order: new entries go to the top, a resize keeps
// its slot, a compaction keeps the order. So the header indices of the
// held blocks, taken in entry order, must rise strictly.
void ExpectSlotOrder(std::vector<Held> held) {
    std::sort(held.begin(), held.end(), [](const Held &a, const Held &b) { return a.order < b.order; });
    int32_t previous = -1;
    for (const Held &h : held) {
        const int32_t index = HeaderOf(h.p).index;
        ASSERT_GT(index, previous) << "slot order broken at entry " << h.order;
        previous = index;
    }
}

bool Intact(const Held &h) {
    for (size_t i = 0; i < h.size; ++i) {
        if (h.p[i] != h.tag) return false;
    }
    return true;
}

class Scenario {
public:
    // The number of allocating calls that gave null.
    long nulls = 0;
    std::vector<Held> held;

    void Run() {
        constexpr int kEntries = 2700;
        for (int i = 0; i < kEntries; ++i) {
            Allocate(i);
            if (i % 5 == 4 && !held.empty()) Release((static_cast<size_t>(i) * 7) % held.size());
        }
        for (size_t j = 0; j < held.size(); j += 3) Resize(j, held[j].size * 2 + j % 7);
        for (size_t j = held.size(); j-- > 0;) {
            if (j % 2) Release(j);
        }
        for (int i = 0; i < 200; ++i) Allocate(kEntries + i);
    }

private:
    long entries_ = 0;

    void Begin() {
        g.allocating = true;
        g.call_at_op_start = g.calls;
        g.own_call_made = false;
    }
    void End() { g.allocating = false; }

    void Allocate(int i) {
        const size_t size = 1 + static_cast<size_t>(i) % 48;
        const auto tag = static_cast<unsigned char>(i * 13 + 1);
        void *p = nullptr;
        Begin();
        switch (i % 4) {
            case 0: p = Malloc(size); break;
            case 1: p = Calloc(size, 1); break;
            case 2: {
                const std::string text(size - 1, 's');
                p = Strdup(text.c_str());
                break;
            }
            default: p = Realloc(nullptr, size); break;
        }
        End();
        if (!p) {
            ++nulls;
            return;
        }
        auto *bytes = static_cast<unsigned char *>(p);
        if (i % 4 == 1) {
            for (size_t k = 0; k < size; ++k) ASSERT_EQ(bytes[k], 0) << "calloc left a dirty byte";
        }
        std::memset(bytes, tag, size);
        held.push_back({bytes, size, tag, entries_++});
    }

    void Resize(size_t j, size_t size) {
        Held &h = held[j];
        Begin();
        void *p = Realloc(h.p, size);
        End();
        if (!p) {
            ++nulls;
            ASSERT_TRUE(Intact(h)) << "a refused resize changed the block";
            return;
        }
        Held moved{static_cast<unsigned char *>(p), std::min(size, h.size), h.tag, h.order};
        ASSERT_TRUE(Intact(moved)) << "a resize lost the contents";
        h.p = moved.p;
        h.size = size;
        std::memset(h.p, h.tag, size);
    }

    void Release(size_t j) {
        ASSERT_TRUE(Intact(held[j]));
        Free(held[j].p);
        held[j] = held.back();
        held.pop_back();
    }
};

// Brings the compaction threshold to a known place, whatever ran before in
// this process: with a hole in slot 0, allocate until the block in slot 1
// moves down; that registration compacted, so the next compaction comes
// exactly 1,024 registrations later. Then empties the registry.
void AlignCompaction() {
    RestoreDefaults();
    SetZembrixWarnProc(CaptureWarn);
    ZembrixCheckAndFree();
    void *hole = Malloc(1);
    void *watched = Malloc(1);
    ASSERT_EQ(HeaderOf(watched).index, 1);
    Free(hole);
    std::vector<void *> filler;
    while (HeaderOf(watched).index != 0) {
        ASSERT_LT(filler.size(), 2048u) << "no compaction came";
        filler.push_back(Malloc(1));
    }
    for (void *p : filler) Free(p);
    Free(watched);
    ASSERT_EQ(ZembrixCheckAndFree(), 0);
    ASSERT_EQ(IndexBytesHeld(), 0u) << "index pages outlived the check";
    ClearEvents();
}

struct Outcome {
    long calls = 0;
    long refused = 0;
    long nulls = 0;
};

// One run of the scenario with calls first..last refused (first 0: none),
// then the checks every run must pass.
Outcome RunOnce(long first, long last, bool recording) {
    Outcome out;
    AlignCompaction();
    if (::testing::Test::HasFatalFailure()) return out;
    g = Faults{};
    g.first = first;
    g.last = last;
    g.recording = recording;
    InstallFaults();

    Scenario s;
    s.Run();
    if (::testing::Test::HasFatalFailure()) return out;
    out.calls = g.calls;
    out.refused = g.refused;
    out.nulls = s.nulls;
    g.first = 0;  // from here on nothing is refused
    g.recording = false;

    // No warning: every release was of a block the host held.
    EXPECT_TRUE(Texts("warn").empty()) << Texts("warn").front();
    ExpectSlotOrder(s.held);
    for (const Held &h : s.held) EXPECT_TRUE(Intact(h));
    // The lock is free and the registry takes new entries.
    void *probe = Malloc(64);
    EXPECT_NE(probe, nullptr);
    Free(probe);
    // Every other block goes back by hand, the rest to the check.
    std::vector<Held> rest;
    for (size_t j = 0; j < s.held.size(); ++j) {
        if (j % 2) {
            Free(s.held[j].p);
        } else {
            rest.push_back(s.held[j]);
        }
    }
    EXPECT_TRUE(Texts("warn").empty());
    // The located report is the leak check tests' business.
    SetZembrixWarnProc([](const char *) {});
    EXPECT_EQ(ZembrixCheckAndFree(), static_cast<int>(rest.size()));
    SetZembrixWarnProc(CaptureWarn);
    // Everything the library obtained was given back, once.
    EXPECT_EQ(g.out.size(), 0u) << "blocks obtained through the primitives and never released";
    EXPECT_EQ(g.bad_releases, 0) << "releases of blocks not handed out, or released twice";
    RestoreDefaults();
    SetZembrixWarnProc(CaptureWarn);
    return out;
}

using FaultInjection = ZembrixTest;

TEST_F(FaultInjection, EveryRefusedCallIsOneNullAndLosesNothing) {
    // The dry run: how many calls, and which of them grow the table or the
    // index or start a compaction.
    const Outcome dry = RunOnce(0, 0, true);
    ASSERT_FALSE(HasFatalFailure());
    const Faults seen = g;
    ASSERT_EQ(dry.nulls, 0);
    // The scenario reaches what it is meant to: tables of 2,048 and 3,072
    // slots, the index's directory and leaves, and at least two compactions.
    // The realloc primitive is asked for the table alone.
    const std::set<size_t> tables = {1024 * sizeof(void *), 2048 * sizeof(void *), 3072 * sizeof(void *)};
    EXPECT_EQ(seen.growth_sizes, tables);
    EXPECT_GE(seen.index_requests, 2);  // a directory and a leaf at least
    EXPECT_GE(seen.growth_calls.size(), 5u);
    EXPECT_GE(seen.compaction_calls.size(), 2u);

    // Failure points: every call early on (the table and the index are
    // created there), every call near a growth or a compaction, and a stride through
    // the rest. Fewer under sanitizers and valgrind, where each run is slow.
    const long dense = slowness::Scaled(300, 60, 20);
    const long stride = slowness::Scaled(37, 150, 600);
    std::set<long> points;
    for (long n = 1; n <= std::min(dense, dry.calls); ++n) points.insert(n);
    for (long n = 1; n <= dry.calls; n += stride) points.insert(n);
    points.insert(dry.calls);
    for (const std::vector<long> *marks : {&seen.growth_calls, &seen.compaction_calls}) {
        for (long c : *marks) {
            for (long n = c - 3; n <= c + 3; ++n) {
                if (n >= 1 && n <= dry.calls) points.insert(n);
            }
        }
    }

    for (long n : points) {
        SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(dry.calls) + " refused");
        const Outcome run = RunOnce(n, n, false);
        ASSERT_FALSE(HasFatalFailure());
        // The index asks for a leaf wherever the heap first reaches a new
        // stretch of addresses, which can differ by a request from one run
        // to the next, so the last few points may lie past a run's end.
        ASSERT_EQ(run.refused, n <= run.calls ? 1 : 0);
        // A refused call surfaces as exactly one null, wherever it struck:
        // the host's own block, or the growth its registration needed.
        ASSERT_EQ(run.nulls, run.refused);
        ASSERT_FALSE(HasFailure());
    }
    std::printf("single refusals: %zu failure points swept over %ld allocating calls\n", points.size(),
                dry.calls);
}

TEST_F(FaultInjection, RefusingEverythingFromSomePointOnLosesNothing) {
    const Outcome dry = RunOnce(0, 0, false);
    ASSERT_FALSE(HasFatalFailure());
    const long stride = slowness::Scaled(97, 400, 1500);
    long points = 0;
    for (long n = 1; n <= dry.calls; n += stride, ++points) {
        SCOPED_TRACE("calls from " + std::to_string(n) + " refused");
        const Outcome run = RunOnce(n, dry.calls * 2, false);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_GT(run.refused, 0);
        ASSERT_EQ(run.nulls, run.refused);  // one call each: no retries, no second tries hidden
        ASSERT_FALSE(HasFailure());
    }
    std::printf("refusal from a point on: %ld failure points swept over %ld allocating calls\n", points,
                dry.calls);
}

}  // namespace
}  // namespace zt
