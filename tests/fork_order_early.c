/* Linked ahead of fork_order.c: its constructor is the program's first use
 * of the library, made while the program's files are still being set up,
 * as a static object that allocates makes it. */
#include <zembrix/calls.h>

__attribute__((constructor)) static void first_use(void) {
    void *block = XZ_MALLOC(8);
    XZ_FREE(block);
}
