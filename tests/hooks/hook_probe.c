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
