/* The test program of the gated library: it holds the sweep, and the
 * library's allocations are refused in turn. Linked to the library, or
 * (built with GATED_BY_DLOPEN) loading it with dlopen from the path its
 * first argument names; a second argument, "unexported", says this program
 * does not export its symbols, so that the loaded library cannot reach the
 * countdown: the sweep must say so (-2) rather than find nothing. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#define ZEMBRIX_FAULTS_IMPLEMENTATION
#include <zembrix/faults.h>

#include "gated_copy.h"

static struct gated_pair *(*copy)(const char *, const char *);
static void (*release)(struct gated_pair *);
static int (*line_of)(int);
static int runs;
static char texts[4096];

static void body(void *ctx) {
    (void)ctx;
    ++runs;
    release(copy("left", "right"));
}

static void keep(const char *text) {
    if (strlen(texts) + strlen(text) < sizeof texts) strcat(texts, text);
}

int main(int argc, char **argv) {
    const int loaded = argc > 1, unexported = argc > 2 && strcmp(argv[2], "unexported") == 0;
    const char *how = !loaded ? "linked" : unexported ? "loaded, program's symbols not exported" : "loaded";
    int leaking, expected = unexported ? -2 : 1;
    char failed[200];
    if (loaded) {
#ifdef GATED_BY_DLOPEN
        void *library = dlopen(argv[1], RTLD_NOW);
        if (!library) {
            printf("gated sweep: %s\n", dlerror());
            return 1;
        }
        *(void **)&copy = dlsym(library, "gated_copy");
        *(void **)&release = dlsym(library, "gated_release");
        *(void **)&line_of = dlsym(library, "gated_line");
        if (!copy || !release || !line_of) return 1;
#endif
    } else {
#ifndef GATED_BY_DLOPEN
        copy = gated_copy;
        release = gated_release;
        line_of = gated_line;
#endif
    }
    zembrix_fail_report_to(keep, keep);
    leaking = zembrix_fail_sweep(body, NULL, 100);
    printf("gated sweep (%s): %d runs, %d leaking, %d expected\n%s", how, runs, leaking, expected, texts);
    if (leaking != expected) return 1;
    if (unexported) return strstr(texts, "no allocation of the body reached the countdown") ? 0 : 1;
    /* Three allocations, one run each, and the last with none failed; the
     * third's refusal loses the pair. */
    if (runs != 4) return 1;
#ifdef ZEMBRIX_LOCATED
    snprintf(failed, sizeof failed, "gated_copy.c, line %d): 1 block was still allocated after the run", line_of(1));
    if (!strstr(texts, "run 3 (allocation 3 failed at ") || !strstr(texts, failed)) return 1;
    snprintf(failed, sizeof failed, "gated_copy.c, line %d, size %u\n", line_of(0), (unsigned)sizeof(struct gated_pair));
    if (!strstr(texts, failed)) return 1;
#else
    snprintf(failed, sizeof failed, "run 3 (allocation 3 failed)");
    if (!strstr(texts, failed)) return 1;
#endif
    return 0;
}
