/*
 * Test controls of the orbsys stand-in. Never included by the library.
 *
 * Fault sites are the allocation calls (alloc, allocClear, realloc) and the
 * hand-over of a new object to a handle (jstd_ptrh_assignShared and
 * jstd_ptrhConst_assignShared with a shared part the handle does not hold
 * yet). All controls are thread-safe; the countdowns are process-wide, so a
 * test that arms one runs the code under test on one thread.
 */
#ifndef ORBSYS_ORBSYS_TESTING_H
#define ORBSYS_ORBSYS_TESTING_H

#include <orbsys/orbsys.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The nth fault site from now fails (1: the next one) with
 * JSYS_ERR_OUT_OF_MEMORY. persistent != 0: that one and every later one fail
 * until jsys_testing_clearFaults. nth <= 0 disarms. */
ORBSYS_API void jsys_testing_failFaultSite(int64_t nth, int32_t persistent);
/* The nth call of jsys_attention_check from now returns JSYS_ERR_STOP_REQUESTED
 * (and so does every later one when persistent). nth <= 0 disarms. */
ORBSYS_API void jsys_testing_stopAtAttentionCheck(int64_t nth, int32_t persistent);
/* Disarms both countdowns. */
ORBSYS_API void jsys_testing_clearFaults(void);

/* Fault sites passed since the process started (failed ones included). */
ORBSYS_API int64_t jsys_testing_faultSites(void);
/* Allocation calls (alloc, allocClear, realloc) since the process started. */
ORBSYS_API int64_t jsys_testing_allocationCalls(void);
/* Blocks allocated and not yet freed. */
ORBSYS_API int64_t jsys_testing_liveBlocks(void);
/* Calls of jsys_attention_check since the process started. */
ORBSYS_API int64_t jsys_testing_attentionChecks(void);

#ifdef __cplusplus
}
#endif

#endif /* ORBSYS_ORBSYS_TESTING_H */
