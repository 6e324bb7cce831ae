/* A host that leaks blocks of several shapes (a folded run, an odd file
 * name, a name that starts like a network path, a place with no line), and
 * a test's blocks under the listener's heading (no place, its source file
 * named), and writes the records and sites as JSON and SARIF.
 *   report_probe OUT.json OUT.sarif
 * check_report.py reads both. */
#include <stdio.h>

#include <zembrix/calls.h>
#define ZEMBRIX_REPORT_IMPLEMENTATION
#include <zembrix/report.h>

#ifdef ZEMBRIX_LOCATED
#  define ODD_PLACE "odd \"name\", line 1, size 2.c"
#  define HOST_PLACE "//probe-host/share/x.c"
#  define MALLOC_AT(size, file) xz_malloc((size), (file), __LINE__)
#else
#  define MALLOC_AT(size, file) xz_malloc(size)
#endif

int main(int argc, char **argv) {
    FILE *json, *sarif;
    int i;
    if (argc != 3) return 2;
    for (i = 0; i < 3; ++i) XZ_MALLOC(24); /* probe: leaked here */
#ifdef ZEMBRIX_LOCATED
    MALLOC_AT(7, ODD_PLACE); /* probe: odd name */
    MALLOC_AT(9, HOST_PLACE); /* probe: host name */
    xz_malloc(11, "new without a place", 0);
#endif
    if (zembrix_report_check() <= 0) return 1;
    zembrix_report_log("Zembrix: Probe.Test (test at tests/probe_test.cpp:5): 2 blocks were still allocated after "
                       "the test (now released)\n");
    zembrix_report_log("Memory Leak!\n");
    json = fopen(argv[1], "w");
    sarif = fopen(argv[2], "w");
    if (!json || !sarif || zembrix_report_write_json(json) != 0 || zembrix_report_write_sarif(sarif) != 0) return 1;
    fclose(json);
    fclose(sarif);
    zembrix_report_clear();
    return 0;
}
