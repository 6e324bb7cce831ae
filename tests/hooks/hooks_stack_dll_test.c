/* A block leaked from a function of the program through a function of a
 * DLL, with the hooks at depth 16 (on Windows the frames come from
 * RtlCaptureStackBackTrace): the check's detail line, read by the C
 * collector, is one stacked site whose frames name, innermost first, the
 * DLL's function, the program's function and that function's caller, and
 * whose host frame is the program's function. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define ZEMBRIX_FAULTS_IMPLEMENTATION
#include <zembrix/faults.h>
#define ZEMBRIX_HOOKS_IMPLEMENTATION
#include <zembrix/hooks.h>
#include <zembrix/detail/collect.h>

#include "check.h"
#include "hook_probe.h"

#if defined(_WIN32)
#  define PROBE_MODULE "zembrix_hook_probe.dll"
#  define HOST_API __declspec(dllexport) __attribute__((noinline))
#else
#  define PROBE_MODULE "libzembrix_hook_probe.so"
#  define HOST_API __attribute__((visibility("default"), noinline))
#endif

#ifndef PROGRAM_MODULE
#  error PROGRAM_MODULE: the file name of the program, as the hooks name its module
#endif

/* Exported, so that the hooks find their names. */
HOST_API void *host_leak(size_t size) { return probe_direct(size); }
HOST_API void *host_caller(size_t size) { return host_leak(size); }

static zembrix_collect collector;
static void collect(const char *text) {
    if (zembrix_collect_text(&collector, text) == ZEMBRIX_COLLECT_OTHER) fputs(text, stdout);
}

static int names(const zembrix_stack_frame *f, const char *module, const char *symbol) {
    return f->module_length == strlen(module) && memcmp(f->module, module, f->module_length) == 0 &&
           (!symbol || (f->symbol_length == strlen(symbol) && memcmp(f->symbol, symbol, f->symbol_length) == 0));
}

int main(void) {
    static const struct {
        const char *module, *symbol; /* symbol NULL: any, or none */
    } kFrames[] = {{PROBE_MODULE, "probe_direct"}, {PROGRAM_MODULE, "host_leak"}, {PROGRAM_MODULE, "host_caller"}};
    const zembrix_site **sorted;
    const zembrix_site *site = NULL;
    zembrix_stack stack;
    zembrix_stack_frame frame;
    size_t n, i, at = 0;
    int released;

    (void)zembrix_hook_stack_depth(16);
    probe_use(zembrix_hook_malloc);
    CHECK(host_caller(24) != NULL, "no block");

    zembrix_collect_begin(&collector, (zembrix_sites *)0, "leak through a DLL", (const char *)0);
    SetZembrixWarnProc(collect);
    SetZembrixLogProc((LogProc)0);
    released = ZembrixCheckAndFree();
    SetZembrixWarnProc((WarnProc)0);
    zembrix_collect_end(&collector, released);
    CHECK(released == 1, "the check released %d blocks, not 1", released);

    n = zembrix_sites_sorted(&collector.check, &sorted);
    CHECK(n == 1 && sorted && sorted[0]->file, "%lu sites, not one with a place", (unsigned long)n);
    if (n >= 1 && sorted && sorted[0]->file) site = sorted[0];
    if (site) {
        printf("place: %s\nkey: %s\n", site->file, site->key_ ? site->key_ : "(none)");
        CHECK(site->line == 0 && site->key_ != NULL, "the collector did not key the place as a stack");
        CHECK(zembrix_stack_read(site->file, strlen(site->file), &stack), "not a stack: %s", site->file);
        CHECK(stack.count > 3 && stack.count <= 16, "%lu frames", (unsigned long)stack.count);
        for (i = 0; i < sizeof kFrames / sizeof kFrames[0]; ++i) {
            int read = zembrix_stack_next(&stack, &at, &frame);
            CHECK(read && names(&frame, kFrames[i].module, kFrames[i].symbol), "frame %lu is not %s: %s: %.*s",
                  (unsigned long)i, kFrames[i].module, kFrames[i].symbol, read ? (int)frame.length : 0,
                  read ? frame.text : "");
        }
        CHECK(stack.host == 1 && names(&stack.host_frame, PROGRAM_MODULE, "host_leak"),
              "the host frame is frame %lu, %.*s", (unsigned long)stack.host, (int)stack.host_frame.length,
              stack.host_frame.text ? stack.host_frame.text : "");
        /* The key: the DLL's frame, then the host frame; no path, nothing
         * of the callers past it. */
        if (site->key_) {
            const char *library = PROBE_MODULE ": probe_direct+0x", *host = " <- " PROGRAM_MODULE ": host_leak+0x";
            const char *at_host = strstr(site->key_, host);
            CHECK(strncmp(site->key_, library, strlen(library)) == 0 && at_host &&
                      !strstr(at_host + strlen(host), " <- ") && !strchr(site->key_, '['),
                  "key %s", site->key_);
        }
    }
    zembrix_collect_finish(&collector);
    printf("%d failed checks\n", failures);
    return failures != 0;
}
