// zembrix/faults.h in front of zembrix/new.h: an injected failure reaches
// every C++ form as the language's failure (std::bad_alloc, or null from
// the nothrow forms), leaves nothing registered, and a sweep over C++ code
// finds what its failure path loses.
#include <zembrix/faults.h>

#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "new_support.h"

namespace zt {
namespace {

struct Node : zembrix::tracked<Node> {
    explicit Node(int v = 0) : value(v) { Lives::Born(); }
    ~Node() { ++Lives::destroyed; }
    int value;
};

class NewUnderFaults : public NewTest {
protected:
    void TearDown() override {
        zembrix_fail_off();
        zembrix_fail_report_to(nullptr, nullptr);
        NewTest::TearDown();
    }
};

// Each form, with its first allocation refused: the form's own failure, no
// object built, no block registered; the allocation after it goes through.
TEST_F(NewUnderFaults, EachFormFailsAsTheLanguageSays) {
    using Map = std::map<int, int, std::less<int>, zembrix::allocator<std::pair<const int, int>>>;
    const struct {
        const char *form;
        void (*use)();
    } forms[] = {
        {"new", [] { delete new Node(1); }},
        {"ZEMBRIX_NEW", [] { delete ZEMBRIX_NEW Node(2); }},
        {"new[]", [] { delete[] new Node[2]{Node(3), Node(4)}; }},
        {"allocator", [] {
             std::vector<int, zembrix::allocator<int>> v(ZEMBRIX_PLACE);
             v.push_back(5);
         }},
        {"map", [] {
             Map m;
             m[6] = 6;
         }},
        {"make_unique", [] { (void)zembrix::make_unique<Node>(7); }},
        {"make_unique[]", [] { (void)zembrix::make_unique<int[]>(8); }},
        {"ZEMBRIX_MAKE_SHARED", [] { (void)ZEMBRIX_MAKE_SHARED(Node, 9); }},
    };
    for (const auto &f : forms) {
        Lives::Reset();
        zembrix_fail_after(1);
        EXPECT_THROW(f.use(), std::bad_alloc) << f.form;
        EXPECT_EQ(Lives::built, 0) << f.form;
        EXPECT_EQ(ZembrixCheckAndFree(), 0) << f.form;
        EXPECT_NO_THROW(f.use()) << f.form << ": only one allocation is refused";
        EXPECT_EQ(ZembrixCheckAndFree(), 0) << f.form;
    }
    EXPECT_TRUE(Texts("warn").empty());
}

TEST_F(NewUnderFaults, NothrowFormsGiveBackNullAndTheCountIsShared) {
    zembrix_fail_after(1);
    EXPECT_EQ(new (std::nothrow) Node(1), nullptr);
    EXPECT_EQ(Lives::built, 0);
    // The C macros and the C++ forms count in one sequence: the third host
    // allocation from here is the C++ one.
    zembrix_fail_after(3);
    void *a = XZ_MALLOC(8);
    void *b = XZ_MALLOC(8);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(new (std::nothrow) Node[3], nullptr);
    XZ_FREE(a);
    XZ_FREE(b);
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
}

// As the standard's operator new: the new-handler runs and the request is
// tried again, so a handler absorbs a single injected failure.
TEST_F(NewUnderFaults, ANewHandlerIsCalledAndTheRetrySucceeds) {
    static int handled;
    handled = 0;
    const std::new_handler before = std::set_new_handler([] { ++handled; });
    zembrix_fail_after(1);
    Node *n = nullptr;
    EXPECT_NO_THROW(n = new Node(1));
    std::set_new_handler(before);
    EXPECT_EQ(handled, 1);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->value, 1);
    delete n;
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
}

// A C++ body that loses its first node when the second allocation fails:
// the sweep names exactly that run and, in the located library, the node's
// place; a tidy body leaves the sweep with nothing.
void LeakFirstOnSecondFailure() {
    Node *first = new Node(1);  // new-faults: the node that leaks
    std::unique_ptr<Node> second(new Node(2));
    delete first;
}
void Tidy() {
    auto first = zembrix::make_unique<Node>(1);
    std::vector<std::string, zembrix::allocator<std::string>> names(ZEMBRIX_PLACE);
    names.emplace_back("tidy");
}

TEST_F(NewUnderFaults, TheSweepFindsTheRunWhoseFailurePathLeaks) {
    zembrix_fail_report_to(CaptureWarn, CaptureLog);
    EXPECT_EQ(zembrix::FailSweep(LeakFirstOnSecondFailure, 100), 1);
    const std::vector<std::string> log = Texts("log");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].rfind("Zembrix: fault sweep, run 2 (allocation 2 failed", 0), 0u) << log[0];
    std::string all;
    for (const std::string &text : log) all += text;
    const char *place = ZEMBRIX_CALLER_LINE ? __FILE__ : "new without a place";
    if (kLocated) EXPECT_NE(all.find(std::string("File: ") + place), std::string::npos) << all;
    ClearEvents();
    EXPECT_EQ(zembrix::FailSweep(Tidy, 100), 0);
    EXPECT_TRUE(Texts("log").empty());
}

}  // namespace
}  // namespace zt
