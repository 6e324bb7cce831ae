/* A consumer's C host using the installed helpers: a fault sweep whose
 * second failure forgets a block, its records written as JSON, and a
 * refused release that the at-exit check turns into exit status 5. */
#include <stdio.h>

#include <zembrix/check_at_exit.h>
#define ZEMBRIX_FAULTS_IMPLEMENTATION
#include <zembrix/faults.h>
#define ZEMBRIX_REPORT_IMPLEMENTATION
#include <zembrix/report.h>

static void body(void *ctx) {
    char *name = XZ_STRDUP("consumer"); /* consumer: leaked here */
    char *copy;
    (void)ctx;
    if (!name) return;
    copy = (char *)XZ_MALLOC(16);
    if (!copy) return; /* name is forgotten */
    XZ_FREE(copy);
    XZ_FREE(name);
}

int main(void) {
    int leaking, local = 0;
    if (zembrix_check_at_exit(5) != 0) return 1;
    zembrix_fail_report_to(zembrix_at_exit_warn, zembrix_report_log); /* refusals stay counted */
    leaking = zembrix_fail_sweep(body, NULL, 10);
    printf("consumer sweep: %d leaking run\n", leaking);
    zembrix_report_write_json(stdout);
    zembrix_report_clear();
    XZ_FREE(&local); /* refused: exit status 5 */
    return 0;
}
