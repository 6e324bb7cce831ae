// The block registry as a host can see it: a new entry's header names the
// slot at the top of the table (table_count), the realloc primitive shows
// the table's growth, and the 4-byte header writes show a compaction.
#include "support.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace zt {
namespace {

using Registry = ZembrixTest;

#define ZT_REQUIRE_FRESH_LIBRARY()                                                         \
    if (!FreshLibrary())                                                                   \
    GTEST_SKIP() << "counts registrations since load: run this test alone (as CTest does)"

void *BlockOf(const void *host) { return static_cast<unsigned char *>(const_cast<void *>(host)) - H; }

int32_t Slot(const void *host) { return HeaderOf(host).index; }

// The slot the next new entry takes: table_count.
int32_t TableCount() {
    void *probe = Malloc(1);
    const int32_t slot = Slot(probe);
    Free(probe);
    return slot;
}

// Header index writes of a compaction: memcpy of the index field alone.
std::vector<Call> IndexRewrites() {
    std::vector<Call> out;
    for (const Call &c : Calls(Prim::kMemcpy)) {
        if (c.a == sizeof(int32_t)) out.push_back(c);
    }
    return out;
}

std::vector<void *> AllocateMany(size_t n) {
    std::vector<void *> blocks;
    blocks.reserve(n);
    for (size_t i = 0; i < n; ++i) blocks.push_back(Malloc(8));
    return blocks;
}

TEST_F(Registry, FirstRegistrationCreatesATableOf1024Slots) {
    InstallCountingPrimitives();
    void *first = Malloc(8);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Slot(first), 0);
    // The table is the only bookkeeping the primitives see.
    const std::vector<Call> resizes = Calls(Prim::kRealloc);
    ASSERT_EQ(resizes.size(), 1u);
    EXPECT_EQ(resizes[0].ptr, nullptr);  // nothing to grow from yet
    EXPECT_EQ(resizes[0].a, 1024 * sizeof(void *));
    EXPECT_EQ(CallCount(Prim::kFree), 0);

    ClearCalls();
    void *second = Malloc(8);
    EXPECT_EQ(Slot(second), 1);
    EXPECT_EQ(CallCount(Prim::kRealloc), 0);
    Free(first);
    Free(second);
}

TEST_F(Registry, TheEntryInSlot1024GrowsTheTableTo2048Slots) {
    InstallCountingPrimitives();
    std::vector<void *> blocks = AllocateMany(1024);
    EXPECT_EQ(Slot(blocks.back()), 1023);
    for (const Call &c : Calls(Prim::kRealloc)) EXPECT_EQ(c.ptr, nullptr);  // one table, never grown

    ClearCalls();
    blocks.push_back(Malloc(8));
    EXPECT_EQ(Slot(blocks.back()), 1024);
    std::vector<Call> grown;
    for (const Call &c : Calls(Prim::kRealloc)) {
        if (c.ptr) grown.push_back(c);
    }
    ASSERT_EQ(grown.size(), 1u);
    EXPECT_EQ(grown[0].a, 2048 * sizeof(void *));
    EXPECT_EQ(CallCount(Prim::kRealloc), 1);  // the table's growth alone
    EXPECT_EQ(CallCount(Prim::kFree), 0);

    ClearCalls();
    blocks.push_back(Malloc(8));
    EXPECT_EQ(CallCount(Prim::kRealloc), 0);
    for (size_t i = 0; i < blocks.size(); ++i) {
        ASSERT_EQ(Slot(blocks[i]), static_cast<int32_t>(i));  // grown, not reshuffled
    }
    EXPECT_EQ(ZembrixCheckAndFree(), 1026);
}

TEST_F(Registry, TableCountFollowsTheTopLiveBlock) {
    ZT_REQUIRE_FRESH_LIBRARY();
    std::vector<void *> a = AllocateMany(5);  // slots 0..4
    Free(a[1]);
    Free(a[3]);
    EXPECT_EQ(TableCount(), 5);  // a release below the top leaves a hole...
    void *fresh = Malloc(8);
    EXPECT_EQ(Slot(fresh), 5);   // ...that no new entry fills
    Free(fresh);

    Free(a[4]);  // the top: table_count drops past the hole at 3 to the live block at 2
    EXPECT_EQ(TableCount(), 3);
    Free(a[2]);
    EXPECT_EQ(TableCount(), 1);
    Free(a[0]);  // the last live block
    EXPECT_EQ(TableCount(), 0);
    EXPECT_TRUE(Texts("warn").empty());
}

// A realloc primitive that always moves the block, so the slot is seen to
// follow the block rather than the address. It serves blocks of
// kMovedFrom bytes only (the test's xz_malloc(8)).
constexpr size_t kMovedFrom = 8 + H;
void *MovingRealloc(void *block, size_t size) {
    void *moved = std::malloc(size);
    if (moved && block) {
        std::memcpy(moved, block, std::min(size, kMovedFrom));
        std::free(block);
    }
    return moved;
}

TEST_F(Registry, AResizedBlockIsReenteredAtItsSlot) {
    ZT_REQUIRE_FRESH_LIBRARY();
    std::vector<void *> a = AllocateMany(4);
    Free(a[1]);  // a hole the resizes must not fall into
    set_zbx_realloc(MovingRealloc);
    for (int i : {2, 3, 0}) {
        SCOPED_TRACE(i);
        void *old = a[i];
        a[i] = Realloc(old, 1000 + i);
        ASSERT_NE(a[i], nullptr);
        ASSERT_NE(a[i], old);
        EXPECT_EQ(Slot(a[i]), i);
        Free(old);  // the old address is no longer registered
        EXPECT_EQ(Texts("warn").size(), 1u);
        ClearEvents();
    }
    EXPECT_EQ(TableCount(), 4);  // resizing the top block did not move the top
    Free(a[3]);
    EXPECT_EQ(TableCount(), 3);
    Free(a[0]);
    Free(a[2]);
    EXPECT_EQ(TableCount(), 0);
    EXPECT_TRUE(Texts("warn").empty());
}

// From load, the 1024th registration compacts. With a hole at slot 1 every
// block above it moves down one slot; the block whose registration runs the
// compaction is written twice, at its entry and when it moves.
TEST_F(Registry, The1024thRegistrationCompactsAndRewritesTheMovedHeaders) {
    ZT_REQUIRE_FRESH_LIBRARY();
    InstallCountingPrimitives();
    std::vector<void *> blocks = AllocateMany(4);
    void *hole = blocks[1];
    blocks.erase(blocks.begin() + 1);
    Free(hole);
    for (int i = 5; i <= 1023; ++i) blocks.push_back(Malloc(8));  // registrations 5..1023
    EXPECT_EQ(Slot(blocks.back()), 1022);
    EXPECT_EQ(Slot(blocks[2]), 3);  // nothing has moved yet

    ClearCalls();
    void *last = Malloc(8);  // registration 1024
    blocks.push_back(last);
    for (size_t i = 0; i < blocks.size(); ++i) {
        ASSERT_EQ(Slot(blocks[i]), static_cast<int32_t>(i)) << "block " << i;
    }
    const std::vector<Call> rewrites = IndexRewrites();
    EXPECT_EQ(rewrites.size(), blocks.size() - 1);  // all but the block under the hole
    std::set<const void *> moved;
    for (const Call &c : rewrites) moved.insert(c.ptr);
    for (size_t i = 1; i < blocks.size(); ++i) EXPECT_EQ(moved.count(BlockOf(blocks[i])), 1u);

    std::vector<Call> on_last;
    for (const Call &c : Calls(Prim::kMemcpy)) {
        if (c.ptr == BlockOf(last)) on_last.push_back(c);
    }
    ASSERT_EQ(on_last.size(), 2u);
    EXPECT_EQ(on_last[0].a, H);
    EXPECT_EQ(on_last[0].index, 1023);
    EXPECT_EQ(on_last[1].a, sizeof(int32_t));
    EXPECT_EQ(on_last[1].index, 1022);

    EXPECT_EQ(TableCount(), 1023);
}

TEST_F(Registry, ACompactionWithoutHolesWritesNoHeader) {
    ZT_REQUIRE_FRESH_LIBRARY();
    InstallCountingPrimitives();
    std::vector<void *> blocks = AllocateMany(1024);  // the 1024th compacts
    EXPECT_TRUE(IndexRewrites().empty());
    for (size_t i = 0; i < blocks.size(); ++i) ASSERT_EQ(Slot(blocks[i]), static_cast<int32_t>(i));

    // It did run: the next one is 1024 registrations away, not at the very next.
    Free(blocks.front());
    ClearCalls();
    for (int i = 0; i < 1023; ++i) blocks.push_back(Malloc(8));
    EXPECT_TRUE(IndexRewrites().empty());
    blocks.push_back(Malloc(8));  // registration 2048
    EXPECT_EQ(IndexRewrites().size(), blocks.size() - 1);
}

// A memcpy primitive may install another one while a compaction is under
// way; the next header must go through the new one. The first primitive
// here replaces itself on its second call, which is the compaction's first
// rewrite: every later rewrite belongs to its successor.
std::atomic<long> g_first_copies{0};
std::atomic<long> g_second_copies{0};
void *SecondCopy(void *dst, const void *src, size_t length) {
    ++g_second_copies;
    return std::memcpy(dst, src, length);
}
void *FirstCopy(void *dst, const void *src, size_t length) {
    if (++g_first_copies == 2) set_zbx_memcpy(SecondCopy);
    return std::memcpy(dst, src, length);
}

TEST_F(Registry, AMemcpyReplacedDuringACompactionTakesOverAtOnce) {
    ZT_REQUIRE_FRESH_LIBRARY();
    std::vector<void *> blocks = AllocateMany(1023);
    Free(blocks.front());  // a hole at the bottom: every other block moves
    blocks.erase(blocks.begin());
    set_zbx_memcpy(FirstCopy);
    blocks.push_back(Malloc(8));  // registration 1024: its header, then the compaction
    EXPECT_EQ(g_first_copies.load(), 2);
    EXPECT_EQ(g_second_copies.load(), 1022);
    set_zbx_memcpy(nullptr);
    for (size_t i = 0; i < blocks.size(); ++i) ASSERT_EQ(Slot(blocks[i]), static_cast<int32_t>(i));
    for (void *p : blocks) Free(p);
    EXPECT_TRUE(Texts("warn").empty());
}

// After a compaction that leaves `live` blocks, the next runs 1024
// registrations later, or live / 2 later once that is more.
class CompactionThreshold : public ZembrixTest, public ::testing::WithParamInterface<int> {};

TEST_P(CompactionThreshold, NextCompactionIsDueAfterTheRuleSays) {
    ZT_REQUIRE_FRESH_LIBRARY();
    const int live = GetParam();
    const int gap = std::max(1024, live / 2);
    InstallCountingPrimitives();

    // Compactions run at registrations 1024 and 2048 (no holes, at most 2048
    // live, so the next is due at 3072). Bring the live count to `live` - 1
    // before that one, leaving holes at the bottom for it to squeeze out.
    std::vector<void *> blocks = AllocateMany(3071);
    const int surplus = 3071 - (live - 1);
    ASSERT_GE(surplus, 0);
    for (int i = 0; i < surplus; ++i) Free(blocks[static_cast<size_t>(i)]);
    blocks.erase(blocks.begin(), blocks.begin() + surplus);
    ClearCalls();
    blocks.push_back(Malloc(8));  // registration 3072 compacts with `live` blocks
    ASSERT_EQ(IndexRewrites().size(), static_cast<size_t>(live));
    ASSERT_EQ(Slot(blocks.back()), live - 1);

    // A hole at the bottom again, then watch for the next rewrite.
    Free(blocks.front());
    blocks.erase(blocks.begin());
    ClearCalls();
    for (int i = 1; i < gap; ++i) blocks.push_back(Malloc(8));
    EXPECT_TRUE(IndexRewrites().empty()) << "compacted before " << gap << " registrations";
    blocks.push_back(Malloc(8));
    EXPECT_EQ(IndexRewrites().size(), blocks.size()) << "no compaction after " << gap;
    EXPECT_EQ(Slot(blocks.back()), static_cast<int32_t>(blocks.size()) - 1);
}

INSTANTIATE_TEST_SUITE_P(LiveBlocks, CompactionThreshold, ::testing::Values(2047, 2048, 2049, 3001),
                         [](const ::testing::TestParamInfo<int> &param) {
                             return "Live" + std::to_string(param.param);
                         });

// With the C library's own memcpy in the slot the library writes headers
// itself; the counting primitives above never see that path. A table large
// enough for the loads-ahead walk, holes at random: afterwards the live
// blocks hold slots 0, 1, 2... in the order they were entered, and each
// one still releases cleanly.
TEST_F(Registry, CompactionWithTheLibraryMemcpyKeepsOrderAndHeaders) {
    constexpr size_t kBlocks = 60000;
    std::vector<void *> blocks = AllocateMany(kBlocks);
    uint64_t state = 12345;
    std::vector<void *> kept;
    for (void *p : blocks) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        if (p == blocks.front() || (state >> 33) % 3 == 0) {  // the bottom hole moves every block
            Free(p);
        } else {
            kept.push_back(p);
        }
    }
    ASSERT_FALSE(kept.empty());
    // Enter blocks until one lands below the top: its registration compacted.
    int32_t top = Slot(kept.back());
    bool compacted = false;
    for (size_t i = 0; i <= kBlocks && !compacted; ++i) {
        kept.push_back(Malloc(8));
        compacted = Slot(kept.back()) != top + 1;
        top = Slot(kept.back());
    }
    ASSERT_TRUE(compacted);
    for (size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(Slot(kept[i]), static_cast<int32_t>(i)) << "block " << i;
    for (void *p : kept) Free(p);
    EXPECT_TRUE(Texts("warn").empty());
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
}

}  // namespace
}  // namespace zt
