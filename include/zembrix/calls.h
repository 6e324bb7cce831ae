/*
 * zembrix/calls.h - one host source for both libraries.
 *
 *   char *name = (char *)XZ_STRDUP("report");
 *   XZ_FREE(name);
 *
 * Where ZEMBRIX_LOCATED is defined (linking Zembrix::Site or using the
 * zembrix-site pkg-config file defines it) each macro passes the caller's
 * __FILE__ and __LINE__ to the located library; elsewhere it makes the plain
 * call. The macros cost nothing beyond the call they stand for: the file name
 * is a string literal the compiler already has, kept by pointer.
 *
 * ZEMBRIX_LOCATED must match the library the program links: a host compiled
 * without it but linked with ZembrixSite passes too few arguments, and the
 * library reads garbage in their place.
 *
 * ZEMBRIX_FAIL_GATED: for the build of code under test. Defined, every
 * XZ_MALLOC, XZ_CALLOC, XZ_REALLOC and XZ_STRDUP first asks the fault
 * sweep's countdown (zembrix/faults.h) whether to fail, as a file that
 * includes faults.h does, without the code being edited. The countdown is
 * the one the program that holds the sweep defines
 * (ZEMBRIX_FAULTS_IMPLEMENTATION); the code reaches it through a weak
 * reference and asks it only when it is there, so the same build loads and
 * runs in a program with no sweep, where nothing fails (the cost: one test
 * of an address per allocation).
 * Where it works (docs/fault-sweeps.md has the table): on ELF with GCC or
 * Clang, in the test program, a static library and a linked shared library,
 * and in a dlopen'ed one only where the program exports its symbols
 * (-rdynamic); on Windows a plain reference, so not in a DLL (a build that
 * names itself one, _WINDLL, stops at an #error); elsewhere an #error.
 */
#ifndef ZEMBRIX_CALLS_H
#define ZEMBRIX_CALLS_H

#include <zembrix.h>

#ifdef ZEMBRIX_FAIL_GATED
#  ifdef __cplusplus
extern "C" {
#  endif
#  if defined(_WIN32) || defined(__CYGWIN__)
#    if defined(_WINDLL)
#      error \
          "ZEMBRIX_FAIL_GATED: a Windows DLL cannot reach the fault sweep's countdown in the test program; compile the code under test into the test program or a static library"
#    endif
int zembrix_fail_due(const char *file, int32_t line);
#    define ZEMBRIX_CALLS_REFUSED_(file, line) (zembrix_fail_due((file), (line)) != 0)
#  elif defined(__ELF__) && (defined(__GNUC__) || defined(__clang__))
/* Null in a program that holds no sweep; default visibility, so that a
 * library built with hidden symbols still looks for it in the program. */
int zembrix_fail_due(const char *file, int32_t line) __attribute__((weak, visibility("default")));
#    define ZEMBRIX_CALLS_REFUSED_(file, line) (zembrix_fail_due && zembrix_fail_due((file), (line)) != 0)
#  else
#    error \
        "ZEMBRIX_FAIL_GATED needs an ELF platform with GCC or Clang (or Windows, for code compiled into the test program or a static library)"
#  endif
#  ifdef __cplusplus
} /* extern "C" */
#  endif
#endif

#if defined(ZEMBRIX_CALLS_REFUSED_) && defined(ZEMBRIX_LOCATED)
#  define XZ_MALLOC(size) \
    (ZEMBRIX_CALLS_REFUSED_(__FILE__, __LINE__) ? (void *)0 : xz_malloc((size), __FILE__, __LINE__))
#  define XZ_CALLOC(count, size) \
    (ZEMBRIX_CALLS_REFUSED_(__FILE__, __LINE__) ? (void *)0 : xz_calloc((count), (size), __FILE__, __LINE__))
#  define XZ_REALLOC(ptr, size) \
    (ZEMBRIX_CALLS_REFUSED_(__FILE__, __LINE__) ? (void *)0 : xz_realloc((ptr), (size), __FILE__, __LINE__))
#  define XZ_FREE(ptr) xz_free((ptr), __FILE__, __LINE__)
#  define XZ_STRDUP(text) \
    (ZEMBRIX_CALLS_REFUSED_(__FILE__, __LINE__) ? (char *)0 : xz_strdup((text), __FILE__, __LINE__))
#elif defined(ZEMBRIX_CALLS_REFUSED_)
#  define XZ_MALLOC(size) (ZEMBRIX_CALLS_REFUSED_((const char *)0, 0) ? (void *)0 : xz_malloc(size))
#  define XZ_CALLOC(count, size) (ZEMBRIX_CALLS_REFUSED_((const char *)0, 0) ? (void *)0 : xz_calloc((count), (size)))
#  define XZ_REALLOC(ptr, size) (ZEMBRIX_CALLS_REFUSED_((const char *)0, 0) ? (void *)0 : xz_realloc((ptr), (size)))
#  define XZ_FREE(ptr) xz_free(ptr)
#  define XZ_STRDUP(text) (ZEMBRIX_CALLS_REFUSED_((const char *)0, 0) ? (char *)0 : xz_strdup(text))
#elif defined(ZEMBRIX_LOCATED)
#  define XZ_MALLOC(size) xz_malloc((size), __FILE__, __LINE__)
#  define XZ_CALLOC(count, size) xz_calloc((count), (size), __FILE__, __LINE__)
#  define XZ_REALLOC(ptr, size) xz_realloc((ptr), (size), __FILE__, __LINE__)
#  define XZ_FREE(ptr) xz_free((ptr), __FILE__, __LINE__)
#  define XZ_STRDUP(text) xz_strdup((text), __FILE__, __LINE__)
#else
#  define XZ_MALLOC(size) xz_malloc(size)
#  define XZ_CALLOC(count, size) xz_calloc((count), (size))
#  define XZ_REALLOC(ptr, size) xz_realloc((ptr), (size))
#  define XZ_FREE(ptr) xz_free(ptr)
#  define XZ_STRDUP(text) xz_strdup(text)
#endif

#endif /* ZEMBRIX_CALLS_H */
