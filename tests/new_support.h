// What the zembrix/new.h suites share: the leak check read as a list of
// places, and a type that counts its lives and can be made to throw.
#ifndef ZEMBRIX_TESTS_NEW_SUPPORT_H
#define ZEMBRIX_TESTS_NEW_SUPPORT_H

#include <zembrix/new.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "support.h"

namespace zt {

// The leak check's count and, in the located library, its report.
struct Leaks {
    int count = 0;
    std::string report;
};
Leaks CheckLeaks();

// The report's line for one block; "" in the plain library, which writes
// no report, so that `report.find(...)` expectations hold in both.
std::string Detail(const char *file, long line, std::size_t size);

// True where `pointer` is aligned to `align`.
bool AlignedTo(const void *pointer, std::size_t align);

// Counts constructions and destructions; the `throw_at`-th construction from
// now (1 = the next, 0 = never) throws.
struct Lives {
    static int built;
    static int destroyed;
    static int throw_at;
    static void Reset(int throw_at_ = 0);
    static void Born();  // throws when its turn has come
};

// A ZembrixTest that starts every test with Lives reset.
class NewTest : public ZembrixTest {
protected:
    void SetUp() override {
        ZembrixTest::SetUp();
        Lives::Reset();
    }
};

}  // namespace zt

#endif
