// zembrix::make_unique and make_shared: smart pointers whose objects are
// Zembrix blocks, destroyed and released through Zembrix.
#include "new_support.h"

#include <memory>
#include <new>
#include <stdexcept>
#include <string>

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

// The place each form reports, as the report's line (empty in Bare).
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

}  // namespace
}  // namespace zt
