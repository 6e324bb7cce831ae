// zembrix::tracked: every new-expression of an opted-in class is a Zembrix
// block at its place, aligned as the class needs, and pairs with delete.
#include "new_support.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace zt {
namespace {

struct Widget : zembrix::tracked<Widget> {
    int value;
    explicit Widget(int v = 7) : value(v) { Lives::Born(); }
    ~Widget() { ++Lives::destroyed; }
};

// Beyond the library's alignment on every platform.
struct alignas(64) Wide : zembrix::tracked<Wide> {
    int value;
    explicit Wide(int v = 7) : value(v) { Lives::Born(); }
    ~Wide() { ++Lives::destroyed; }
};

// Aligned as the library's blocks already are on x86_64 (16), and beyond
// them where malloc gives 8: padded only there.
struct alignas(alignof(std::max_align_t)) Max : zembrix::tracked<Max> {
    long double value;
    explicit Max(int v = 7) : value(v) { Lives::Born(); }
    ~Max() { ++Lives::destroyed; }
};

// Nothing to destroy, so an array of it carries no cookie.
struct Flat : zembrix::tracked<Flat> {
    int cells[3];
};

constexpr std::size_t Pad(std::size_t align) { return align > ZEMBRIX_MALLOC_ALIGN ? align : 0; }

// The place plain new reports: the caller's line where the language gives it.
std::string PlainNewDetail(long line, std::size_t size) {
    return ZEMBRIX_CALLER_LINE ? Detail(__FILE__, line, size) : Detail("new without a place", 0, size);
}

// One allocation by each form. `make` notes the line it allocates on.
struct Form {
    const char *name;
    std::function<void *(long &line)> make;
    std::function<void(void *)> unmake;
    bool located;  // ZEMBRIX_NEW: the place is always the line
    long count;    // objects made
};

template <class T>
std::vector<Form> FormsOf() {
    auto one = [](void *p) { delete static_cast<T *>(p); };
    auto three = [](void *p) { delete[] static_cast<T *>(p); };
    return {
        {"ZEMBRIX_NEW", [](long &l) { l = __LINE__; return (void *)ZEMBRIX_NEW T(1); }, one, true, 1},
        {"ZEMBRIX_NEW[]", [](long &l) { l = __LINE__; return (void *)ZEMBRIX_NEW T[3]; }, three, true, 3},
        {"new", [](long &l) { l = __LINE__; return (void *)new T(1); }, one, false, 1},
        {"new[]", [](long &l) { l = __LINE__; return (void *)new T[3]; }, three, false, 3},
        {"nothrow new", [](long &l) { l = __LINE__; return (void *)new (std::nothrow) T(1); }, one, false, 1},
        {"nothrow new[]", [](long &l) { l = __LINE__; return (void *)new (std::nothrow) T[3]; }, three, false, 3},
    };
}

template <class T>
class Tracked : public NewTest {};
using Types = ::testing::Types<Widget, Max, Wide>;
TYPED_TEST_SUITE(Tracked, Types);
using TrackedClass = NewTest;

TYPED_TEST(Tracked, EveryFormIsABlockAtItsPlaceAlignedAndReleasedByDelete) {
    using T = TypeParam;
    for (const Form &form : FormsOf<T>()) {
        SCOPED_TRACE(form.name);
        // Leaked: the check finds one block where it was made.
        Lives::Reset();
        long line = 0;
        void *p = form.make(line);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(AlignedTo(p, alignof(T)));
        const Leaks leaks = CheckLeaks();
        EXPECT_EQ(leaks.count, 1);
        // An array's size is the compiler's request, its cookie included.
        const std::string place = form.located ? Detail(__FILE__, line, 0) : PlainNewDetail(line, 0);
        const std::string prefix = place.substr(0, place.size() - 2);  // up to "size "
        EXPECT_NE(leaks.report.find(prefix), std::string::npos) << leaks.report;
        if (kLocated && form.count == 1) {
            const std::size_t size = sizeof(T) + Pad(alignof(T));
            EXPECT_NE(leaks.report.find(prefix + std::to_string(size) + "\n"), std::string::npos) << leaks.report;
        }

        // Released: nothing left, every object destroyed, no warning.
        Lives::Reset();
        form.unmake(form.make(line));
        EXPECT_EQ(Lives::built, form.count);
        EXPECT_EQ(Lives::destroyed, form.count);
        EXPECT_EQ(ZembrixCheckAndFree(), 0);
        EXPECT_TRUE(Texts("warn").empty());
    }
}

// A constructor that throws: the matching delete releases the block, and the
// elements an array had built are destroyed.
TYPED_TEST(Tracked, AThrowingConstructorLeavesNothing) {
    using T = TypeParam;
    for (const Form &form : FormsOf<T>()) {
        SCOPED_TRACE(form.name);
        Lives::Reset(form.count == 1 ? 1 : 2);  // an array's second element
        long line = 0;
        EXPECT_THROW(form.make(line), std::runtime_error);
        EXPECT_EQ(Lives::destroyed, Lives::built);
        EXPECT_EQ(ZembrixCheckAndFree(), 0);
        EXPECT_TRUE(Texts("warn").empty());
    }
}

TEST_F(TrackedClass, AnArrayWithoutDestructorsReportsItsElementsExactly) {
    const long line = __LINE__ + 1;
    Flat *cells = ZEMBRIX_NEW Flat[5];
    ASSERT_NE(cells, nullptr);
    const Leaks leaks = CheckLeaks();
    EXPECT_EQ(leaks.count, 1);
    EXPECT_NE(leaks.report.find(Detail(__FILE__, line, 5 * sizeof(Flat))), std::string::npos) << leaks.report;
}

TEST_F(TrackedClass, RefusalFollowsTheLanguage) {
    InstallCountingPrimitives();
    FailCalls(Prim::kMalloc, 1, 2);
    EXPECT_EQ(new (std::nothrow) Wide, nullptr);
    EXPECT_THROW(new Wide, std::bad_alloc);
    FailCalls(Prim::kMalloc, 1, 2);
    EXPECT_EQ(new (std::nothrow) Widget[4], nullptr);
    EXPECT_THROW(ZEMBRIX_NEW Widget[4], std::bad_alloc);
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
    EXPECT_EQ(LivePrimitiveBlocks(), 0);
}

// The new-handler a host installs is called on a refusal, as the standard's
// operator new calls it; once it has made room, the retry succeeds.
void *g_reserve = nullptr;
int g_handler_calls = 0;
void GiveBackReserve() {
    ++g_handler_calls;
    ::operator delete(g_reserve);
    g_reserve = nullptr;
    std::set_new_handler(nullptr);
}

TEST_F(TrackedClass, TheNewHandlerRunsAndTheRetrySucceeds) {
    InstallCountingPrimitives();
    g_reserve = ::operator new(64);
    g_handler_calls = 0;
    std::set_new_handler(GiveBackReserve);
    FailCalls(Prim::kMalloc, 1);
    Widget *w = new Widget(5);
    EXPECT_EQ(g_handler_calls, 1);
    EXPECT_EQ(w->value, 5);
    delete w;
    // With no handler left, the next refusal throws.
    FailCalls(Prim::kMalloc, 1);
    EXPECT_THROW(new Widget, std::bad_alloc);
    EXPECT_EQ(g_handler_calls, 1);
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
}

// A handler that gives up throws std::bad_alloc; the nothrow form turns that
// into null.
void GiveUp() {
    ++g_handler_calls;
    throw std::bad_alloc();
}

TEST_F(TrackedClass, NothrowNewGivesNullWhenTheHandlerGivesUp) {
    InstallCountingPrimitives();
    g_handler_calls = 0;
    std::set_new_handler(GiveUp);
    FailCalls(Prim::kMalloc, 1);
    Widget *w = new (std::nothrow) Widget;
    std::set_new_handler(nullptr);
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(g_handler_calls, 1);
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
}

TEST_F(TrackedClass, NonAllocatingPlacementRegistersNothing) {
    alignas(Wide) unsigned char buffer[sizeof(Wide)];
    Lives::Reset();
    Wide *w = new (buffer) Wide(3);
    EXPECT_EQ(static_cast<void *>(w), static_cast<void *>(buffer));
    w->~Wide();
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
}

// ::new takes the C++ runtime's memory, which delete then hands to the
// library: refused with the wild-pointer warning, nothing released.
TEST_F(TrackedClass, GlobalNewThenDeleteIsRefusedAsAWildPointer) {
    Widget *w = ::new Widget;
    delete w;
    const std::vector<std::string> warnings = Texts("warn");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Wild pointer!", 0), 0u) << warnings[0];
    if (kLocated) {
        EXPECT_NE(warnings[0].find("At: delete of a zembrix::tracked class: Line 0"), std::string::npos);
    }
    ::operator delete(w);  // the runtime's block, its object already destroyed
}

// A sized delete's size is the object's (a derived class's, an array's
// with its cookie): it says nothing of the block's alignment.
TEST_F(TrackedClass, ExplicitSizedAndAlignedFormsPairUp) {
    for (std::size_t size : {std::size_t{4}, std::size_t{40}, std::size_t{100}, std::size_t{4096}}) {
        SCOPED_TRACE(size);
        void *p = Widget::operator new(size);
        Widget::operator delete(p, size);
        void *many = Widget::operator new[](size);
        Widget::operator delete[](many, size);
    }
#if defined(__cpp_aligned_new)
    void *q = Widget::operator new(100, std::align_val_t(256));
    EXPECT_TRUE(AlignedTo(q, 256));
    Widget::operator delete(q, 100, std::align_val_t(256));
    void *r = Flat::operator new[](40, std::align_val_t(128), ZEMBRIX_PLACE);
    EXPECT_TRUE(AlignedTo(r, 128));
    Flat::operator delete[](r, std::align_val_t(128));
#endif
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
    EXPECT_TRUE(Texts("warn").empty());
}

// A derived class uses its base's operators.
struct Gadget : Widget {
    double extra[4] = {};
};

TEST_F(TrackedClass, ADerivedClassIsTrackedThroughItsBase) {
    Gadget *g = ZEMBRIX_NEW Gadget;
    Gadget *many = new Gadget[2];
    delete g;
    delete[] many;
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
    EXPECT_TRUE(Texts("warn").empty());
}

// Aligned beyond its tracked base. Its base's operators learn its alignment
// only from the language's aligned new; without it (C++11, C++14,
// -fno-aligned-new) new would misalign it, and only the makers, which
// align to the type they are given, may make it.
struct alignas(64) WideGadget : Widget {
    int more = 0;
};

TEST_F(TrackedClass, ADerivedClassAlignedBeyondItsBaseIsAlignedWhereTheLanguageAllows) {
    Lives::Reset();
    {
        zembrix::unique_ptr<WideGadget> made = ZEMBRIX_MAKE_UNIQUE(WideGadget);
        EXPECT_TRUE(AlignedTo(made.get(), alignof(WideGadget)));
        std::shared_ptr<WideGadget> shared = zembrix::make_shared<WideGadget>();
        EXPECT_TRUE(AlignedTo(shared.get(), alignof(WideGadget)));
        zembrix::unique_ptr<WideGadget[]> many = zembrix::make_unique<WideGadget[]>(3);
        EXPECT_TRUE(AlignedTo(&many[1], alignof(WideGadget)));
#if defined(__cpp_aligned_new) && __cpp_aligned_new >= 201606L
        WideGadget *one = new WideGadget;
        WideGadget *located = ZEMBRIX_NEW WideGadget;
        WideGadget *array = new WideGadget[3];
        WideGadget *none = new (std::nothrow) WideGadget;
        for (WideGadget *p : {one, located, array + 1, none}) EXPECT_TRUE(AlignedTo(p, alignof(WideGadget)));
        delete one;
        delete located;
        delete[] array;
        delete none;
#endif
    }
    EXPECT_EQ(Lives::destroyed, Lives::built);
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
    EXPECT_TRUE(Texts("warn").empty());
}

}  // namespace
}  // namespace zt
