/* An isolated fault sweep whose run 1 aborts: prints the command line the
 * sweep gives for running it again, as it gave it, and nothing else
 * (check_again_line.sh hands it to a shell). Its own arguments it ignores. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define ZEMBRIX_FAULTS_IMPLEMENTATION
#include <zembrix/faults.h>

static const char again[] = "Zembrix: to run it again alone: ";

static void keep_again(const char *text) {
    if (strncmp(text, again, sizeof again - 1) == 0) fputs(text + sizeof again - 1, stdout);
}

static void body(void *ctx) {
    void *a;
    (void)ctx;
    a = XZ_MALLOC(8);
    if (!a) abort();
    XZ_FREE(a);
}

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    zembrix_fail_report_to(keep_again, keep_again);
    return zembrix_fail_sweep_isolated(body, 0, 100) == 1 ? 0 : 1;
}
