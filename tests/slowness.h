// How much work a test may afford in the build it runs in. Sanitizers and an
// emulator (ZEMBRIX_TESTS_SLOW, set by the build) make each step several
// times dearer, valgrind some fifty times; a long test scales its counts down
// there rather than time out.
#ifndef ZEMBRIX_TESTS_SLOWNESS_H
#define ZEMBRIX_TESTS_SLOWNESS_H

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#endif

namespace zt::slowness {

inline bool UnderValgrind() {
#ifdef RUNNING_ON_VALGRIND
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

inline constexpr bool kSlowBuild =
#ifdef ZEMBRIX_TESTS_SLOW
    true;
#else
    false;
#endif

// `native` in an ordinary build, `slow` under sanitizers or an emulator,
// `valgrind` under valgrind.
inline long Scaled(long native, long slow, long valgrind) {
    if (UnderValgrind()) return valgrind;
    return kSlowBuild ? slow : native;
}

}  // namespace zt::slowness

#endif
