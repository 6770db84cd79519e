/*
 * orbsys: memory, cleanup lists, shared parts and handles, cancellation.
 *
 * All functions return an int32 result code: zero or positive is success,
 * negative is failure. The codes of this library have bit 31 set and their low
 * 16 bits below 0x200, which callers read as "system failure" as opposed to a
 * numerical condition.
 */
#ifndef ORBSYS_ORBSYS_H
#define ORBSYS_ORBSYS_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(ORBSYS_BUILD)
#    define ORBSYS_API __declspec(dllexport)
#  else
#    define ORBSYS_API __declspec(dllimport)
#  endif
#else
#  define ORBSYS_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define JSYS_OK ((int32_t)0)
/* An allocation failed, or its size overflowed or exceeded JSYS_MEMORY_MAX_BLOCK. */
#define JSYS_ERR_OUT_OF_MEMORY ((int32_t)0x80000101u)
/* A required pointer argument was null. */
#define JSYS_ERR_NULL_ARGUMENT ((int32_t)0x80000102u)
/* jsys_attention_check asks the running operation to stop. */
#define JSYS_ERR_STOP_REQUESTED ((int32_t)0x80000103u)
/* A shared part whose count would overflow or drop below zero. */
#define JSYS_ERR_BAD_REFERENCE ((int32_t)0x80000104u)

/* Largest block the allocator hands out: a negative count turned into a huge
 * size fails here instead of reaching the C runtime. */
#define JSYS_MEMORY_MAX_BLOCK ((uint64_t)1 << 40)

/* ---- Memory -------------------------------------------------------------
 * Blocks are held in pointer variables owned by the caller; every function
 * takes the address of that variable ("ptrAddress", any T** passed as void*)
 * so a freed variable is left null. Blocks are aligned for doubles and
 * pointers (the C runtime's fundamental alignment).
 */

/* *ptrAddress = a new block of at least size bytes (size 0 gives a valid,
 * distinct block). On failure *ptrAddress is untouched. */
ORBSYS_API int32_t jsys_memory_alloc_internal(uint64_t size, void *ptrAddress);
/* As alloc, and the block is zero-filled. */
ORBSYS_API int32_t jsys_memory_allocClear_internal(uint64_t size, void *ptrAddress);
/* *ptrAddress (a block or null) becomes a block of at least size bytes. The
 * old contents are kept up to the smaller size. On failure the old block stays
 * where it was. */
ORBSYS_API int32_t jsys_memory_realloc_internal(uint64_t size, void *ptrAddress);
/* Frees the block that *ptrAddress holds and sets it to null; a null variable
 * is accepted. Usable directly as a cleanup-record release function. */
ORBSYS_API int32_t jsys_memory_free_internal(void *ptrAddress);
/* Copies size bytes from source to destination; the two may overlap. */
ORBSYS_API int32_t jsys_memory_copy(uint64_t size, const void *source, void *destination);
/* Sets size bytes at destination to byteValue. */
ORBSYS_API int32_t jsys_memory_fill(int32_t byteValue, uint64_t size, void *destination);

/* ---- Cleanup lists ------------------------------------------------------ */

typedef int32_t (*jsys_releaseFn)(void *target);

typedef struct jsys_cleanupRecord {
    int32_t label;          /* site number; informational only */
    int32_t kind;           /* one of JSYS_CLEANUP_* */
    void *target;           /* what release is called with */
    jsys_releaseFn release;
} jsys_cleanupRecord;

/* Low digit: what is given back (1 block, 2 object); high digit: when
 * (2 only on failure, 3 always). */
#define JSYS_CLEANUP_FREE_ON_FAILURE ((int32_t)0x21)
#define JSYS_CLEANUP_DESTRUCT_ON_FAILURE ((int32_t)0x22)
#define JSYS_CLEANUP_FREE_ALWAYS ((int32_t)0x31)
#define JSYS_CLEANUP_DESTRUCT_ALWAYS ((int32_t)0x32)

/* Runs the records list[keep .. *count-1] newest first, where keep is 0 when
 * keepCount is negative: always-records every time, failure-only records when
 * *result is negative. *count is set to keep. The release functions' own
 * results are ignored: *result is never changed, so the first failure of the
 * caller is what the caller returns. Returns JSYS_OK, or
 * JSYS_ERR_NULL_ARGUMENT (nothing run) when a pointer is null. */
ORBSYS_API int32_t jsys_cleanupExecute_(jsys_cleanupRecord *list, int32_t *count,
                                        const int32_t *result, int32_t keepCount);

/* ---- Cancellation ------------------------------------------------------- */

/* Zero unless the host asks the running operation to stop; then a negative
 * code, which the operation returns after its cleanup. */
ORBSYS_API int32_t jsys_attention_check(void);

/* ---- Shared parts and handles -------------------------------------------
 * A shared part is embedded in the object it counts. Its first word is the
 * owner (the start of the whole object); its operations come from a
 * three-slot table: delete, add reference, release reference. Releasing the
 * last reference calls the delete slot with the shared part.
 */

typedef struct jstd_shared jstd_shared;

typedef struct jstd_sharedOps {
    int32_t (*deleteShared)(jstd_shared *shared);
    int32_t (*addReference)(jstd_shared *shared);
    int32_t (*releaseReference)(jstd_shared *shared);
} jstd_sharedOps;

struct jstd_shared {
    void *owner;                /* first word: the whole object */
    const jstd_sharedOps *ops;
    int64_t references;         /* updated atomically; 0 while no handle holds it */
};

/* Initialises a shared part with no references. */
ORBSYS_API int32_t jstd_shared_construct(jstd_shared *shared, void *owner, const jstd_sharedOps *ops);
/* The default slots 1 and 2: atomic count; the last release calls slot 0 and
 * returns its result. */
ORBSYS_API int32_t jstd_shared_increment_default(jstd_shared *shared);
ORBSYS_API int32_t jstd_shared_decrement_default(jstd_shared *shared);
/* The current count (for diagnostics and tests). */
ORBSYS_API int64_t jstd_shared_getReferences(const jstd_shared *shared);

/* A handle holds one reference to a shared part, or nothing. */
typedef struct jstd_ptrh {
    jstd_shared *shared;
} jstd_ptrh;

/* A handle to an object that is only read through it. */
typedef struct jstd_ptrhConst {
    jstd_shared *shared;
} jstd_ptrhConst;

/* Empty handle when shared is null; otherwise as assignShared. */
ORBSYS_API int32_t jstd_ptrh_construct(jstd_ptrh *handle, jstd_shared *shared);
ORBSYS_API int32_t jstd_ptrh_destruct(jstd_ptrh *handle);
ORBSYS_API int32_t jstd_ptrh_constructCopy(jstd_ptrh *handle, const jstd_ptrh *other);
ORBSYS_API int32_t jstd_ptrh_assign(jstd_ptrh *handle, const jstd_ptrh *other);
/* The handle takes a reference to shared (null: becomes empty) and lets go of
 * what it held. On success a newly shared object belongs to its handles; on
 * failure the handle is unchanged and the caller still owns the object.
 * Taking a new object is a fault site of the test allocator (a real handle
 * may need a control block), so callers' failure paths can be exercised. */
ORBSYS_API int32_t jstd_ptrh_assignShared(jstd_ptrh *handle, jstd_shared *shared);
/* *whole = the held object (the shared part's owner), or null. */
ORBSYS_API int32_t jstd_ptrh_getWholeShared(const jstd_ptrh *handle, void **whole);

ORBSYS_API int32_t jstd_ptrhConst_construct(jstd_ptrhConst *handle, jstd_shared *shared);
ORBSYS_API int32_t jstd_ptrhConst_destruct(jstd_ptrhConst *handle);
ORBSYS_API int32_t jstd_ptrhConst_constructCopy(jstd_ptrhConst *handle, const jstd_ptrhConst *other);
ORBSYS_API int32_t jstd_ptrhConst_assign(jstd_ptrhConst *handle, const jstd_ptrhConst *other);
ORBSYS_API int32_t jstd_ptrhConst_assignConst(jstd_ptrhConst *handle, const jstd_ptrh *other);
ORBSYS_API int32_t jstd_ptrhConst_assignShared(jstd_ptrhConst *handle, jstd_shared *shared);
ORBSYS_API int32_t jstd_ptrhConst_getWholeShared(const jstd_ptrhConst *handle, const void **whole);

#ifdef __cplusplus
}
#endif

#endif /* ORBSYS_ORBSYS_H */
