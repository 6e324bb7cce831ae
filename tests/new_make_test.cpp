// zembrix::make_unique and make_shared: smart pointers whose objects are
// Zembrix blocks, destroyed and released through Zembrix.
#include "new_support.h"

#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zt {
namespace {

struct Counted {
    int value;
    Counted() : value(0) { Lives::Born(); }
    explicit Counted(int a, int b = 0, int c = 0, int d = 0, int e = 0) : value(a + b + c + d + e) { Lives::Born(); }
    virtual ~Counted() { ++Lives::destroyed; }
};

struct Other {
    virtual ~Other() = default;
    long other = 1;
};
// Counted is its second base: a pointer to it is not the block's start.
struct Both : Other, Counted {
    Both() : Counted(9) {}
};

struct alignas(64) Wide {
    int value = 3;
};

using Makers = NewTest;

// The place each form reports, as the report's line (empty from the plain library).
std::string MadeAt(long line, const char *fixed, bool caller_line) {
    return caller_line ? Detail(__FILE__, line, 0) : Detail(fixed, 0, 0);
}

// One leaked result per form: where the check places it.
TEST_F(Makers, EachFormReportsItsPlace) {
    struct Case {
        const char *name;
        long line;
        bool caller_line;  // reports the caller's line
        const char *fixed;
    };
    const char *unique = "zembrix::make_unique without a place";
    const char *shared = "zembrix::make_shared without a place";
    std::vector<Case> cases;
    // Each case leaks its object on purpose; the check releases it.
    cases.push_back({"ZEMBRIX_MAKE_UNIQUE()", __LINE__, true, nullptr}); ZEMBRIX_MAKE_UNIQUE(Counted).release();
    cases.push_back({"ZEMBRIX_MAKE_UNIQUE(5)", __LINE__, true, nullptr}); ZEMBRIX_MAKE_UNIQUE(Counted, 1, 2, 3, 4, 5).release();
    cases.push_back({"ZEMBRIX_MAKE_UNIQUE[]", __LINE__, true, nullptr}); ZEMBRIX_MAKE_UNIQUE(Counted[], 2).release();
    cases.push_back({"make_unique()", __LINE__, ZEMBRIX_CALLER_LINE, unique}); zembrix::make_unique<Counted>().release();
    cases.push_back({"make_unique(4)", __LINE__, ZEMBRIX_CALLER_LINE, unique}); zembrix::make_unique<Counted>(1, 2, 3, 4).release();
    cases.push_back({"make_unique(5)", __LINE__, false, unique}); zembrix::make_unique<Counted>(1, 2, 3, 4, 5).release();
    cases.push_back({"make_unique[]", __LINE__, ZEMBRIX_CALLER_LINE, unique}); zembrix::make_unique<Counted[]>(2).release();
    alignas(std::shared_ptr<Counted>) unsigned char kept[5][sizeof(std::shared_ptr<Counted>)];
    cases.push_back({"ZEMBRIX_MAKE_SHARED()", __LINE__, true, nullptr}); new (kept[0]) std::shared_ptr<Counted>(ZEMBRIX_MAKE_SHARED(Counted));
    cases.push_back({"ZEMBRIX_MAKE_SHARED(5)", __LINE__, true, nullptr}); new (kept[1]) std::shared_ptr<Counted>(ZEMBRIX_MAKE_SHARED(Counted, 1, 2, 3, 4, 5));
    cases.push_back({"make_shared()", __LINE__, ZEMBRIX_CALLER_LINE, shared}); new (kept[2]) std::shared_ptr<Counted>(zembrix::make_shared<Counted>());
    cases.push_back({"make_shared(1)", __LINE__, ZEMBRIX_CALLER_LINE, shared}); new (kept[3]) std::shared_ptr<Counted>(zembrix::make_shared<Counted>(1));
    cases.push_back({"make_shared(5)", __LINE__, false, shared}); new (kept[4]) std::shared_ptr<Counted>(zembrix::make_shared<Counted>(1, 2, 3, 4, 5));
    const Leaks leaks = CheckLeaks();
    EXPECT_EQ(leaks.count, static_cast<int>(cases.size()));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string place = MadeAt(c.line, c.fixed, c.caller_line);
        place = place.substr(0, place.size() - 2);  // up to "size "
        EXPECT_NE(leaks.report.find(place), std::string::npos) << leaks.report;
    }
}

TEST_F(Makers, UniqueObjectsAreDestroyedAndReleased) {
    {
        auto one = zembrix::make_unique<Counted>(4);
        EXPECT_EQ(one->value, 4);
        auto wide = ZEMBRIX_MAKE_UNIQUE(Wide);
        EXPECT_TRUE(AlignedTo(wide.get(), alignof(Wide)));
        EXPECT_EQ(wide->value, 3);
        auto many = zembrix::make_unique<Counted[]>(5);
        EXPECT_EQ(many[4].value, 0);
        auto zeros = ZEMBRIX_MAKE_UNIQUE(long[], 8);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(zeros[i], 0);
        auto wides = ZEMBRIX_MAKE_UNIQUE(Wide[], 3);
        EXPECT_TRUE(AlignedTo(&wides[0], alignof(Wide)));
        auto none = zembrix::make_unique<Counted[]>(0);
        zembrix::unique_ptr<Counted> moved = std::move(one);
        EXPECT_EQ(moved->value, 4);
    }
    EXPECT_EQ(Lives::built, 6);
    EXPECT_EQ(Lives::destroyed, 6);
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
    EXPECT_TRUE(Texts("warn").empty());
}

// Held through a base that is not at the block's start: the whole object
// goes, through its virtual destructor.
TEST_F(Makers, AUniquePointerToABaseReleasesTheWholeObject) {
    {
        zembrix::unique_ptr<Counted> base = zembrix::make_unique<Both>();
        EXPECT_EQ(base->value, 9);
        zembrix::unique_ptr<Other> other = ZEMBRIX_MAKE_UNIQUE(Both);
        EXPECT_EQ(other->other, 1);
    }
    EXPECT_EQ(Lives::destroyed, 2);
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
    EXPECT_TRUE(Texts("warn").empty());
}

TEST_F(Makers, SharedObjectsAreReleasedWithTheLastOwner) {
    {
        std::shared_ptr<Counted> a = zembrix::make_shared<Counted>(2, 3);
        std::shared_ptr<Counted> b = a;
        a.reset();
        EXPECT_EQ(b->value, 5);
        std::shared_ptr<Wide> wide = ZEMBRIX_MAKE_SHARED(Wide);
        EXPECT_TRUE(AlignedTo(wide.get(), alignof(Wide)));
        std::weak_ptr<Counted> weak = b;
        b.reset();
        EXPECT_TRUE(weak.expired());
    }
    EXPECT_EQ(Lives::destroyed, 1);
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
}

// A throwing constructor leaves nothing registered; an array's built
// elements are destroyed.
TEST_F(Makers, AThrowingConstructorLeavesNothing) {
    Lives::Reset(1);
    EXPECT_THROW(zembrix::make_unique<Counted>(1), std::runtime_error);
    Lives::Reset(3);
    EXPECT_THROW(ZEMBRIX_MAKE_UNIQUE(Counted[], 5), std::runtime_error);
    EXPECT_EQ(Lives::built, 2);
    EXPECT_EQ(Lives::destroyed, 2);
    Lives::Reset(1);
    EXPECT_THROW(ZEMBRIX_MAKE_SHARED(Counted, 1), std::runtime_error);
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
    EXPECT_TRUE(Texts("warn").empty());
}

TEST_F(Makers, RefusalThrowsBadAlloc) {
    InstallCountingPrimitives();
    FailCalls(Prim::kMalloc, 1, 3);
    EXPECT_THROW(zembrix::make_unique<Counted>(), std::bad_alloc);
    EXPECT_THROW(zembrix::make_unique<Counted[]>(3), std::bad_alloc);
    EXPECT_THROW(zembrix::make_shared<Counted>(), std::bad_alloc);
    EXPECT_THROW(zembrix::make_unique<Wide[]>(SIZE_MAX / 2), std::bad_array_new_length);
    EXPECT_EQ(Lives::built, 0);
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
    EXPECT_EQ(LivePrimitiveBlocks(), 0);
}


// Beyond the library's alignment, with a destructor: its arrays are padded
// and counted.
struct alignas(64) WideCounted {
    WideCounted() { Lives::Born(); }
    ~WideCounted() { ++Lives::destroyed; }
    int value = 5;
};

template <class E>
class ArrayOwner : public NewTest {};
using ArrayElements = ::testing::Types<Counted, WideCounted>;
TYPED_TEST_SUITE(ArrayOwner, ArrayElements);

// Whatever an array owner holds, however it came by it (reset, release and
// adoption, move construction and assignment), it destroys exactly that
// array's elements: never the count of an array it held before.
TYPED_TEST(ArrayOwner, DestroysExactlyTheElementsOfTheArrayItHolds) {
    using E = TypeParam;
    {
        zembrix::unique_ptr<E[]> owner = zembrix::make_unique<E[]>(8);
        owner.reset(ZEMBRIX_MAKE_UNIQUE(E[], 2).release());
        EXPECT_EQ(Lives::destroyed, 8);
        EXPECT_TRUE(AlignedTo(owner.get(), alignof(E)));
        zembrix::unique_ptr<E[]> adopted(owner.release());
        zembrix::unique_ptr<E[]> moved(std::move(adopted));
        moved.reset();
        EXPECT_EQ(Lives::destroyed, 10);

        zembrix::unique_ptr<E[]> small = zembrix::make_unique<E[]>(3);
        zembrix::unique_ptr<E[]> large = zembrix::make_unique<E[]>(6);
        large = std::move(small);  // the 6 go, the 3 stay
        EXPECT_EQ(Lives::destroyed, 16);
        zembrix::unique_ptr<E[]> empty = zembrix::make_unique<E[]>(0);
        empty.reset(large.release());
        large.reset(zembrix::make_unique<E[]>(1).release());
    }
    EXPECT_EQ(Lives::built, 20);
    EXPECT_EQ(Lives::destroyed, 20);
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
    EXPECT_TRUE(Texts("warn").empty());
}

// The located report gives an array's whole block: its elements, the word
// in front that counts them when they have destructors to run (a whole
// alignment unit for an over-aligned type), and the padding beyond
// ZEMBRIX_MALLOC_ALIGN. Elements with nothing to destroy are not counted.
TEST_F(Makers, AnArrayReportsItsElementsAndItsCount) {
    constexpr std::size_t kWord = sizeof(std::size_t);
    constexpr std::size_t kWidePad = 64 > ZEMBRIX_MALLOC_ALIGN ? 64 : 0;
    const long counted = __LINE__ + 1;
    ZEMBRIX_MAKE_UNIQUE(Counted[], 3).release();
    const long wide = __LINE__ + 1;
    ZEMBRIX_MAKE_UNIQUE(WideCounted[], 2).release();
    const long flat = __LINE__ + 1;
    ZEMBRIX_MAKE_UNIQUE(int[], 5).release();
    const Leaks leaks = CheckLeaks();
    EXPECT_EQ(leaks.count, 3);
    EXPECT_NE(leaks.report.find(Detail(__FILE__, counted, kWord + 3 * sizeof(Counted))), std::string::npos)
        << leaks.report;
    EXPECT_NE(leaks.report.find(Detail(__FILE__, wide, 64 + 2 * sizeof(WideCounted) + kWidePad)), std::string::npos)
        << leaks.report;
    EXPECT_NE(leaks.report.find(Detail(__FILE__, flat, 5 * sizeof(int))), std::string::npos) << leaks.report;
}

// Aligned to exactly the library's alignment or less: no padding, and the
// report gives the object's own size.
TEST_F(Makers, TypesTheLibraryAlreadyAlignsAreNotPadded) {
    constexpr std::size_t kMax = alignof(std::max_align_t);
    constexpr std::size_t kMaxPad = kMax > ZEMBRIX_MALLOC_ALIGN ? kMax : 0;
    constexpr std::size_t kLongDoublePad = alignof(long double) > ZEMBRIX_MALLOC_ALIGN ? alignof(long double) : 0;
    const long one = __LINE__ + 1;
    ZEMBRIX_MAKE_UNIQUE(long double).release();
    const long max = __LINE__ + 1;
    ZEMBRIX_MAKE_UNIQUE(std::max_align_t).release();
    const long vector = __LINE__ + 1;
    std::vector<long double, zembrix::allocator<long double>> v(ZEMBRIX_PLACE);
    v.reserve(3);
    EXPECT_TRUE(AlignedTo(v.data(), alignof(long double)));
    alignas(decltype(v)) unsigned char kept[sizeof v];
    new (kept) decltype(v)(std::move(v));
    const Leaks leaks = CheckLeaks();
    EXPECT_EQ(leaks.count, 3);
    EXPECT_NE(leaks.report.find(Detail(__FILE__, one, sizeof(long double) + kLongDoublePad)), std::string::npos)
        << leaks.report;
    EXPECT_NE(leaks.report.find(Detail(__FILE__, max, sizeof(std::max_align_t) + kMaxPad)), std::string::npos)
        << leaks.report;
    EXPECT_NE(leaks.report.find(Detail(__FILE__, vector, 3 * sizeof(long double) + kLongDoublePad)),
              std::string::npos)
        << leaks.report;
}

}  // namespace
}  // namespace zt
