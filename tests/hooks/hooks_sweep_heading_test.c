/* The fault sweep's heading for a failure injected through zembrix/hooks.h,
 * as the sweep prints it: a run that fails the probe library's second
 * allocation leaks its first, and the heading names the program's frame
 * (the body) and the library's (probe_direct), with no path. ZembrixSite. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define ZEMBRIX_HOOKS_IMPLEMENTATION
#include <zembrix/hooks.h>
#define ZEMBRIX_FAULTS_IMPLEMENTATION
#include <zembrix/faults.h>

#include "check.h"
#include "hook_probe.h"

#define HOST_API __attribute__((visibility("default"), noinline))

static char headings[4096];

static void keep(const char *text) {
    if (strncmp(text, ZEMBRIX_PROTOCOL_HEADING, strlen(ZEMBRIX_PROTOCOL_HEADING)) == 0 &&
        strlen(headings) + strlen(text) < sizeof headings)
        strcat(headings, text);
}

HOST_API void sweep_body(void *ctx) {
    void *first = probe_direct(8), *second;
    (void)ctx;
    if (!first) return;
    second = probe_direct(8);
    if (!second) return; /* the first is left over */
    zembrix_hook_free(second);
    zembrix_hook_free(first);
}

int main(void) {
    const char *line;
    probe_use(zembrix_hook_malloc);
    zembrix_fail_report_to(keep, keep);
    CHECK(zembrix_fail_sweep(sweep_body, NULL, 10) == 1, "one run leaked: %s", headings);
    line = strstr(headings, "(allocation 2 failed at ");
    CHECK(line != NULL, "no heading names the failed allocation: %s", headings);
    if (line) {
        const char *end = strchr(line, '\n');
        const size_t n = end ? (size_t)(end - line) : strlen(line);
        char place[1024];
        snprintf(place, sizeof place, "%.*s", (int)n, line);
        CHECK(strstr(place, "failed at zembrix_hooks_sweep_heading: sweep_body+0x") != NULL,
              "the program's frame first: %s", place);
        CHECK(strstr(place, ", through libzembrix_hook_probe.so: probe_direct+0x") != NULL,
              "then the library's: %s", place);
        CHECK(strchr(place, '/') == NULL && strchr(place, '[') == NULL, "no path, no address: %s", place);
    }
    if (failures) printf("%d failed\n", failures);
    return failures != 0;
}
