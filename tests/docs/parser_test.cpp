// The GoogleTest program whose output the unit-test guide shows: one test
// leaks a block, one suite keeps a block from SetUpTestSuite. Each guide
// block runs one of them (tools/doc-outputs.sh names the filter).
#include <cstring>

#include <gtest/gtest.h>

#include <zembrix/calls.h>
#include <zembrix/gtest.h>

namespace {

char *copy_of(const char *text) {
    char *copy = static_cast<char *>(XZ_MALLOC(std::strlen(text) + 1));
    if (copy) std::strcpy(copy, text);
    return copy;
}

TEST(Parser, KeepsItsBuffer) {
    char *buffer = copy_of("key = a value of 24 b");
    ASSERT_NE(buffer, nullptr);  // and never released: the listener finds it
}

class Tokens : public ::testing::Test {
protected:
    static void SetUpTestSuite() { table_ = XZ_MALLOC(40); }  // kept across tests: wrong
    static void *table_;
};
void *Tokens::table_ = nullptr;

TEST_F(Tokens, First) { EXPECT_NE(table_, nullptr); }
TEST_F(Tokens, Second) { EXPECT_NE(table_, nullptr); }

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    zembrix::AddLeakCheckListener();
    return RUN_ALL_TESTS();
}
