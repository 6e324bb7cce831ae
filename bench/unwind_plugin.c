/*
 * unwind_plugin.c - a module for bench/unwind_check.c, built twice with
 * frames of different sizes (PLUGIN_PAD) and without frame pointers, so
 * that an unwinder reading stale tables after one replaced the other gives
 * a wrong caller. With PLUGIN_PAD 2 and 40 both builds size their frames
 * with the same length of instruction, so the callback returns to the same
 * address in both: an unwinder that kept a rule per return address finds
 * it again.
 */
#ifndef PLUGIN_PAD
#  define PLUGIN_PAD 1
#endif

__attribute__((visibility("default"), noinline, optimize("no-optimize-sibling-calls"))) int plugin_call(
    int (*callback)(void)) {
    volatile char pad[PLUGIN_PAD * 64];
    int result;
    pad[0] = 1;
    result = callback();
    return result + pad[0];
}
