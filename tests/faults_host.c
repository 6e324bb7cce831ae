/* C bodies for the fault sweep tests, and the one file of the suite that
 * holds zembrix/faults.h's state, compiled as C. The calls are the C
 * library's names routed by zembrix/replace.h, included first to show that
 * the header's own use of the C library is not routed. */
#include <zembrix/replace.h>
#define ZEMBRIX_FAULTS_IMPLEMENTATION
#include <zembrix/faults.h>

#include "faults_host.h"

const char *const faults_host_file = __FILE__;

#define RUN ((struct faults_host_run *)run)

void faults_host_leaky_third(void *run) {
    char *a, *b, *c;
    ++RUN->runs;
    a = malloc(8); RUN->first_line = __LINE__;
    if (!a) return;
    b = malloc(16);
    if (!b) {
        free(a);
        return;
    }
    c = malloc(24); RUN->third_line = __LINE__;
    if (!c) {
        free(b); /* a is forgotten */
        return;
    }
    free(c);
    free(b);
    free(a);
}

void faults_host_tidy(void *run) {
    char *name, *grown;
    int *counts;
    ++RUN->runs;
    name = strdup("tidy");
    if (!name) return;
    counts = calloc(4, sizeof *counts);
    if (!counts) goto name_only;
    grown = realloc(name, 64);
    if (!grown) goto both;
    name = grown;
    strcpy(name + 4, " and grown");
both:
    free(counts);
name_only:
    free(name);
}

void faults_host_endless(void *run) {
    ++RUN->runs;
    for (;;) {
        void *p = malloc(8);
        if (!p) return;
        free(p);
    }
}

#ifdef ZEMBRIX_LOCATED
#  define UNGATED_MALLOC(size) xz_malloc((size), __FILE__, __LINE__)
#else
#  define UNGATED_MALLOC(size) xz_malloc(size)
#endif

void faults_host_table_growth(void *run) {
    static void *filler[1024];
    void *a = 0, *b = 0;
    int i;
    ++RUN->runs;
    for (i = 0; i < 1024; ++i) filler[i] = UNGATED_MALLOC(8);
    a = malloc(8);
    if (a) b = malloc(8);
    free(b);
    free(a);
    for (i = 0; i < 1024; ++i) free(filler[i]);
}

void faults_host_resizes(void *run) {
    char *p, *q, *r;
    ++RUN->runs;
    p = malloc(8);
    if (!p) return;
    q = realloc(p, 0);
    if (!q) {
        free(p); /* refused: still the host's */
        return;
    }
    r = realloc(q, 64);
    if (!r) {
        free(q);
        return;
    }
    free(r);
}

void faults_host_resize_idiom(void *run) {
    char *p;
    ++RUN->runs;
    p = malloc(8);
    if (!p) return;
    p = realloc(p, 64);
    free(p);
}

void faults_host_leaky_when_whole(void *run) {
    char *a, *b;
    ++RUN->runs;
    a = malloc(8); RUN->first_line = __LINE__;
    if (!a) return;
    b = malloc(16);
    if (!b) {
        free(a);
        return;
    }
    free(b); /* a is kept: forgotten only on the path where nothing failed */
}

void faults_host_ungated(void *run) {
    void *p;
    ++RUN->runs;
    p = UNGATED_MALLOC(8);
#ifdef ZEMBRIX_LOCATED
    xz_free(p, __FILE__, __LINE__);
#else
    xz_free(p);
#endif
}

#define NEST ((struct faults_host_nest *)nest)

void faults_host_nesting(void *nest) {
    const int slot = NEST->outer.runs;
    if (slot < 8) NEST->inner_results[slot] = zembrix_fail_sweep(faults_host_tidy, &NEST->inner, 100);
    faults_host_leaky_third(&NEST->outer);
}

#ifndef _WIN32
#  include <unistd.h>

#  define CRASH ((struct faults_host_crash *)crash)

void faults_host_crashing(void *crash) {
    char *a, *b, *c, *d, *e;
    volatile char *nowhere;
    a = malloc(8); CRASH->lines[0] = __LINE__;
    if (!a) return;
    b = malloc(8); CRASH->lines[1] = __LINE__;
    if (!b) {
        nowhere = b; /* the unchecked use a failure path forgot */
        *nowhere = 1;
    }
    c = malloc(8); CRASH->lines[2] = __LINE__;
    if (!c) {
        free(b);
        free(a);
        abort();
    }
    d = malloc(8); CRASH->lines[3] = __LINE__;
    if (!d) {
        free(c);
        free(b); /* a is forgotten */
        return;
    }
    e = malloc(8);
    free(e);
    free(d);
    free(c);
    free(b);
    free(a);
}

void faults_host_hanging(void *crash) {
    char *a, *b;
    a = malloc(8); CRASH->lines[0] = __LINE__;
    if (!a) return;
    b = malloc(8); CRASH->lines[1] = __LINE__;
    if (!b)
        for (;;) pause();
    free(b);
    free(a);
}

void faults_host_torn(void *crash) {
    char *a, *b;
    a = malloc(8); CRASH->lines[0] = __LINE__;
    if (!a) return;
    b = malloc(8); CRASH->lines[1] = __LINE__;
    if (!b) {
        const int fd = zembrix_fail_sweep_pipe_();
        /* A result frame: its length, its payload and its sum, each cut or
         * wrong as the case asks. */
        static const unsigned char cut[] = {'Z', 'R', 100, 0, 0, 0, '0', ' '};
        static const unsigned char wrong_sum[] = {'Z', 'R', 3, 0, 0, 0, '0', ' ', '0', 1, 2, 3, 4};
        free(a);
        if (CRASH->torn == 1 && write(fd, cut, sizeof cut) != (long)sizeof cut) abort();
        if (CRASH->torn == 2 && write(fd, wrong_sum, sizeof wrong_sum) != (long)sizeof wrong_sum) abort();
        if (CRASH->torn != 2) _exit(0);
        return;
    }
    free(b);
    free(a);
}
#endif
