/* Built without inlining or tail calls (see CMakeLists.txt): every function
 * here keeps its own frame and its call, so the places are known. */
#define HOOK_PROBE_BUILDING
#include "hook_probe.h"

static void *(*allocator)(size_t size);

void probe_use(void *(*allocate)(size_t size)) { allocator = allocate; }

void *probe_direct(size_t size) { return allocator(size); }

static void *probe_hidden(size_t size) { return allocator(size); }
void *probe_via_hidden(size_t size) { return probe_hidden(size); }

void *probe_wrapper(size_t size) { return allocator(size); }
void *probe_through_wrapper(size_t size) { return probe_wrapper(size); }

/* Six wrappers deep, more than the first short walk of the stack takes. */
void *probe_chain_1(size_t size) { return allocator(size); }
void *probe_chain_2(size_t size) { return probe_chain_1(size); }
void *probe_chain_3(size_t size) { return probe_chain_2(size); }
void *probe_chain_4(size_t size) { return probe_chain_3(size); }
void *probe_chain_5(size_t size) { return probe_chain_4(size); }
void *probe_chain_6(size_t size) { return probe_chain_5(size); }
void *probe_through_chain(size_t size) { return probe_chain_6(size); }
