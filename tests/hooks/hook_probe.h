/* A small library of the tests' own that allocates through whatever
 * allocator it is handed, as a C library that takes hooks does: the place
 * lookup is tried on a module, symbols and a wrapper the tests know. */
#ifndef ZEMBRIX_HOOK_PROBE_H
#define ZEMBRIX_HOOK_PROBE_H

#include <stddef.h>

#if defined(_WIN32)
#  ifdef HOOK_PROBE_BUILDING
#    define HOOK_PROBE_API __declspec(dllexport)
#  else
#    define HOOK_PROBE_API __declspec(dllimport)
#  endif
#else
#  define HOOK_PROBE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

HOOK_PROBE_API void probe_use(void *(*allocate)(size_t size));
/* Each allocates `size` bytes: from its own body; from a function the
 * library does not export; through probe_wrapper, an exported inner
 * wrapper of the kind zembrix_hook_skip looks through. */
HOOK_PROBE_API void *probe_direct(size_t size);
HOOK_PROBE_API void *probe_via_hidden(size_t size);
HOOK_PROBE_API void *probe_wrapper(size_t size);
HOOK_PROBE_API void *probe_through_wrapper(size_t size);
/* probe_through_chain calls probe_chain_6, which calls probe_chain_5, and
 * so on down to probe_chain_1, which allocates. */
HOOK_PROBE_API void *probe_chain_1(size_t size);
HOOK_PROBE_API void *probe_chain_2(size_t size);
HOOK_PROBE_API void *probe_chain_3(size_t size);
HOOK_PROBE_API void *probe_chain_4(size_t size);
HOOK_PROBE_API void *probe_chain_5(size_t size);
HOOK_PROBE_API void *probe_chain_6(size_t size);
HOOK_PROBE_API void *probe_through_chain(size_t size);

#ifdef __cplusplus
}
#endif

#endif
