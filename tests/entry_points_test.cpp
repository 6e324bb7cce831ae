// The five allocation functions: what the host gets, what the header
// records, and the requests that must give back null.
#include "support.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zt {
namespace {

using EntryPoints = ZembrixTest;

// What the located header says about a host pointer; the plain header holds
// the slot alone, so there is nothing else to compare.
::testing::AssertionResult Recorded(const void *host, size_t size, const char *file,
                                    int32_t line) {
#ifdef ZEMBRIX_LOCATED
    const zbx_block_header h = HeaderOf(host);
    if (h.size != size || h.file != file || h.line != line) {
        return ::testing::AssertionFailure()
               << "header holds size " << h.size << ", file " << static_cast<const void *>(h.file)
               << ", line " << h.line << "; expected " << size << ", "
               << static_cast<const void *>(file) << ", " << line;
    }
#else
    (void)host, (void)size, (void)file, (void)line;
#endif
    return ::testing::AssertionSuccess();
}

bool Aligned(const void *p) {
    return reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t) == 0;
}

TEST_F(EntryPoints, MallocHandsOutAlignedRegisteredBlocksOfEverySize) {
    const size_t sizes[] = {0, 1, 15, 16, 100, 4096, 1 << 20};
    std::vector<unsigned char *> blocks;
    int32_t line = 10;
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        auto *p = static_cast<unsigned char *>(Malloc(size, kFile, line));
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(Aligned(p));
        std::memset(p, 0xA5, size);
        EXPECT_EQ(HeaderOf(p).index, static_cast<int32_t>(blocks.size()));  // new entries at the top
        EXPECT_TRUE(Recorded(p, size, kFile, line));
        blocks.push_back(p);
        ++line;
    }
    for (unsigned char *p : blocks) Free(p);
    EXPECT_TRUE(Texts("warn").empty());  // every one of them, xz_malloc(0) included, was registered
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
}

TEST_F(EntryPoints, CallocZeroesCountTimesSizeBytes) {
    struct Case {
        size_t count, size;
    };
    const Case cases[] = {{4, 25}, {1, 1}, {0, 7}, {7, 0}, {1000, 3}};
    // Dirty the heap first, so zero bytes are the library's doing, not luck.
    for (int i = 0; i < 4; ++i) {
        void *dirt = Malloc(3000);
        std::memset(dirt, 0xFF, 3000);
        Free(dirt);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.count << " x " << c.size);
        auto *p = static_cast<unsigned char *>(Calloc(c.count, c.size, kFile, 20));
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(Aligned(p));
        const size_t bytes = c.count * c.size;
        EXPECT_EQ(std::vector<unsigned char>(p, p + bytes), std::vector<unsigned char>(bytes, 0));
        EXPECT_TRUE(Recorded(p, bytes, kFile, 20));
        Free(p);
    }
    EXPECT_TRUE(Texts("warn").empty());
}

TEST_F(EntryPoints, ReallocKeepsContentsAndSlotAndRecordsTheNewPlace) {
    static const char kOther[] = "other.c";
    auto *a = static_cast<unsigned char *>(Malloc(8));
    auto *b = static_cast<unsigned char *>(Malloc(64, kFile, 30));
    auto *c = static_cast<unsigned char *>(Malloc(8));
    for (int i = 0; i < 64; ++i) b[i] = static_cast<unsigned char>(i);

    // Grow, shrink and empty it: each time the block stays in slot 1, the
    // leading bytes survive, and the header takes this call's size and place.
    const size_t sizes[] = {100000, 40, 0, 64};
    size_t held = 64;
    int32_t line = 31;
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const size_t kept = std::min(size, held);
        std::vector<unsigned char> before(b, b + kept);
        b = static_cast<unsigned char *>(Realloc(b, size, kOther, line));
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(Aligned(b));
        EXPECT_EQ(std::vector<unsigned char>(b, b + kept), before);
        EXPECT_EQ(HeaderOf(b).index, 1);
        EXPECT_TRUE(Recorded(b, size, kOther, line));
        held = size;
        ++line;
    }
    void *d = Malloc(8);
    EXPECT_EQ(HeaderOf(d).index, 3);  // the resizes left table_count alone
    EXPECT_EQ(HeaderOf(a).index, 0);
    EXPECT_EQ(HeaderOf(c).index, 2);

    for (void *p : {static_cast<void *>(a), static_cast<void *>(b), static_cast<void *>(c), d}) {
        Free(p);
    }
    EXPECT_TRUE(Texts("warn").empty());
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
}

// A null pointer and a pointer equal to H both name no block: either asks the
// realloc primitive for a fresh one and enters it like xz_malloc would.
TEST_F(EntryPoints, ReallocOfNoBlockAllocatesThroughTheReallocPrimitive) {
    InstallCountingPrimitives();
    void *first = Malloc(8);  // the table exists from here on
    void *const no_blocks[] = {nullptr, reinterpret_cast<void *>(H)};
    int32_t slot = 1;
    for (void *none : no_blocks) {
        SCOPED_TRACE(none);
        ClearCalls();
        void *p = Realloc(none, 50, kFile, 40 + slot);
        ASSERT_NE(p, nullptr);
        const std::vector<Call> resizes = Calls(Prim::kRealloc);
        ASSERT_EQ(resizes.size(), 1u);
        EXPECT_EQ(resizes[0].ptr, nullptr);
        EXPECT_EQ(resizes[0].a, 50 + H);
        EXPECT_EQ(CallCount(Prim::kMalloc), 0);
        EXPECT_EQ(HeaderOf(p).index, slot);
        EXPECT_TRUE(Recorded(p, 50, kFile, 40 + slot));
        ++slot;
    }
    EXPECT_TRUE(Texts("warn").empty());  // H is no null-block warning here
    Free(first);
    EXPECT_EQ(ZembrixCheckAndFree(), 2);
}

TEST_F(EntryPoints, FailedReallocLeavesTheOldBlockValidAndRegistered) {
    InstallCountingPrimitives();
    void *before = Malloc(8);
    auto *p = static_cast<char *>(Malloc(16, kFile, 50));
    std::strcpy(p, "still here");
    void *after = Malloc(8);

    FailCalls(Prim::kRealloc, 1);
    ClearCalls();
    EXPECT_EQ(Realloc(p, 5000, kFile, 51), nullptr);
    EXPECT_EQ(CallCount(Prim::kRealloc), 1);
    EXPECT_EQ(CallCount(Prim::kFree), 0);
    EXPECT_STREQ(p, "still here");
    EXPECT_EQ(HeaderOf(p).index, 1);
    EXPECT_TRUE(Recorded(p, 16, kFile, 50));  // the failed call left no trace

    Free(p);
    EXPECT_TRUE(Texts("warn").empty());
    EXPECT_EQ(CallCount(Prim::kFree), 1);
    Free(before);
    Free(after);
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
}

TEST_F(EntryPoints, StrdupCopiesIncludingTheEmptyString) {
    const char *texts[] = {"hello", "", "a longer string with\nline ends\n"};
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        char *copy = Strdup(text, kFile, 60);
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, text);
        EXPECT_STREQ(copy, text);
        EXPECT_TRUE(Recorded(copy, std::strlen(text) + 1, kFile, 60));  // "" takes one byte
        Free(copy);
    }
    EXPECT_TRUE(Texts("warn").empty());
}

TEST_F(EntryPoints, StrdupOfNullGivesNullWithoutTouchingAPrimitive) {
    InstallCountingPrimitives();
    EXPECT_EQ(Strdup(nullptr), nullptr);
    for (int p = 0; p < static_cast<int>(Prim::kCount); ++p) {
        EXPECT_EQ(CallCount(static_cast<Prim>(p)), 0) << "primitive " << p;
    }
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
}

// A request whose header would not fit in size_t must not wrap round into a
// small block: it gives back null before any primitive is asked.
TEST_F(EntryPoints, OversizedRequestsGiveNullWithoutAPrimitive) {
    void *held = Malloc(8);  // the table exists, so no growth muddies the counts
    InstallCountingPrimitives();
    const size_t too_big[] = {SIZE_MAX, SIZE_MAX - H + 1, SIZE_MAX - H / 2};
    for (size_t size : too_big) {
        SCOPED_TRACE(size);
        EXPECT_EQ(Malloc(size), nullptr);
        EXPECT_EQ(Calloc(1, size), nullptr);
        EXPECT_EQ(Realloc(nullptr, size), nullptr);
        EXPECT_EQ(Realloc(held, size), nullptr);
    }
    struct Product {
        size_t count, size;
    };
    const Product overflowing[] = {
        {2, SIZE_MAX / 2 + 1},
        {SIZE_MAX / 2 + 1, 2},
        {SIZE_MAX, SIZE_MAX},
        {size_t{1} << (sizeof(size_t) * 4), size_t{1} << (sizeof(size_t) * 4)},  // exactly 2^bits
        {1, SIZE_MAX - H + 1},
        {(SIZE_MAX - H) / 4 + 1, 4},  // the product fits, the header does not
    };
    for (const Product &p : overflowing) {
        SCOPED_TRACE(::testing::Message() << p.count << " x " << p.size);
        EXPECT_EQ(Calloc(p.count, p.size), nullptr);
    }
    for (int p = 0; p < static_cast<int>(Prim::kCount); ++p) {
        EXPECT_EQ(CallCount(static_cast<Prim>(p)), 0) << "primitive " << p;
    }
    // The largest request that fits is passed on whole (refused here, so that
    // nothing tries to map it).
    FailCalls(Prim::kMalloc, 1);
    EXPECT_EQ(Malloc(SIZE_MAX - H), nullptr);
    const std::vector<Call> asked = Calls(Prim::kMalloc);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].a, SIZE_MAX);

    Free(held);  // the refused resizes left it registered
    EXPECT_TRUE(Texts("warn").empty());
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
}

TEST_F(EntryPoints, EveryRegistrationCountsResizesIncluded) {
    if constexpr (!kLocated) GTEST_SKIP() << "the plain library reports no totals";
    const Totals start = LifetimeTotals();
    ASSERT_TRUE(start.known);
    void *p = Malloc(10);
    p = Realloc(p, 20);
    void *q = Calloc(4, 25);
    char *s = Strdup("abc");
    Free(q);
    Free(s);
    ASSERT_NE(p, nullptr);
    const CheckOutcome end = CheckAndReadTotals();
    EXPECT_EQ(end.leaked, 1);
    ASSERT_TRUE(end.totals.known);
    EXPECT_EQ(end.totals.allocations - start.allocations, 4);
    EXPECT_DOUBLE_EQ(end.totals.bytes - start.bytes, 10 + 20 + 100 + 4);  // a resize adds its new size
}

}  // namespace
}  // namespace zt
