/* Bodies for the fault sweep, written in C as a C host writes them
 * (faults_host.c), and run by faults_test.cpp against both libraries. */
#ifndef ZEMBRIX_TESTS_FAULTS_HOST_H
#define ZEMBRIX_TESTS_FAULTS_HOST_H

#ifdef __cplusplus
extern "C" {
#endif

/* What a body saw: how often it ran, and the lines of its allocations (the
 * place a located report names). */
struct faults_host_run {
    int runs;
    int first_line;  /* the block forgotten on the failure path */
    int third_line;  /* the allocation whose failure forgets it */
};

extern const char *const faults_host_file;

/* Three allocations; when the third fails, the first is not released. */
void faults_host_leaky_third(void *run);
/* Allocates through every routed call and releases on every path. */
void faults_host_tidy(void *run);
/* Allocates and releases until an allocation fails: with a failure armed it
 * always meets one. */
void faults_host_endless(void *run);
/* 1024 blocks outside the gate fill the slot table; the next, gated,
 * allocation grows it; a second gated one follows. All released. */
void faults_host_table_growth(void *run);
/* Resizes (to 0 bytes, then up) that keep the old block when refused. */
void faults_host_resizes(void *run);
/* The `p = realloc(p, n)` idiom: a refused resize loses the block. */
void faults_host_resize_idiom(void *run);
/* Two allocations, both released on every failure path; when none fails
 * the first is kept: only the last run leaks. */
void faults_host_leaky_when_whole(void *run);
/* Allocates and releases through the library's own names, which the
 * countdown never sees. */
void faults_host_ungated(void *run);

/* A body that starts a sweep of faults_host_tidy inside each of its runs,
 * then does as faults_host_leaky_third. */
struct faults_host_nest {
    struct faults_host_run outer, inner;
    int inner_results[8]; /* what the inner sweeps gave back, one per run */
};
void faults_host_nesting(void *nest);

/* Bodies for the isolated sweep, whose runs end their own processes. The
 * lines are those of the allocations, filled in by a run where none fails. */
struct faults_host_crash {
    int lines[4];
    int torn; /* faults_host_torn: 1 a frame cut short, 2 one with a wrong sum, 0 no frame */
};
/* Five allocations: the second's failure dereferences null, the third's
 * calls abort(), the fourth's forgets the first. */
void faults_host_crashing(void *crash);
/* Two allocations: the second's failure waits for ever. */
void faults_host_hanging(void *crash);
/* Two allocations: the second's failure writes a torn result (or none)
 * where the sweep reads the run's, then ends the process with 0 (or, with
 * the wrong sum, goes on). */
void faults_host_torn(void *crash);

#ifdef __cplusplus
}
#endif

#endif
