/* A host whose blocks carry the call stacks zembrix/hooks.h writes as their
 * places (line 0): two host frames into one library function, one of them
 * reached from two callers, and one stack through more library frames; it
 * writes report.h's JSON and SARIF of them.
 *   stack_report_probe OUT.json OUT.sarif
 * check_stack_report.py has zembrix-report read the JSON and compares. */
#include <stdio.h>

#include <zembrix/calls.h>
#define ZEMBRIX_REPORT_IMPLEMENTATION
#include <zembrix/report.h>

#define LIB "libxml2.so.2: xmlStrdup+0x3f [/usr/lib/x86_64-linux-gnu/libxml2.so.2+0xcfdaf]"
#define PROP "libxml2.so.2: xmlGetProp+0x1b [/usr/lib/x86_64-linux-gnu/libxml2.so.2+0x6a10b]"
#define PARSE "catalog: parse_item+0x2a [/home/u/src/catalog/build/catalog+0x11ab]"
#define LOAD "catalog: load_catalog+0x51 [/home/u/src/catalog/build/catalog+0x1e21]"
#define MAIN "catalog: main+0x9 [/home/u/src/catalog/build/catalog+0x1f09]"

int main(int argc, char **argv) {
    FILE *json, *sarif;
    if (argc != 3) return 2;
    xz_malloc(10, LIB " <- " PARSE " <- " MAIN, 0);
    xz_malloc(20, LIB " <- " PARSE " <- " LOAD " <- " MAIN, 0);
    xz_malloc(7, LIB " <- " LOAD " <- " MAIN, 0);
    xz_malloc(3, LIB " <- " PROP " <- " LOAD, 0);
    if (zembrix_report_check() != 4) return 1;
    json = fopen(argv[1], "w");
    sarif = fopen(argv[2], "w");
    if (!json || !sarif || zembrix_report_write_json(json) != 0 || zembrix_report_write_sarif(sarif) != 0) return 1;
    fclose(json);
    fclose(sarif);
    zembrix_report_clear();
    return 0;
}
