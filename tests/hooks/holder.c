/* A module that holds the hooks' implementation itself, its table capped at
 * one place: the module tests unload it while its blocks are still held. */
#define ZEMBRIX_HOOKS_MAX_PLACES 1
#define ZEMBRIX_HOOKS_NO_COUNTDOWN
#define ZEMBRIX_HOOKS_IMPLEMENTATION
#include <zembrix/hooks.h>

/* Two blocks from two calling addresses: the first at its place, the second
 * at the fixed place of a full table. */
__attribute__((visibility("default"))) void holder_allocate(void **first, void **second) {
    *first = zembrix_hook_malloc(8);
    *second = zembrix_hook_malloc(8);
}
