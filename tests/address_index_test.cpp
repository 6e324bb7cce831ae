// The address index at the edges of its layout: block addresses off the
// 16-byte granule (kept as exact entries), blocks spread over hundreds of
// stretches of address space (one leaf each, the directory growing under
// them), and neighbours of registered blocks that must still be refused.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "support.h"

namespace zt {
namespace {

using AddressIndex = ZembrixTest;

// Primitives whose blocks start `g_offset` bytes past what the C library
// gives (the offset of each block is remembered for its release): 8 or 24
// puts them off the 16-byte granule, while keeping the header's own
// alignment.
std::mutex g_shift_mutex;
struct Shifted {
    void *raw;    // the C library's pointer
    size_t size;  // bytes asked for
};
std::map<void *, Shifted> g_shifted;  // by block
size_t g_offset = 8;
void *Shift(void *raw, size_t size) {
    if (!raw) return nullptr;
    void *block = static_cast<unsigned char *>(raw) + g_offset;
    std::lock_guard<std::mutex> hold(g_shift_mutex);
    g_shifted[block] = {raw, size};
    return block;
}
Shifted Unshift(void *block) {
    std::lock_guard<std::mutex> hold(g_shift_mutex);
    auto it = g_shifted.find(block);
    if (it == g_shifted.end()) std::abort();  // the library released a block it never got
    const Shifted found = it->second;
    g_shifted.erase(it);
    return found;
}
void *ShiftedMalloc(size_t n) { return Shift(std::malloc(n + 32), n); }
void *ShiftedCalloc(size_t c, size_t n) { return Shift(std::calloc(1, c * n + 32), c * n); }
void *ShiftedRealloc(void *block, size_t n) {
    if (!block) return ShiftedMalloc(n);
    // Always a new block, so the address moves on and off the granule as
    // the offset alternates.
    void *fresh = ShiftedMalloc(n);
    if (!fresh) return nullptr;
    const Shifted old = Unshift(block);
    std::memcpy(fresh, block, std::min(n, old.size));
    std::free(old.raw);
    return fresh;
}
void ShiftedFree(void *block) { std::free(Unshift(block).raw); }

void InstallShifted() {
    set_zbx_malloc(ShiftedMalloc);
    set_zbx_calloc(ShiftedCalloc);
    set_zbx_realloc([](void *block, size_t n) -> void * {
        return block ? ShiftedRealloc(block, n) : std::realloc(nullptr, n);  // the table stays plain
    });
    set_zbx_free([](void *block) {
        bool shifted;
        {
            std::lock_guard<std::mutex> hold(g_shift_mutex);
            shifted = g_shifted.count(block) != 0;
        }
        if (shifted) {
            ShiftedFree(block);
        } else {
            std::free(block);
        }
    });
}

// Off-granule addresses, on-granule ones and both mixed: hundreds of exact
// entries taken out again in random order (each removal shifts its
// neighbours back), with every release and refusal exactly as for aligned
// blocks.
TEST_F(AddressIndex, AddressesOffTheGranuleAreKeptExactly) {
    InstallShifted();
    std::vector<unsigned char *> held;
    for (int i = 0; i < 600; ++i) {
        g_offset = i % 3 == 0 ? 0 : i % 3 == 1 ? 8 : 24;
        void *p = i % 2 ? Malloc(24) : Calloc(3, 8);
        ASSERT_NE(p, nullptr) << i;
        std::memset(p, i & 0xff, 24);
        held.push_back(static_cast<unsigned char *>(p));
    }
    // Resizes move blocks on and off the granule.
    for (size_t i = 0; i < held.size(); i += 5) {
        g_offset = (i / 5) % 2 ? 8 : 0;
        void *q = Realloc(held[i], 48);
        ASSERT_NE(q, nullptr);
        held[i] = static_cast<unsigned char *>(q);
    }
    std::mt19937 rng(7);
    std::shuffle(held.begin(), held.end(), rng);
    const size_t half = held.size() / 2;
    for (size_t i = 0; i < half; ++i) {
        // The pointer 8 and 16 bytes on, and 8 bytes back, are not blocks.
        Free(held[i] + 8);
        Free(held[i] + 16);
        Free(held[i] - 8);
        ASSERT_EQ(Texts("warn").size(), 3u) << i;
        ClearEvents();
        Free(held[i]);
        EXPECT_TRUE(Texts("warn").empty());
        Free(held[i]);  // released already
        ASSERT_EQ(Texts("warn").size(), 1u);
        ClearEvents();
    }
    for (size_t i = half; i < held.size(); ++i) {
        for (int k = 0; k < 24; ++k) ASSERT_EQ(held[i][k], held[i][0]) << "block " << i;
    }
    EXPECT_EQ(ZembrixCheckAndFree(), static_cast<int>(held.size() - half));
    EXPECT_TRUE(g_shifted.empty()) << "blocks the library never gave back";
}

// A resize makes room in the index before its primitive runs, and that can
// move the directory, exact entries and all. The old block's entry, found
// before, must be found again there: the first directory (256 entries) is
// full at 128, so the resize of the 128th exact block moves it.
TEST_F(AddressIndex, AResizeThatMovesTheDirectoryFindsItsEntryAgain) {
    InstallShifted();
    g_offset = 8;
    std::vector<void *> held;
    for (int i = 0; i < 128; ++i) {
        held.push_back(Malloc(24));
        ASSERT_NE(held.back(), nullptr);
    }
    ClearIndexRequests();
    void *const before = held.back();
    void *moved = Realloc(before, 48);
    ASSERT_NE(moved, nullptr);
    const size_t entry = 2 * sizeof(void *);
    ASSERT_FALSE(IndexRequests().empty());
    EXPECT_EQ(IndexRequests()[0].bytes, 512 * entry) << "the directory did not move: the case is not reached";
    held.back() = moved;

    // The old address is gone from the index: refused without a look at its
    // (released) header. An erase through the entry found before the move
    // would have written into the old directory's pages and left it there.
    static int header_reads;
    header_reads = 0;
    set_zbx_memcpy([](void *to, const void *from, size_t n) -> void * {
        ++header_reads;
        return std::memcpy(to, from, n);
    });
    Free(before);
    EXPECT_EQ(Texts("warn").size(), 1u);
    EXPECT_EQ(header_reads, 0) << "the old address was still vouched for";
    ClearEvents();
    Free(moved);
    EXPECT_TRUE(Texts("warn").empty());
    EXPECT_EQ(ZembrixCheckAndFree(), 127);
    EXPECT_TRUE(g_shifted.empty()) << "blocks the library never gave back";
}

// Blocks a megabyte apart (each a megabyte long, so no two start within
// one 512 KiB stretch): each needs a leaf of its own, and the directory grows
// under them while they stay registered. The index's memory all comes
// through the hook, none through the primitives; a pointer into the middle of
// a block is refused.
TEST_F(AddressIndex, BlocksInHundredsOfStretchesEachGetALeaf) {
    constexpr size_t kBlocks = 300;  // 300 MiB of address space: room even in a 32-bit process
    constexpr size_t kApart = size_t{1} << 20;
    InstallCountingPrimitives();
    set_zbx_malloc([](size_t) -> void * { return std::malloc(kApart); });
    void *first = Malloc(1);  // the table, the directory and the first leaf
    ASSERT_NE(first, nullptr);
    ClearCalls();
    ClearIndexRequests();

    std::vector<void *> held;
    for (size_t i = 1; i < kBlocks; ++i) {
        held.push_back(Malloc(64));
        ASSERT_NE(held.back(), nullptr);
    }
    EXPECT_EQ(CallCount(Prim::kRealloc), 0);  // 300 entries fit the first table
    // A leaf of 4 KiB for each stretch, and the directory (256 entries of
    // two words, made for the first block) doubled twice on the way to 300
    // leaves at most half full.
    const size_t entry = 2 * sizeof(void *);
    const std::vector<IndexRequest> requests = IndexRequests();
    EXPECT_EQ(requests.size(), (kBlocks - 1) + 2);
    size_t largest = 0;
    for (const IndexRequest &r : requests) {
        EXPECT_FALSE(r.refused);
        EXPECT_TRUE(r.bytes == 4096 || r.bytes == 512 * entry || r.bytes == 1024 * entry) << r.bytes;
        largest += r.bytes == 1024 * entry;
    }
    EXPECT_EQ(largest, 1u);

    for (void *p : held) Free(static_cast<unsigned char *>(p) + kApart / 2);
    EXPECT_EQ(Texts("warn").size(), held.size());
    ClearEvents();
    for (size_t i = 0; i < held.size(); i += 2) Free(held[i]);
    EXPECT_TRUE(Texts("warn").empty());
    Free(first);
    EXPECT_EQ(ZembrixCheckAndFree(), static_cast<int>(held.size() / 2));
}

// A host that churns blocks off the granule between checks: each takes an
// exact entry and gives it back, so the directory made for the first one
// serves them all, however long the churn goes on.
TEST_F(AddressIndex, ChurnOfExactBlocksStaysInTheFirstDirectory) {
    InstallShifted();
    g_offset = 8;
    std::vector<void *> held;
    for (int i = 0; i < 8; ++i) held.push_back(Malloc(24));
    for (void *p : held) ASSERT_NE(p, nullptr);
    ClearIndexRequests();
    for (int i = 0; i < 20000; ++i) {
        void *p = i % 2 ? Malloc(40) : Calloc(2, 20);
        ASSERT_NE(p, nullptr) << i;
        Free(p);
    }
    EXPECT_TRUE(IndexRequests().empty()) << "the directory grew under " << held.size() << " live entries";
    EXPECT_TRUE(Texts("warn").empty());
    EXPECT_EQ(ZembrixCheckAndFree(), static_cast<int>(held.size()));
    EXPECT_TRUE(g_shifted.empty()) << "blocks the library never gave back";
}

#ifdef ZEMBRIX_LOCATED
// The summary's "extra memory" counts the index's pages as it holds them at
// the check. Blocks off the granule (an exact entry each) outgrow the first
// directory before the check: the directory given back on the way must no
// longer count, only the one that replaced it.
TEST_F(AddressIndex, TheSummaryCountsTheDirectoryHeldNotTheOneGivenBack) {
    constexpr int kBlocks = 200;  // past the first directory's 128, within the second's 256
    InstallShifted();
    static size_t table_bytes;
    table_bytes = 0;
    set_zbx_realloc([](void *block, size_t n) -> void * {
        if (block) return ShiftedRealloc(block, n);
        table_bytes = n;  // the slot table, the only block the library asks for here
        return std::realloc(nullptr, n);
    });
    g_offset = 8;
    for (int i = 0; i < kBlocks; ++i) ASSERT_NE(Malloc(24), nullptr) << i;
    // Exact entries need no leaf: a first directory, then one of twice its size.
    const std::vector<IndexRequest> requests = IndexRequests();
    ASSERT_EQ(requests.size(), 2u) << "the directory did not grow: the case is not reached";
    ASSERT_EQ(requests[1].bytes, 2 * requests[0].bytes);
    const size_t held = IndexBytesHeld();
    ASSERT_GT(table_bytes, 0u);

    ClearEvents();
    ASSERT_EQ(ZembrixCheckAndFree(), kBlocks);
    EXPECT_TRUE(g_shifted.empty()) << "blocks the library never gave back";
    const std::vector<std::string> warn = Texts("warn");
    ASSERT_FALSE(warn.empty());
    const size_t at = warn.back().find("Extra memory for debug info: ");
    ASSERT_NE(at, std::string::npos) << warn.back();
    unsigned long long extra = 0;
    ASSERT_EQ(std::sscanf(warn.back().c_str() + at, "Extra memory for debug info: %llu bytes", &extra), 1);
    EXPECT_EQ(extra, kBlocks * H + table_bytes + held);
}
#endif

// A bump allocator over one arena: blocks go to the addresses queued in
// `g_plan`, in order; only the table goes to the C library.
constexpr size_t kStretch = size_t{1} << 19;
constexpr int kArenaStretches = 72;
unsigned char *Arena() {
    static void *const raw = std::malloc((kArenaStretches + 1) * kStretch);  // pages untouched but a few
    const auto start = reinterpret_cast<uintptr_t>(raw);
    return reinterpret_cast<unsigned char *>((start + kStretch - 1) & ~(kStretch - 1));
}
std::vector<unsigned char *> g_plan;
size_t g_planned = 0;
void *ArenaMalloc(size_t) { return g_planned < g_plan.size() ? g_plan[g_planned++] : nullptr; }
void ArenaFree(void *block) {
    auto *b = static_cast<unsigned char *>(block);
    if (b < Arena() || b >= Arena() + kArenaStretches * kStretch) std::free(block);
}

// Where the blocks of one pass go: one per stretch, each at its own place
// in the stretch, the first stretch also at its quarters and at its last
// granule, and optionally one block off the granule.
std::vector<unsigned char *> Plan(int stretches, bool exact) {
    std::vector<unsigned char *> plan;
    for (size_t at : {size_t{0}, kStretch / 4, kStretch / 2, 3 * kStretch / 4, kStretch - 64 - 16}) {
        plan.push_back(Arena() + at);
    }
    for (int i = 1; i < stretches; ++i) {
        const size_t at = (static_cast<size_t>(i) * 7919 * 16) % (kStretch - 128);
        plan.push_back(Arena() + static_cast<size_t>(i) * kStretch + at);
    }
    if (exact) plan.push_back(Arena() + kStretch / 2 + 4096 + 8);
    return plan;
}

// A leak check gives every page of the index back, small or large, exact
// entries or not: the next registration asks for a directory and a leaf
// again, and no pointer from before the check, wherever in its stretch,
// is vouched for.
struct AfterCheck {
    const char *name;
    int stretches;  // a leaf each
    bool exact;     // and one block off the granule
};
void PrintTo(const AfterCheck &c, std::ostream *os) { *os << c.name; }
class IndexAfterCheck : public ZembrixTest, public ::testing::WithParamInterface<AfterCheck> {};

TEST_P(IndexAfterCheck, GivesEveryPageBack) {
    const AfterCheck c = GetParam();
    ASSERT_NE(Arena(), nullptr);
    set_zbx_malloc(ArenaMalloc);
    set_zbx_free(ArenaFree);
    g_plan = Plan(c.stretches, c.exact);
    g_planned = 0;
    std::vector<void *> before;
    for (size_t i = 0; i < g_plan.size(); ++i) before.push_back(Malloc(64));
    for (void *p : before) ASSERT_NE(p, nullptr);
    ASSERT_EQ(ZembrixCheckAndFree(), static_cast<int>(before.size()));
    EXPECT_EQ(IndexBytesHeld(), 0u) << "index pages outlived the check";
    ClearEvents();  // the located build's report

    // The first block's address comes back at once: the pass starts over.
    ClearIndexRequests();
    g_planned = 0;
    void *again = Malloc(64);
    ASSERT_EQ(again, before[0]);
    EXPECT_EQ(IndexRequests().size(), 2u) << "a directory and a leaf, asked for anew";
    // Refused, and without a look at their headers: the slot comparison
    // alone would refuse them too, so the header reads are counted.
    static int header_reads;
    header_reads = 0;
    set_zbx_memcpy([](void *to, const void *from, size_t n) -> void * {
        ++header_reads;
        return std::memcpy(to, from, n);
    });
    for (size_t i = 1; i < before.size(); ++i) Free(before[i]);
    EXPECT_EQ(Texts("warn").size(), before.size() - 1);
    EXPECT_EQ(header_reads, 0) << "a pointer from before the check was vouched for";
    ClearEvents();
    Free(again);
    EXPECT_TRUE(Texts("warn").empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, IndexAfterCheck,
                         ::testing::Values(AfterCheck{"OneStretch", 1, false},
                                           AfterCheck{"SixtyStretches", 60, false},
                                           AfterCheck{"SeventyStretches", 70, false},
                                           AfterCheck{"AnExactAddress", 3, true}),
                         [](const ::testing::TestParamInfo<AfterCheck> &p) { return std::string(p.param.name); });

}  // namespace
}  // namespace zt
