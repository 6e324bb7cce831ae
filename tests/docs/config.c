/* The fault sweep as the fault-sweep guide shows it: a loader that forgets
 * its first block when the second allocation fails. */
#include <stdio.h>
#include <string.h>

#define ZEMBRIX_FAULTS_IMPLEMENTATION
#include <zembrix/faults.h>

struct config {
    char *name;
    int size;
    int pad[9];
};

static void load(void *ctx) {
    struct config *c = (struct config *)XZ_MALLOC(sizeof *c);
    if (!c) return;
    c->name = XZ_STRDUP((const char *)ctx);
    if (!c->name) return; /* forgets c: the sweep finds it */
    XZ_FREE(c->name);
    XZ_FREE(c);
}

int main(void) {
    int leaking = zembrix_fail_sweep(load, "demo", 1000);
    printf("zembrix_fail_sweep gave back %d\n", leaking);
    return leaking == 0 ? 0 : 1;
}
