/* The stale-pattern probes' fault sweep, defined in stale_sweep.c. */
#ifndef ZEMBRIX_STALE_SWEEP_H
#define ZEMBRIX_STALE_SWEEP_H

#ifdef __cplusplus
extern "C" {
#endif

/* A sweep whose run with the second allocation failing loses the first
 * block: what zembrix_fail_sweep gives back. */
int stale_sweep(void);

#ifdef __cplusplus
}
#endif

#endif
