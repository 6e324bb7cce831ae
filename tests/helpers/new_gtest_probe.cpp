// A GoogleTest program with the leak-check listener and zembrix/new.h: each
// leaking test leaves one block by one C++ form, one test is clean.
// check_helper_run.cmake runs it and finds each failure with its line.
#include <gtest/gtest.h>

#include <new>
#include <vector>

#include <zembrix/gtest.h>
#include <zembrix/new.h>

namespace {

struct Widget : zembrix::tracked<Widget> {
    int value = 1;
};

using Ints = std::vector<int, zembrix::allocator<int>>;

TEST(NewProbe, LeaksATrackedObject) {
    Widget *w = ZEMBRIX_NEW Widget;  // probe: tracked leaked here
    ASSERT_NE(w, nullptr);
}

TEST(NewProbe, LeaksAContainer) {
    // The container object lives on the stack and is never destroyed: its
    // buffer, a Zembrix block, is what is left.
    alignas(Ints) unsigned char storage[sizeof(Ints)];
    Ints *kept = new (storage) Ints(ZEMBRIX_PLACE);  // probe: container leaked here
    kept->assign(6, 7);
}

TEST(NewProbe, LeaksAMakeUniqueResult) {
    Widget *w = ZEMBRIX_MAKE_UNIQUE(Widget).release();  // probe: unique leaked here
    ASSERT_NE(w, nullptr);
}

TEST(NewProbe, Clean) {
    delete ZEMBRIX_NEW Widget;
    Ints v(ZEMBRIX_PLACE);
    v.assign(100, 1);
    auto u = ZEMBRIX_MAKE_UNIQUE(Widget);
    auto s = ZEMBRIX_MAKE_SHARED(Widget);
    EXPECT_EQ(u->value + s->value, 2);
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    zembrix::AddLeakCheckListener();
    return RUN_ALL_TESTS();
}
