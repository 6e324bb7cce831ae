/* The hooks tests' one check: a failed condition is printed with its place
 * and counted, and the test goes on, so that one run shows every mismatch. */
#ifndef ZEMBRIX_TESTS_HOOKS_CHECK_H
#define ZEMBRIX_TESTS_HOOKS_CHECK_H

#include <stdio.h>

static int failures;
#define CHECK(condition, ...)                      \
    do {                                           \
        if (!(condition)) {                        \
            printf("%s:%d: ", __FILE__, __LINE__); \
            printf(__VA_ARGS__);                   \
            printf("\n");                          \
            ++failures;                            \
        }                                          \
    } while (0)

#endif
