/* A fault sweep in a shared object built with -fvisibility=hidden, with
 * its own copy of the collectors: stale_module_a (linked with the program)
 * and stale_module_b (loaded with dlopen) are this file, each with a body
 * that leaks at a line of its own. Their matches must reach one tally, the
 * process's, whichever way their code got in. */
#define ZEMBRIX_FAULTS_IMPLEMENTATION
#include <zembrix/faults.h>

static void module_a_body(void *ctx) {
    void *first = XZ_MALLOC(8); /* stale: module a leak */
    void *second;
    (void)ctx;
    if (!first) return;
    second = XZ_MALLOC(16);
    if (second) XZ_FREE(second);
    if (second) XZ_FREE(first);
}

static void module_b_body(void *ctx) {
    void *first = XZ_MALLOC(8); /* stale: module b leak */
    void *second;
    (void)ctx;
    if (!first) return;
    second = XZ_MALLOC(16);
    if (second) XZ_FREE(second);
    if (second) XZ_FREE(first);
}

#ifdef STALE_MODULE_B
__attribute__((visibility("default"))) int stale_module_b_sweep(void) {
    (void)module_a_body;
    return zembrix_fail_sweep(module_b_body, (void *)0, 10);
}
#else
__attribute__((visibility("default"))) int stale_module_a_sweep(void) {
    (void)module_b_body;
    return zembrix_fail_sweep(module_a_body, (void *)0, 10);
}
#endif
