/* zembrix/report.h fed a large leak report: how long reading it and writing
 * it out take, and the peak resident memory.
 *
 *   report_bench located|plain SITES LINES
 *
 * located: one test's heading counting LINES blocks, then LINES detail lines
 *          cycling over SITES places (SITES / 1000 files of up to 1000 lines).
 * plain:   LINES headings of one block each, as the plain library's tests
 *          give them, cycling over SITES test names (no detail lines).
 * Prints: "read_s write_s maxrss_kb records" (wall seconds; kilobytes).
 * The same source builds against any report.h (tools: bench/report-compare.sh
 * builds it against the one on main too). */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#define ZEMBRIX_REPORT_IMPLEMENTATION
#include <zembrix/report.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
    const zembrix_leak_record *records;
    char text[160];
    long sites, lines, i;
    int located;
    double start, read_s, write_s;
    struct rusage usage;
    FILE *sink;
    if (argc != 4 || (strcmp(argv[1], "located") != 0 && strcmp(argv[1], "plain") != 0)) {
        fprintf(stderr, "usage: report_bench located|plain SITES LINES\n");
        return 2;
    }
    located = strcmp(argv[1], "located") == 0;
    sites = atol(argv[2]);
    lines = atol(argv[3]);
    if (sites < 1 || lines < 1) return 2;

    start = now();
    if (located) {
        snprintf(text, sizeof text,
                 "Zembrix: Bench.Located: %ld blocks were still allocated after the test (now released)\n", lines);
        zembrix_report_log(text);
        zembrix_report_log("Memory Leak!\n");
        for (i = 0; i < lines; ++i) {
            const long site = i % sites;
            snprintf(text, sizeof text, "File: src/module_%ld.c, line %ld, size %ld\n", site / 1000, site % 1000 + 1,
                     32 + site % 7);
            zembrix_report_log(text);
        }
    } else {
        for (i = 0; i < lines; ++i) {
            snprintf(text, sizeof text,
                     "Zembrix: Bench.Test%ld: 1 block was still allocated after the test (now released)\n", i % sites);
            zembrix_report_log(text);
            zembrix_report_log("Memory Leak!\n");
        }
    }
    read_s = now() - start;

    sink = fopen("/dev/null", "w");
    if (!sink) return 1;
    start = now();
    if (zembrix_report_write_json(sink) != 0 || zembrix_report_write_sarif(sink) != 0) return 1;
    write_s = now() - start;
    fclose(sink);

    getrusage(RUSAGE_SELF, &usage);
    printf("%.3f %.3f %ld %lu\n", read_s, write_s, (long)usage.ru_maxrss,
           (unsigned long)zembrix_report_records(&records));
    zembrix_report_clear();
    return 0;
}
