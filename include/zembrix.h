/*
 * zembrix.h - leak-checking allocation library, public interface.
 *
 * Define ZEMBRIX_LOCATED exactly when the program links ZembrixSite, and
 * never when it links ZembrixBare:
 *     cc app.c -DZEMBRIX_LOCATED -lZembrixSite      cc app.c -lZembrixBare
 * On ELF platforms (Linux, the BSDs) built with GCC or Clang, a mismatch
 * stops the link: the libraries version their names (ZEMBRIX_SITE_1,
 * ZEMBRIX_BARE_1) and this header refers to the five allocation calls at the
 * version of the library it was compiled for, so a file compiled without
 * ZEMBRIX_LOCATED and linked with ZembrixSite fails with
 *     undefined reference to `xz_malloc@ZEMBRIX_BARE_1'
 * Elsewhere (Windows DLLs, Apple's linker) nothing catches it: such a
 * program passes no file and line, and the library reports whatever it finds
 * in their place. CMake's Zembrix::Site and pkg-config's zembrix-site define
 * it for you. ZEMBRIX_NO_SYMBOL_VERSIONS drops the versioned references (for
 * a copy of the library built without its version script).
 *
 * A host calls xz_malloc / xz_calloc / xz_realloc / xz_free / xz_strdup in
 * place of the C library's functions. Every block is recorded in a
 * process-wide registry; releasing a pointer the library did not hand out, or
 * released already, is refused with a warning; ZembrixCheckAndFree releases
 * every block still registered and gives back their number.
 *
 * Two libraries are built from one source:
 *   ZembrixBare  - plain argument lists, the check only counts.
 *   ZembrixSite  - built with ZEMBRIX_LOCATED: every allocation and release
 *                  also takes the caller's file and line, and the check
 *                  writes a leak report.
 *
 * Usable from C99 and C++. All functions may be called from any thread.
 */
#ifndef ZEMBRIX_H
#define ZEMBRIX_H

#include <stddef.h>
#include <stdint.h>

#define ZEMBRIX_VERSION_MAJOR 1
#define ZEMBRIX_VERSION_MINOR 3
#define ZEMBRIX_VERSION_PATCH 0

/* -------------------------------------------------------------- platform
 *
 * What differs between platforms: how names leave a shared library, and the
 * alignment the platform's C library malloc guarantees. The latter is a
 * property of the C library, not of the compiler or language reading this
 * header, so it is fixed per platform rather than taken from max_align_t,
 * which compilers disagree on (on 32-bit x86 GCC says 16, Clang 8).
 */
#if defined(_WIN32) || defined(__CYGWIN__)
#  if defined(ZEMBRIX_BUILDING)
#    define ZEMBRIX_API __declspec(dllexport)
#  else
#    define ZEMBRIX_API __declspec(dllimport)
#  endif
#  if defined(_WIN64) || defined(__CYGWIN__)
#    define ZEMBRIX_MALLOC_ALIGN 16
#  else
#    define ZEMBRIX_MALLOC_ALIGN 8 /* the Windows C runtimes' malloc on 32-bit x86 */
#  endif
#elif defined(__GNUC__) || defined(__clang__)
#  define ZEMBRIX_API __attribute__((visibility("default")))
#else
#  define ZEMBRIX_API
#endif

#if !defined(ZEMBRIX_MALLOC_ALIGN)
#  if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__)
#    define ZEMBRIX_MALLOC_ALIGN 16 /* glibc, musl and the BSD and Apple C libraries */
#  elif defined(__cplusplus) && __cplusplus >= 201103L
#    define ZEMBRIX_MALLOC_ALIGN alignof(max_align_t)
#  elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#    define ZEMBRIX_MALLOC_ALIGN _Alignof(max_align_t)
#  else
#    define ZEMBRIX_MALLOC_ALIGN 16
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------- block header
 *
 * Every block handed out is laid out as
 *
 *     block address                      host's pointer
 *     |                                  |
 *     v                                  v
 *     +----------------------------------+---------------------------+
 *     | zbx_block_header, padded to      | host's data: exactly the   |
 *     | ZEMBRIX_HEADER_SIZE bytes        | size asked for             |
 *     +----------------------------------+---------------------------+
 *
 * The padding keeps the host's pointer as aligned as the C library's
 * malloc would give it. The header belongs to the library: a host must not
 * write to it.
 */
typedef struct zbx_block_header {
    int32_t index; /* slot of the registry that holds this block */
#ifdef ZEMBRIX_LOCATED
    const char *file; /* caller's file name, kept by pointer, never copied */
    int32_t line;     /* caller's line number */
    size_t size;      /* bytes the host asked for (calloc: count * size) */
#endif
} zbx_block_header;

/* The name this alignment had before it was fixed per platform. */
#define ZEMBRIX_MAX_ALIGN ZEMBRIX_MALLOC_ALIGN

/* Bytes between a block address and the host's pointer. */
#define ZEMBRIX_HEADER_SIZE \
  (((sizeof(zbx_block_header) + ZEMBRIX_MALLOC_ALIGN - 1) / ZEMBRIX_MALLOC_ALIGN) * ZEMBRIX_MALLOC_ALIGN)

/* -------------------------------------------------------- callback types
 *
 * A text handed to a WarnProc or LogProc is one complete, NUL-terminated
 * message with '\n' line ends; it is valid only during the call, so a
 * procedure that keeps it must copy it.
 */
typedef void (*WarnProc)(const char *text);
typedef void (*LogProc)(const char *text);
typedef void (*AnticipateFreeProc)(const char *file, int32_t line);

/* ------------------------------------------------------ primitive types */
typedef void *(*zbx_malloc_fn)(size_t size);
typedef void *(*zbx_calloc_fn)(size_t count, size_t size);
typedef void *(*zbx_realloc_fn)(void *block, size_t size);
typedef void (*zbx_free_fn)(void *block);
typedef void *(*zbx_memcpy_fn)(void *dst, const void *src, size_t length);
typedef char *(*zbx_strcpy_fn)(char *dst, const char *src);
typedef size_t (*zbx_strlen_fn)(const char *text);

/* --------------------------------------------------------------- setters
 *
 * Each setter stores one function; the next call that needs the slot uses
 * it. Passing NULL restores the default (the C library's function, the
 * standard-error writer, or "no log procedure" for SetZembrixLogProc).
 * Setters take no lock and may be called from anywhere, callbacks included.
 *
 * NOT REENTRANT: some primitives and callbacks run while the registry lock
 * is held - realloc (table growth and all of xz_realloc), memcpy (header
 * writes and reads), and during ZembrixCheckAndFree free and the log and
 * warn procedures. No primitive or callback may call xz_* or
 * ZembrixCheckAndFree: the lock is not recursive and the call would wait
 * for it forever.
 *
 * In the plain library the log and anticipate-free procedures are stored
 * but never called.
 */
ZEMBRIX_API void set_zbx_malloc(zbx_malloc_fn fn);
ZEMBRIX_API void set_zbx_calloc(zbx_calloc_fn fn);
ZEMBRIX_API void set_zbx_realloc(zbx_realloc_fn fn);
ZEMBRIX_API void set_zbx_free(zbx_free_fn fn);
ZEMBRIX_API void set_zbx_memcpy(zbx_memcpy_fn fn);
ZEMBRIX_API void set_zbx_strcpy(zbx_strcpy_fn fn);
ZEMBRIX_API void set_zbx_strlen(zbx_strlen_fn fn);
ZEMBRIX_API void SetZembrixWarnProc(WarnProc fn);
ZEMBRIX_API void SetZembrixLogProc(LogProc fn);
ZEMBRIX_API void SetZembrixAnticipateFreeProc(AnticipateFreeProc fn);

/* ---------------------------------------------------- allocation functions
 *
 * Failure gives back NULL, with no message. A request whose size plus the
 * header does not fit in size_t gives back NULL. xz_free of NULL does
 * nothing; xz_free or xz_realloc of a pointer this library does not hold
 * warns through the warn procedure and releases nothing.
 */
#ifdef ZEMBRIX_LOCATED
/* `file` is kept by pointer: it must outlive every report of the block. */
ZEMBRIX_API void *xz_malloc(size_t size, const char *file, int32_t line);
ZEMBRIX_API void *xz_calloc(size_t count, size_t size, const char *file, int32_t line);
ZEMBRIX_API void *xz_realloc(void *ptr, size_t size, const char *file, int32_t line);
ZEMBRIX_API void xz_free(void *ptr, const char *file, int32_t line);
ZEMBRIX_API char *xz_strdup(const char *text, const char *file, int32_t line);
/* Convenience: xz_malloc(n, ZEMBRIX_HERE) */
#  define ZEMBRIX_HERE __FILE__, __LINE__
#else
ZEMBRIX_API void *xz_malloc(size_t size);
ZEMBRIX_API void *xz_calloc(size_t count, size_t size);
ZEMBRIX_API void *xz_realloc(void *ptr, size_t size);
ZEMBRIX_API void xz_free(void *ptr);
ZEMBRIX_API char *xz_strdup(const char *text);
#endif

/* The two libraries' argument lists differ for these five, so each file's
 * references name the version of the library it was compiled for: an
 * unreferenced name emits nothing, and a reference without a version (an
 * older host, dlsym) still finds the library's default. */
#if defined(__ELF__) && (defined(__GNUC__) || defined(__clang__)) && !defined(ZEMBRIX_BUILDING) && \
    !defined(ZEMBRIX_NO_SYMBOL_VERSIONS)
#  ifdef ZEMBRIX_LOCATED
#    define ZEMBRIX_SYMBOL_VERSION_ "ZEMBRIX_SITE_1"
#  else
#    define ZEMBRIX_SYMBOL_VERSION_ "ZEMBRIX_BARE_1"
#  endif
__asm__(".symver xz_malloc, xz_malloc@" ZEMBRIX_SYMBOL_VERSION_);
__asm__(".symver xz_calloc, xz_calloc@" ZEMBRIX_SYMBOL_VERSION_);
__asm__(".symver xz_realloc, xz_realloc@" ZEMBRIX_SYMBOL_VERSION_);
__asm__(".symver xz_free, xz_free@" ZEMBRIX_SYMBOL_VERSION_);
__asm__(".symver xz_strdup, xz_strdup@" ZEMBRIX_SYMBOL_VERSION_);
#  undef ZEMBRIX_SYMBOL_VERSION_
#endif

/* ------------------------------------------------------------ leak check
 *
 * Releases every block still registered, tears the registry down and gives
 * back how many blocks there were. The located library also writes a leak
 * report: details to the log procedure (or the warn procedure if none is
 * set), the summary to the warn procedure. May be called at any moment and
 * more than once; lifetime totals carry over into later reports.
 */
ZEMBRIX_API int ZembrixCheckAndFree(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZEMBRIX_H */
