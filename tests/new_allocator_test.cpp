// zembrix::allocator: the standard containers' blocks are Zembrix blocks at
// the place the allocator was given, through growth, moves and swaps.
#include "new_support.h"

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zt {
namespace {

// Runs standard containers over zembrix::allocator and compares what they leave behind with what
// the leak check finds. A container meant to leak is built in raw storage, so its destructor does
// not run and its blocks are still registered at the check. Where nothing should leak, containers
// are destroyed or emptied first: the check releases what it finds, and a live owner would then
// release the same block again.
template <class T>
using A = zembrix::allocator<T>;
using Vector = std::vector<int, A<int>>;
using Map = std::map<int, int, std::less<int>, A<std::pair<const int, int>>>;
using Hash = std::unordered_map<int, int, std::hash<int>, std::equal_to<int>, A<std::pair<const int, int>>>;
using String = std::basic_string<char, std::char_traits<char>, A<char>>;
// alignas also rounds sizeof up to 64, so once a buffer's start is aligned, its later elements are
// too.
struct alignas(64) Wide {
    int value;
};
using WideVector = std::vector<Wide, A<Wide>>;

// The moves, swaps and copies below show the propagation choices; that any
// two allocators are interchangeable no container behaviour here tells.
static_assert(std::allocator_traits<A<int>>::is_always_equal::value, "any allocator releases any block");

using Allocator = NewTest;

// Builds a container in storage that is never destroyed, so the check finds
// its blocks: every one of them must be at `line` of this file.
template <class C, class Fill>
void ExpectEveryBlockAt(long line, const C &made, Fill fill) {
    alignas(C) unsigned char storage[sizeof(C)];
    // A copy, so the allocator comes through select_on_container_copy_construction and the place
    // checked has to survive that as well.
    C *c = new (storage) C(made);
    fill(*c);
    const Leaks leaks = CheckLeaks();
    EXPECT_GT(leaks.count, 0);
    // The plain library writes no report, so there the count is all that can be checked.
    if (!kLocated) return;
    std::size_t details = 0;
    // Stops before the number, since one container's blocks differ in size: a hash table has nodes
    // and a bucket array.
    const std::string place = "File: " + std::string(__FILE__) + ", line " + std::to_string(line) + ", size ";
    for (std::size_t at = leaks.report.find("File: "); at != std::string::npos; at = leaks.report.find("File: ", at + 1)) {
        ++details;
        EXPECT_EQ(leaks.report.compare(at, place.size(), place), 0) << leaks.report;
    }
    // Without this, a report with no "File: " in it would pass, the loop having compared nothing.
    EXPECT_GT(details, 0u);
}

TEST_F(Allocator, EveryContainerReportsThePlaceItWasBuiltWith) {
    // ZEMBRIX_PLACE must stay on the very next line; a line put between the two makes the expected
    // place wrong.
    long line = __LINE__ + 1;
    ExpectEveryBlockAt(line, Vector(ZEMBRIX_PLACE), [](Vector &v) {
        for (int i = 0; i < 100; ++i) v.push_back(i);
    });
    line = __LINE__ + 1;
    ExpectEveryBlockAt(line, Map(ZEMBRIX_PLACE), [](Map &m) {
        for (int i = 0; i < 50; ++i) m[i] = i;
    });
    line = __LINE__ + 1;
    ExpectEveryBlockAt(line, Hash(ZEMBRIX_PLACE), [](Hash &h) {
        for (int i = 0; i < 50; ++i) h[i] = i;
    });
    line = __LINE__ + 1;
    // 200 characters outgrow the string's internal buffer, which would otherwise leave no block to
    // find.
    ExpectEveryBlockAt(line, String(ZEMBRIX_PLACE), [](String &s) { s.assign(200, 'x'); });
}

// The plain library's allocator holds nothing, so a container costs what it
// costs with std::allocator; the located one holds its place.
TEST(AllocatorSize, PlainContainersAreAsSmallAsWithStdAllocator) {
    struct Size {
        const char *container;
        std::size_t with_zembrix, with_std;
    };
    const Size sizes[] = {
        {"vector", sizeof(std::vector<int, A<int>>), sizeof(std::vector<int>)},
        {"string", sizeof(String), sizeof(std::string)},
        {"map", sizeof(Map), sizeof(std::map<int, int>)},
        {"deque", sizeof(std::deque<int, A<int>>), sizeof(std::deque<int>)},
    };
    if (kLocated) {
        EXPECT_EQ(sizeof(A<int>), sizeof(zembrix::place));
        for (const Size &size : sizes) EXPECT_GT(size.with_zembrix, size.with_std) << size.container;
        return;
    }
    // Emptiness is what lets a container store its allocator without growing.
    EXPECT_TRUE(std::is_empty<A<int>>::value);
    EXPECT_TRUE(std::is_empty<A<Wide>>::value);
    for (const Size &size : sizes) EXPECT_EQ(size.with_zembrix, size.with_std) << size.container;
}

TEST_F(Allocator, AContainerWithoutAPlaceSaysSo) {
    alignas(Vector) unsigned char storage[sizeof(Vector)];
    (new (storage) Vector)->push_back(1);
    const Leaks leaks = CheckLeaks();
    EXPECT_EQ(leaks.count, 1);
    EXPECT_NE(leaks.report.find(Detail("zembrix::allocator without a place", 0, sizeof(int))), std::string::npos)
        << leaks.report;
}

TEST_F(Allocator, GrowthAndShrinkingLeaveOneBlock) {
    {
        Vector v(ZEMBRIX_PLACE);
        for (int i = 0; i < 1000; ++i) v.push_back(i);
        v.resize(10);
        // resize(10) keeps the capacity reached by 1000 elements; this moves the ten into a buffer
        // of their own. The standard makes it only a request, so the capacity check relies on the
        // library honouring it.
        v.shrink_to_fit();
        EXPECT_EQ(v.capacity(), 10u);
        EXPECT_EQ(v[9], 9);
        String s("a text long enough to live on the heap", ZEMBRIX_PLACE);
        s += s;
        s.resize(5);
        s.shrink_to_fit();
        EXPECT_EQ(s, "a tex");
        alignas(Vector) unsigned char storage[sizeof(Vector)];
        new (storage) Vector(std::move(v));  // v's one block, leaked
    }
    EXPECT_TRUE(Texts("warn").empty());
    EXPECT_EQ(ZembrixCheckAndFree(), 1);
}

TEST_F(Allocator, OverAlignedElementsAreAligned) {
    WideVector v;
    // Forty elements force several growths, and each new buffer has its alignment checked.
    for (int i = 0; i < 40; ++i) {
        v.push_back(Wide{i});
        ASSERT_TRUE(AlignedTo(v.data(), alignof(Wide)));
    }
    v.shrink_to_fit();
    EXPECT_TRUE(AlignedTo(v.data(), alignof(Wide)));
    // v is still in scope, so its buffer has to go before the check counts it.
    v = WideVector();
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
}

// Moves and swaps take the buffer and its place; a copy-assigned container
// keeps its own place. Nothing is copied or released twice.
TEST_F(Allocator, MovesAndSwapsCarryThePlaceWithTheBuffer) {
    const zembrix::place first = ZEMBRIX_PLACE, second = ZEMBRIX_PLACE;
    Vector a(first), b(second);
    a.assign(100, 1);
    b.assign(200, 2);
    // This address is followed from b to a, c and d; an unchanged data() shows the buffer was
    // handed over, not copied.
    const int *b_data = b.data();
    a = std::move(b);
    EXPECT_EQ(a.data(), b_data);
    EXPECT_EQ(a.get_allocator().where().line(), second.line());
    Vector c(std::move(a), A<int>(first));  // equal allocators: the buffer moves
    EXPECT_EQ(c.data(), b_data);
    Vector d(first);
    d.assign(3, 3);
    swap(c, d);
    EXPECT_EQ(d.data(), b_data);
    EXPECT_EQ(d.get_allocator().where().line(), first.line());
    EXPECT_EQ(c.get_allocator().where().line(), first.line());
    Vector e(second);
    e = d;  // copy assignment: e keeps its place
    EXPECT_EQ(e.get_allocator().where().line(), second.line());
    // b's 200 elements, which reached d through a, c and the swap.
    EXPECT_EQ(e.size(), 200u);

    Map m1(first), m2(second);
    m1[1] = 1;
    m2[2] = 2;
    m1.swap(m2);
    EXPECT_EQ(m1.count(2), 1u);
    String s1("a first string, long enough for the heap", first), s2(second);
    s2 = std::move(s1);
    EXPECT_EQ(s2.size(), 40u);
}

TEST_F(Allocator, AllocatorsOfAnyTypeAreEqualAndShareThePlace) {
    const A<int> ints(ZEMBRIX_PLACE);
    // The same conversion a container makes when it rebinds its allocator to a node type.
    const A<double> doubles(ints);
    EXPECT_TRUE(ints == doubles);
    // A<int>() was given no place and still compares equal: the place takes no part in equality.
    EXPECT_FALSE(ints != A<int>());
    EXPECT_EQ(doubles.where().line(), ints.where().line());
    A<double> other;
    double *p = other.allocate(3);
    A<double>(ints).deallocate(p, 3);  // any of them releases any block
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
    EXPECT_TRUE(Texts("warn").empty());
}

TEST_F(Allocator, AllocateSharedIsOneBlockAtThePlace) {
    const long line = __LINE__ + 1;
    // Object and control block share one allocation, hence a leak count of 1 and not 2.
    std::shared_ptr<int> p = std::allocate_shared<int>(A<int>(ZEMBRIX_PLACE), 42);
    std::shared_ptr<int> copy = p;
    EXPECT_EQ(*copy, 42);
    p.reset();
    alignas(std::shared_ptr<int>) unsigned char storage[sizeof copy];
    new (storage) std::shared_ptr<int>(std::move(copy));  // never released
    const Leaks leaks = CheckLeaks();
    EXPECT_EQ(leaks.count, 1);
    const std::string place = Detail(__FILE__, line, 0);
    // Cuts the "0" and newline after "size ", because the control block's size is up to the
    // library. In the plain library the string is empty: the subtraction wraps and substr clamps
    // it, giving "" again.
    EXPECT_NE(leaks.report.find(place.substr(0, place.size() - 2)), std::string::npos) << leaks.report;
}

TEST_F(Allocator, RefusalThrowsAndLeavesTheContainerAsItWas) {
    Vector v(ZEMBRIX_PLACE);
    v.assign(4, 7);
    InstallCountingPrimitives();
    FailCalls(Prim::kMalloc, 1);
    // The new buffer is requested before the old one is touched, so a refusal leaves the four
    // sevens in place.
    EXPECT_THROW(v.reserve(1000), std::bad_alloc);
    EXPECT_EQ(v.size(), 4u);
    EXPECT_EQ(v[3], 7);
    // Refused for its size; this type derives from std::bad_alloc, so expecting it by name tells
    // an impossible count from exhausted memory.
    EXPECT_THROW(A<int>().allocate(A<int>().max_size() + 1), std::bad_array_new_length);
    v = Vector();
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
}

// Two threads build and destroy containers at once.
TEST_F(Allocator, TwoThreadsBuildAndDestroyContainers) {
    auto work = [](int seed) {
        for (int round = 0; round < 200; ++round) {
            Hash h(ZEMBRIX_PLACE);
            std::vector<String, A<String>> texts(ZEMBRIX_PLACE);
            for (int i = 0; i < 50; ++i) {
                // Both seeds are nonzero, so the keys are distinct and h.size() is 50 below.
                h[i * seed] = i;
                // Forty characters put each text in a block of its own, besides the vector's
                // buffer.
                texts.emplace_back(40, static_cast<char>('a' + i % 26), texts.get_allocator());
            }
            Vector v(ZEMBRIX_PLACE);
            v.assign(h.size(), seed);
            v.shrink_to_fit();
        }
    };
    std::thread one(work, 3), two(work, 5);
    // Both threads must end before the check, or it would count and release blocks still in use.
    one.join();
    two.join();
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
    EXPECT_TRUE(Texts("warn").empty());
}

}  // namespace
}  // namespace zt
