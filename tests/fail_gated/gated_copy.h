/* Code under test built as a shared library with ZEMBRIX_FAIL_GATED
 * (gated_copy.c): the programs here load it with and without a sweep. */
#ifndef ZEMBRIX_TESTS_GATED_COPY_H
#define ZEMBRIX_TESTS_GATED_COPY_H

#if defined(__GNUC__) || defined(__clang__)
#  define GATED_API __attribute__((visibility("default")))
#else
#  define GATED_API
#endif

/* A pair of copied names, or null when an allocation failed (then nothing
 * is left allocated, but for the leak planted on one failure path). */
struct gated_pair {
    char *first, *second;
};
GATED_API struct gated_pair *gated_copy(const char *first, const char *second);
GATED_API void gated_release(struct gated_pair *pair);
/* After a call: the line of the pair's allocation (0), which a refusal of
 * the second copy's (1) loses. */
GATED_API int gated_line(int which);

#endif
