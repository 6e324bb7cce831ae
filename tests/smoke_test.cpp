// First look: a block round-trips through every entry point.
#include "support.h"

#include <cstring>

namespace zt {
namespace {

using Smoke = ZembrixTest;

TEST_F(Smoke, AllocateUseReleaseAndCheck) {
    char *a = static_cast<char *>(Malloc(100));
    ASSERT_NE(a, nullptr);
    std::memset(a, 'x', 100);
    char *z = static_cast<char *>(Calloc(4, 25));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(z[i], 0);
    char *s = Strdup("hello");
    EXPECT_STREQ(s, "hello");
    a = static_cast<char *>(Realloc(a, 200));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a[99], 'x');
    Free(a);
    Free(z);
    EXPECT_TRUE(Texts("warn").empty());
    EXPECT_EQ(ZembrixCheckAndFree(), 1);  // the string
}

}  // namespace
}  // namespace zt
