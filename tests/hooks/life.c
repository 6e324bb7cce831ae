/* A module the module tests load and unload: built as two libraries of
 * one layout (the second can land where the first was) and once linked at
 * a non-zero base. Without inlining or tail calls, as hook_probe.c. */
#include <stddef.h>

#define LIFE_API __attribute__((visibility("default")))

LIFE_API void *life_allocate(void *(*allocate)(size_t size), size_t size) { return allocate(size); }

static void *life_hidden(void *(*allocate)(size_t size), size_t size) { return allocate(size); }
LIFE_API void *life_via_hidden(void *(*allocate)(size_t size), size_t size) { return life_hidden(allocate, size); }
