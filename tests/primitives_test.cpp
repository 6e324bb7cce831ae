// The replaceable primitives: which one each entry point calls and with
// what, the defaults coming back, and primitives that refuse.
#include "support.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zt {
namespace {

using Primitives = ZembrixTest;

constexpr int kPrims = static_cast<int>(Prim::kCount);
const char *const kPrimNames[kPrims] = {"malloc", "calloc", "realloc", "free",
                                        "memcpy", "strcpy", "strlen"};

void *BlockOf(const void *host) { return static_cast<unsigned char *>(const_cast<void *>(host)) - H; }

// Every primitive not named in `expected` was left alone; the named ones
// were called that many times.
::testing::AssertionResult CalledExactly(const std::map<Prim, long> &expected) {
    bool ok = true;
    std::string detail;
    for (int p = 0; p < kPrims; ++p) {
        const auto it = expected.find(static_cast<Prim>(p));
        const long want = it == expected.end() ? 0 : it->second;
        const long got = CallCount(static_cast<Prim>(p));
        if (got != want) {
            ok = false;
            detail += std::string(" ") + kPrimNames[p] + ": " + std::to_string(got) + " calls, expected " +
                      std::to_string(want) + ";";
        }
    }
    return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << detail;
}

// A header write of registration: one memcpy of the whole header to the
// block address, the slot in its index field.
void ExpectHeaderWrite(const void *host, int32_t slot) {
    const std::vector<Call> copies = Calls(Prim::kMemcpy);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].ptr, BlockOf(host));
    EXPECT_EQ(copies[0].a, H);
    EXPECT_EQ(copies[0].index, slot);
}

TEST_F(Primitives, EachEntryPointCallsItsPrimitivesWithTheRightArguments) {
    InstallCountingPrimitives();
    void *warm = Malloc(1);  // creates the table, so no growth below
    ClearCalls();

    void *m = Malloc(100);
    EXPECT_TRUE(CalledExactly({{Prim::kMalloc, 1}, {Prim::kMemcpy, 1}}));
    EXPECT_EQ(Calls(Prim::kMalloc)[0].a, 100 + H);
    ExpectHeaderWrite(m, 1);

    ClearCalls();
    void *c = Calloc(4, 25);
    EXPECT_TRUE(CalledExactly({{Prim::kCalloc, 1}, {Prim::kMemcpy, 1}}));
    EXPECT_EQ(Calls(Prim::kCalloc)[0].a, 1u);  // one element, header included, all zeroed
    EXPECT_EQ(Calls(Prim::kCalloc)[0].b, 100 + H);
    ExpectHeaderWrite(c, 2);

    ClearCalls();
    void *const m_block = BlockOf(m);
    m = Realloc(m, 300);
    EXPECT_TRUE(CalledExactly({{Prim::kRealloc, 1}, {Prim::kMemcpy, 1}}));
    EXPECT_EQ(Calls(Prim::kRealloc)[0].ptr, m_block);
    EXPECT_EQ(Calls(Prim::kRealloc)[0].a, 300 + H);
    ExpectHeaderWrite(m, 1);

    ClearCalls();
    static const char kText[] = "abc";
    char *s = Strdup(kText);
    EXPECT_TRUE(CalledExactly(
        {{Prim::kStrlen, 1}, {Prim::kMalloc, 1}, {Prim::kMemcpy, 1}, {Prim::kStrcpy, 1}}));
    EXPECT_EQ(Calls(Prim::kStrlen)[0].ptr, kText);
    EXPECT_EQ(Calls(Prim::kMalloc)[0].a, 4 + H);
    EXPECT_EQ(Calls(Prim::kStrcpy)[0].ptr, s);  // copied into the host's area
    ExpectHeaderWrite(s, 3);

    // The release check reads the index field alone, from the block address.
    ClearCalls();
    Free(c);
    EXPECT_TRUE(CalledExactly({{Prim::kMemcpy, 1}, {Prim::kFree, 1}}));
    EXPECT_EQ(Calls(Prim::kMemcpy)[0].a, sizeof(int32_t));
    EXPECT_EQ(Calls(Prim::kMemcpy)[0].src, BlockOf(c));
    EXPECT_EQ(Calls(Prim::kMemcpy)[0].index, 2);
    EXPECT_EQ(Calls(Prim::kFree)[0].ptr, BlockOf(c));

    // A pointer no longer held is refused before any header is read.
    ClearCalls();
    Free(c);
    EXPECT_TRUE(CalledExactly({}));

    ClearCalls();
    Free(m);
    Free(s);
    Free(warm);
    EXPECT_TRUE(CalledExactly({{Prim::kMemcpy, 3}, {Prim::kFree, 3}}));
    EXPECT_EQ(Texts("warn").size(), 1u);
}

// A workload that needs all seven primitives.
void UseEveryPrimitive() {
    void *a = Malloc(10);
    void *b = Calloc(2, 5);
    a = Realloc(a, 40);
    char *s = Strdup("text");
    Free(a);
    Free(b);
    Free(s);
}

TEST_F(Primitives, SettingNullRestoresTheDefault) {
    using Setter = std::function<void()>;
    const std::array<Setter, kPrims> reset = {
        [] { set_zbx_malloc(nullptr); }, [] { set_zbx_calloc(nullptr); },
        [] { set_zbx_realloc(nullptr); }, [] { set_zbx_free(nullptr); },
        [] { set_zbx_memcpy(nullptr); }, [] { set_zbx_strcpy(nullptr); },
        [] { set_zbx_strlen(nullptr); },
    };
    void *warm = Malloc(1);
    for (int p = 0; p < kPrims; ++p) {
        SCOPED_TRACE(kPrimNames[p]);
        InstallCountingPrimitives();
        reset[static_cast<size_t>(p)]();
        ClearCalls();
        UseEveryPrimitive();
        for (int q = 0; q < kPrims; ++q) {
            if (q == p) {
                EXPECT_EQ(CallCount(static_cast<Prim>(q)), 0) << kPrimNames[q];
            } else {
                EXPECT_GT(CallCount(static_cast<Prim>(q)), 0) << kPrimNames[q];
            }
        }
    }
    EXPECT_TRUE(Texts("warn").empty());
    Free(warm);

    // The callbacks too: the warn procedure falls back to standard error, and
    // the default anticipate-free procedure is harmless.
    SetZembrixWarnProc(nullptr);
    SetZembrixAnticipateFreeProc(nullptr);
    ::testing::internal::CaptureStderr();
    Free(warm);
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(written.rfind("Wild pointer!\n", 0), 0u) << written;
}

TEST_F(Primitives, BlocksOutliveTheMallocThatMadeThem) {
    std::vector<void *> early;
    for (int i = 0; i < 4; ++i) early.push_back(Malloc(32));  // default primitives, table included

    InstallCountingPrimitives();
    void *late = Malloc(32);
    EXPECT_EQ(CallCount(Prim::kMalloc), 1);

    // An early block resized and released goes through the primitives of now.
    early[0] = Realloc(early[0], 64);
    ASSERT_NE(early[0], nullptr);
    Free(early[1]);
    std::vector<Call> released = Calls(Prim::kFree);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].ptr, BlockOf(early[1]));

    EXPECT_TRUE(Texts("warn").empty());

    // So do the check's releases: the leftover blocks and the table.
    ClearCalls();
    EXPECT_EQ(ZembrixCheckAndFree(), 4);
    released = Calls(Prim::kFree);
    std::vector<const void *> freed;
    for (const Call &c : released) freed.push_back(c.ptr);
    for (void *host : {early[0], early[2], early[3], late}) {
        EXPECT_NE(std::find(freed.begin(), freed.end(), BlockOf(host)), freed.end());
    }
    EXPECT_GT(released.size(), 4u);  // the table went the same way
}

// A primitive that refuses at the k-th call: that call gives back null and
// the registry is as if it had not been made; the lock is free, and nothing
// obtained through the primitives is lost.
enum class Op { kMalloc, kCalloc, kStrdup, kResize, kReallocNull };
struct Refusal {
    const char *name;
    Op op;
    Prim prim;
    int nth;
};
void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class FailingPrimitive : public ZembrixTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(FailingPrimitive, RefusalLeavesEverythingAsItWas) {
    const Refusal r = GetParam();
    const Totals start = LifetimeTotals();
    InstallCountingPrimitives();
    std::vector<void *> held;
    for (int i = 0; i < 3; ++i) held.push_back(Malloc(16));
    for (void *p : held) std::memset(p, 0x33, 16);

    FailCalls(r.prim, r.nth);
    void *refused = reinterpret_cast<void *>(1);
    int made = 0;
    for (int call = 1; call <= r.nth; ++call) {
        void *got = nullptr;
        switch (r.op) {
            case Op::kMalloc: got = Malloc(16); break;
            case Op::kCalloc: got = Calloc(2, 8); break;
            case Op::kStrdup: got = Strdup("copy"); break;
            case Op::kReallocNull: got = Realloc(nullptr, 16); break;
            case Op::kResize: {
                void *&old = held[static_cast<size_t>(call) % held.size()];
                got = Realloc(old, 16 + 8 * static_cast<size_t>(call));
                if (got) old = got;
                break;
            }
        }
        if (call < r.nth) {
            ASSERT_NE(got, nullptr) << "call " << call;
            if (r.op != Op::kResize) held.push_back(got);
            ++made;
        } else {
            refused = got;
        }
    }
    EXPECT_EQ(refused, nullptr);
    if (r.op == Op::kStrdup) {
        EXPECT_EQ(CallCount(Prim::kStrcpy), r.nth - 1);  // nothing to copy into
    }

    // The lock is free and table_count unchanged: a new entry lands on top.
    void *next = Malloc(16);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(HeaderOf(next).index, static_cast<int32_t>(held.size()));
    held.push_back(next);

    for (size_t i = 0; i < 3; ++i) {
        const auto *bytes = static_cast<const unsigned char *>(held[i]);
        EXPECT_EQ(bytes[0], 0x33);  // a refused resize left the old block as it was
        EXPECT_EQ(bytes[15], 0x33);
    }
    for (void *p : held) Free(p);
    EXPECT_TRUE(Texts("warn").empty());  // every block still registered, and only once

    void *leak = Malloc(0);  // so the check writes its totals
    (void)leak;
    const CheckOutcome end = CheckAndReadTotals();
    EXPECT_EQ(end.leaked, 1);
    EXPECT_EQ(LivePrimitiveBlocks(), 0);  // the check released table and index too
    if (start.known) {
        ASSERT_TRUE(end.totals.known);
        // 3 held, the successful calls (resizes included), `next` and `leak`.
        EXPECT_EQ(end.totals.allocations - start.allocations, 3 + made + 2);
    }
}

INSTANTIATE_TEST_SUITE_P(
    KthCall, FailingPrimitive,
    ::testing::Values(Refusal{"Malloc1", Op::kMalloc, Prim::kMalloc, 1},
                      Refusal{"Malloc3", Op::kMalloc, Prim::kMalloc, 3},
                      Refusal{"Calloc1", Op::kCalloc, Prim::kCalloc, 1},
                      Refusal{"Calloc4", Op::kCalloc, Prim::kCalloc, 4},
                      Refusal{"Strdup2", Op::kStrdup, Prim::kMalloc, 2},
                      Refusal{"Resize1", Op::kResize, Prim::kRealloc, 1},
                      Refusal{"Resize5", Op::kResize, Prim::kRealloc, 5},
                      Refusal{"ReallocNull2", Op::kReallocNull, Prim::kRealloc, 2}),
    [](const ::testing::TestParamInfo<Refusal> &p) { return std::string(p.param.name); });

// Table growth refused by the realloc primitive, or the address index
// refused its memory by the operating system (the test build's hook): the
// block cannot be registered, so it goes back through the free primitive and
// the host gets null, with table_count and the counters as they were. The
// primitives see the host's block, the table's request and that release:
// nothing of the index.
struct GrowthRefusal {
    const char *name;
    Op op;
    int filled;  // live entries before: 0 (no table) or 1024 (a full table)
    int nth;     // which realloc call, or which index request, refuses
    bool index;  // the index's request refuses, not the realloc primitive
};
void PrintTo(const GrowthRefusal &r, std::ostream *os) { *os << r.name; }

class GrowthRefused : public ZembrixTest, public ::testing::WithParamInterface<GrowthRefusal> {};

TEST_P(GrowthRefused, TheBlockIsReleasedAndNullGivenBack) {
    const GrowthRefusal r = GetParam();
    const Totals start = LifetimeTotals();
    InstallCountingPrimitives();
    std::vector<void *> held;
    for (int i = 0; i < r.filled; ++i) held.push_back(Malloc(8));

    ClearCalls();
    ClearIndexRequests();
    if (r.index) {
        FailIndexRequests(r.nth);
    } else {
        FailCalls(Prim::kRealloc, r.nth);
    }
    void *got = nullptr;
    switch (r.op) {
        case Op::kMalloc: got = Malloc(8); break;
        case Op::kCalloc: got = Calloc(1, 8); break;
        case Op::kReallocNull: got = Realloc(nullptr, 8); break;
        default: FAIL();
    }
    EXPECT_EQ(got, nullptr);
    if (r.index) {
        const std::vector<IndexRequest> requests = IndexRequests();
        ASSERT_EQ(requests.size(), static_cast<size_t>(r.nth));
        EXPECT_TRUE(requests.back().refused);
    }
    // The host's block was the first thing obtained; it went back unwritten.
    const Prim own = r.op == Op::kMalloc ? Prim::kMalloc : r.op == Op::kCalloc ? Prim::kCalloc : Prim::kRealloc;
    std::vector<Call> obtained = Calls(own);
    ASSERT_FALSE(obtained.empty());
    const void *block = obtained.front().result;
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(CallCount(Prim::kFree), 1);
    EXPECT_EQ(Calls(Prim::kFree)[0].ptr, block);
    EXPECT_EQ(CallCount(Prim::kMemcpy), 0) << "its header was written";
    // Exactly the contract's calls: the block, the table's request when
    // there was no room, the release.
    const long table_requests = r.filled % 1024 == 0 ? 1 : 0;
    EXPECT_EQ(CallCount(Prim::kRealloc), (own == Prim::kRealloc ? 1 : 0) + table_requests);
    for (const Call &c : Calls(Prim::kRealloc)) {
        if (c.result != block) EXPECT_EQ(c.a, static_cast<size_t>(r.filled + 1024) * sizeof(void *));
    }

    // Growth is tried again, and the new entry takes the slot refused above.
    void *next = Malloc(8);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(HeaderOf(next).index, r.filled);
    held.push_back(next);
    for (void *p : held) Free(p);
    EXPECT_TRUE(Texts("warn").empty());

    Malloc(0);
    const CheckOutcome end = CheckAndReadTotals();
    EXPECT_EQ(end.leaked, 1);
    EXPECT_EQ(LivePrimitiveBlocks(), 0);
    if (start.known) {
        ASSERT_TRUE(end.totals.known);
        EXPECT_EQ(end.totals.allocations - start.allocations, r.filled + 2);
        EXPECT_DOUBLE_EQ(end.totals.bytes - start.bytes, 8.0 * (r.filled + 1));
    }
}

// The table is asked for first (after xz_realloc's own resize), then the
// index: its directory, then a leaf for the block's stretch of addresses.
INSTANTIATE_TEST_SUITE_P(
    Refusals, GrowthRefused,
    ::testing::Values(GrowthRefusal{"MallocNoTable", Op::kMalloc, 0, 1, false},
                      GrowthRefusal{"CallocNoTable", Op::kCalloc, 0, 1, false},
                      GrowthRefusal{"ReallocNullNoTable", Op::kReallocNull, 0, 2, false},
                      GrowthRefusal{"MallocFullTable", Op::kMalloc, 1024, 1, false},
                      GrowthRefusal{"MallocNoIndexDirectory", Op::kMalloc, 0, 1, true},
                      GrowthRefusal{"MallocNoIndexLeaf", Op::kMalloc, 0, 2, true},
                      GrowthRefusal{"CallocNoIndexDirectory", Op::kCalloc, 0, 1, true},
                      GrowthRefusal{"ReallocNullNoIndexLeaf", Op::kReallocNull, 0, 2, true}),
    [](const ::testing::TestParamInfo<GrowthRefusal> &p) { return std::string(p.param.name); });

// A resize learns its new address only from the realloc primitive, so the
// index reserves room for any address before the primitive runs. When that
// is refused the resize gives null before calling anything: the old block
// stays registered, intact and releasable.
TEST_F(Primitives, AResizeTheIndexCannotReserveForLeavesTheBlockAlone) {
    InstallCountingPrimitives();
    auto *p = static_cast<unsigned char *>(Malloc(16));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5a, 16);
    ClearCalls();
    ClearIndexRequests();
    FailIndexRequests(1);
    EXPECT_EQ(Realloc(p, 4000), nullptr);
    ASSERT_EQ(IndexRequests().size(), 1u);  // a leaf ahead, refused
    EXPECT_TRUE(IndexRequests()[0].refused);
    EXPECT_TRUE(CalledExactly({}));
    EXPECT_TRUE(Texts("warn").empty());
    for (int i = 0; i < 16; ++i) ASSERT_EQ(p[i], 0x5a);
    EXPECT_EQ(HeaderOf(p).index, 0);

    // Once the index has its memory the same resize goes through.
    void *q = Realloc(p, 4000);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(static_cast<unsigned char *>(q)[15], 0x5a);
    EXPECT_EQ(HeaderOf(q).index, 0);
    Free(q);
    EXPECT_TRUE(Texts("warn").empty());
    EXPECT_EQ(LivePrimitiveBlocks(), 1);  // the table
}

// Bookkeeping never reaches the primitives beyond the table: a realloc
// primitive that refuses anything larger than the first table (8 KiB on
// 64-bit) still serves a full table of 1,024 blocks, and through all those
// registrations and releases the free primitive sees only the host's blocks.
TEST_F(Primitives, OnlyTheTableAndTheHostsBlocksReachThePrimitives) {
    InstallCountingPrimitives();
    set_zbx_realloc([](void *block, size_t size) -> void * {
        return size > 1024 * sizeof(void *) ? nullptr : std::realloc(block, size);
    });
    std::vector<void *> held;
    for (int i = 0; i < 1024; ++i) {
        held.push_back(Malloc(8 + static_cast<size_t>(i % 200)));
        ASSERT_NE(held.back(), nullptr) << "entry " << i;
    }
    EXPECT_EQ(Malloc(8), nullptr);  // the 1,025th needs a larger table: refused
    std::set<const void *> mine;
    for (const Call &c : Calls(Prim::kMalloc)) mine.insert(c.result);
    for (size_t i = 0; i < held.size(); i += 2) Free(held[i]);
    for (const Call &c : Calls(Prim::kFree)) EXPECT_EQ(mine.count(c.ptr), 1u);
    EXPECT_EQ(CallCount(Prim::kFree), 512 + 1);  // the refused block went back too
    EXPECT_EQ(ZembrixCheckAndFree(), 512);
}

}  // namespace
}  // namespace zt
