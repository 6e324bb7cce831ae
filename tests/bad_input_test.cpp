// Bad input at the edges of the address space and of size_t, beyond the
// foreign pointers and oversized requests the entry point tests already try:
// host pointers whose block address wraps round, and a string whose length
// leaves no room for the header. (The model fuzzer throws arbitrary
// addresses, sizes and file names at both libraries as well.)
#include "support.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zt {
namespace {

using BadInput = ZembrixTest;

constexpr char kWild[] = "Wild pointer!\nNot allocated, or freed already\nAttempt made to free it - ignored.\n";

std::string WildAt(const char *file, int32_t line) {
    if constexpr (!kLocated) return kWild;
    return std::string(kWild) + "At: " + file + ": Line " + std::to_string(line) + "\n";
}

// The block address is the host pointer minus H; below H that wraps round to
// the top of the address space, and near the top it points at memory no
// process has. None of these may be read through, and none is null but H.
TEST_F(BadInput, PointersAtTheEdgesOfTheAddressSpaceAreWild) {
    void *held = Malloc(8);  // a live registry, so lookups have a table to search
    const uintptr_t edges[] = {
        1, H - 1, H + 1, 2 * H - 1, 4096,
        UINTPTR_MAX, UINTPTR_MAX - H + 1, UINTPTR_MAX - 15, UINTPTR_MAX / 2 + 1,
    };
    InstallCountingPrimitives();
    SetZembrixAnticipateFreeProc(CaptureAnticipate);
    for (uintptr_t value : edges) {
        SCOPED_TRACE(value);
        void *ptr = reinterpret_cast<void *>(value);
        ClearEvents();
        Free(ptr, "edge.c", 7);
        std::vector<std::string> warnings = Texts("warn");
        EXPECT_EQ(warnings, std::vector<std::string>{WildAt("edge.c", 7)});
        EXPECT_EQ(Texts("anticipate").size(), kLocated ? 1u : 0u);

        ClearEvents();
        EXPECT_EQ(Realloc(ptr, 16, "edge.c", 8), nullptr);
        EXPECT_EQ(Texts("warn"), std::vector<std::string>{WildAt("edge.c", 8)});
    }
    for (int p = 0; p < static_cast<int>(Prim::kCount); ++p) {
        EXPECT_EQ(CallCount(static_cast<Prim>(p)), 0) << "primitive " << p;
    }
    ClearEvents();
    Free(held);
    EXPECT_TRUE(Texts("warn").empty());
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
}

// xz_strdup asks for length + 1 + H bytes. A length near SIZE_MAX (a strlen
// primitive can claim one) must not wrap that round into a small block the
// copy would then overrun.
size_t g_claimed_length = 0;
size_t ClaimedStrlen(const char *) { return g_claimed_length; }

TEST_F(BadInput, StrdupOfALengthWithNoRoomForTheHeaderGivesNull) {
    void *held = Malloc(8);  // the table exists: no growth among the calls
    InstallCountingPrimitives();
    set_zbx_strlen(ClaimedStrlen);
    const size_t refused_before_malloc[] = {SIZE_MAX, SIZE_MAX - 1, SIZE_MAX - H, SIZE_MAX - H + 1};
    for (size_t length : refused_before_malloc) {
        SCOPED_TRACE(length);
        g_claimed_length = length;
        EXPECT_EQ(Strdup("short"), nullptr);
    }
    EXPECT_EQ(CallCount(Prim::kMalloc), 0);
    EXPECT_EQ(CallCount(Prim::kStrcpy), 0);

    // The longest length that still fits goes to malloc whole, and nothing is
    // copied when malloc refuses.
    g_claimed_length = SIZE_MAX - H - 1;
    FailCalls(Prim::kMalloc, 1);
    EXPECT_EQ(Strdup("short"), nullptr);
    const std::vector<Call> asked = Calls(Prim::kMalloc);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].a, SIZE_MAX);
    EXPECT_EQ(CallCount(Prim::kStrcpy), 0);

    set_zbx_strlen(nullptr);
    Free(held);
    EXPECT_TRUE(Texts("warn").empty());
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
}

}  // namespace
}  // namespace zt
