/*
 * zembrix/replace.h - routes malloc, calloc, realloc, free and strdup onto
 * Zembrix for the source files that include it, without editing their calls.
 *
 * Include it after every system header (it includes <stdlib.h> and
 * <string.h> itself, so later inclusions of those are harmless). Each name
 * becomes a function-like macro: a call `malloc(n)` is routed, while the bare
 * name (a function pointer such as `&free`) is left to the C library.
 *
 * What it cannot do, and what to do instead:
 * - Memory allocated by code that does not include it (another library, the
 *   C library's own strdup called from there, getline, asprintf...) must not
 *   be released through it: the release is refused as a wild pointer with a
 *   warning, and the block is never released. Write `(free)(p)`: the name in
 *   parentheses is not a macro call, so it reaches the C library's free.
 * - A block from it must not reach the C library's free or realloc (code
 *   that does not include this header, `(free)(p)`, a pointer to free) nor
 *   C++'s delete: the pointer is not one the C library handed out, and the
 *   program crashes inside the C library, whose message ("free(): invalid
 *   pointer", or none, a segmentation fault) does not name Zembrix. Release
 *   it with free() in a file that includes this header.
 * - realloc(p, 0) keeps p as a live block of 0 bytes, where glibc's realloc
 *   releases it and gives back NULL; left alone it is reported as a leak of
 *   size 0. Call free(p) to release a block.
 * - In C++, qualified calls (std::malloc, ::free) become ill-formed; include
 *   it only in sources that call the unqualified names.
 */
#ifndef ZEMBRIX_REPLACE_H
#define ZEMBRIX_REPLACE_H

#include <stdlib.h>
#include <string.h>

#include <zembrix/calls.h>

#undef malloc
#undef calloc
#undef realloc
#undef free
#undef strdup
#define malloc(size) XZ_MALLOC(size)
#define calloc(count, size) XZ_CALLOC(count, size)
#define realloc(ptr, size) XZ_REALLOC(ptr, size)
#define free(ptr) XZ_FREE(ptr)
#define strdup(text) XZ_STRDUP(text)

#endif /* ZEMBRIX_REPLACE_H */
