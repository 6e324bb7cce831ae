/* An isolated fault sweep whose run 2 dereferences null and whose run 3
 * calls abort(): its report file names both crashes (check_crash_sweep.cmake).
 * With ZEMBRIX_PROBE_ABORT_AT_END set, the run in which no allocation fails
 * (run 4) aborts too, after its work: a crash with no failing allocation. */
#include <stdlib.h>

#define ZEMBRIX_FAULTS_IMPLEMENTATION
#include <zembrix/faults.h>

static void body(void *ctx) {
    char *a, *b, *c;
    volatile char *nowhere;
    (void)ctx;
    a = XZ_MALLOC(8);
    if (!a) return;
    b = XZ_MALLOC(8); /* probe: segfaults */
    if (!b) {
        nowhere = b;
        *nowhere = 1;
    }
    c = XZ_MALLOC(8); /* probe: aborts */
    if (!c) abort();
    XZ_FREE(c);
    XZ_FREE(b);
    XZ_FREE(a);
    if (getenv("ZEMBRIX_PROBE_ABORT_AT_END")) abort();
}

int main(void) {
    const int found = zembrix_fail_sweep_isolated(body, 0, 100);
    const int crashes = getenv("ZEMBRIX_PROBE_ABORT_AT_END") ? 3 : 2;
    return found == crashes && zembrix_fail_sweep_crashes() == crashes ? 0 : 1;
}
