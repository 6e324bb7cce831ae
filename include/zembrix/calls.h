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
 */
#ifndef ZEMBRIX_CALLS_H
#define ZEMBRIX_CALLS_H

#include <zembrix.h>

#ifdef ZEMBRIX_LOCATED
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
