// The orbsys stand-in: the C runtime's heap behind counted, fault-injectable
// entry points; cleanup lists; intrusive reference counts; cancellation.

#include <orbsys/orbsys.h>
#include <orbsys/orbsys_testing.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// A countdown that makes the nth event from now (and optionally every later
// one) fail. Events on several threads race only for which one fails.
class Countdown {
  public:
    // Clears the latch first, so an earlier persistent failure ends as soon as a new countdown is
    // set. With arm(3, false), fire gives false, false, true and then false for good, since the
    // count rests at 0. With persistent set, the third call and all later ones give true.
    void arm(int64_t nth, bool persistent) {
        failing_.store(false);
        persistent_.store(persistent);
        remaining_.store(nth > 0 ? nth : 0);
    }
    void disarm() { arm(0, false); }

    // True when this event is to fail.
    bool fire() {
        if (failing_.load()) return true;
        int64_t left = remaining_.load();
        while (left > 0) {
            // A failed exchange reloads left, so the loop retries with the current count and its
            // left > 0 test keeps the count from going below zero.
            if (remaining_.compare_exchange_weak(left, left - 1)) {
                // Only the thread that takes the count from 1 to 0 reports the failure.
                if (left != 1) return false;
                if (persistent_.load()) failing_.store(true);
                return true;
            }
        }
        return false;
    }

  private:
    std::atomic<int64_t> remaining_{0};
    std::atomic<bool> persistent_{false};
    std::atomic<bool> failing_{false};
};

// Test instrumentation only; the library itself keeps no state here.
Countdown gFaultCountdown;
Countdown gAttentionCountdown;
std::atomic<int64_t> gFaultSites{0};
std::atomic<int64_t> gAllocationCalls{0};
std::atomic<int64_t> gLiveBlocks{0};
std::atomic<int64_t> gAttentionChecks{0};

// Each call uses up one step of the countdown, so a fault site must call this exactly once.
// Counting comes first, so failed sites are included.
bool faultSiteFails() {
    gFaultSites.fetch_add(1);
    return gFaultCountdown.fire();
}

// Pointer variables of any object type are read and written through memcpy:
// the caller's variable may be a double* or a struct pointer, and reading it
// as void* would break the aliasing rules.
void *loadPointer(const void *ptrAddress) {
    void *p;
    std::memcpy(&p, ptrAddress, sizeof p);
    return p;
}

void storePointer(void *ptrAddress, void *p) { std::memcpy(ptrAddress, &p, sizeof p); }

// Shared body of alloc and allocClear. The caller's variable is written only after the block
// exists, so every failure leaves it untouched. A null ptrAddress returns before any counter
// moves.
int32_t allocate(uint64_t size, void *ptrAddress, bool clear) {
    if (ptrAddress == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    gAllocationCalls.fetch_add(1);
    // The fault test stands on the left so that an oversized request still counts as a site. The
    // limit is checked before size is narrowed to size_t.
    if (faultSiteFails() || size > JSYS_MEMORY_MAX_BLOCK) return JSYS_ERR_OUT_OF_MEMORY;
    // malloc(0) may return null, which the test below would take for exhausted memory, so an empty
    // request gets one byte.
    const size_t bytes = size == 0 ? 1 : static_cast<size_t>(size);
    void *block = clear ? std::calloc(1, bytes) : std::malloc(bytes);
    if (block == nullptr) return JSYS_ERR_OUT_OF_MEMORY;
    gLiveBlocks.fetch_add(1);
    storePointer(ptrAddress, block);
    return JSYS_OK;
}

// The count is a plain int64_t in a struct shared with C, so its atomicity comes from going
// through atomic_ref.
std::atomic_ref<int64_t> referencesOf(jstd_shared *shared) { return std::atomic_ref<int64_t>(shared->references); }

int64_t loadReferences(const jstd_shared *shared) {
    return std::atomic_ref<int64_t>(const_cast<jstd_shared *>(shared)->references).load();
}

// Goes through the object's own table, so a part with custom slots keeps its own way of counting.
int32_t addReference(jstd_shared *shared) { return shared->ops->addReference(shared); }
int32_t releaseReference(jstd_shared *shared) { return shared->ops->releaseReference(shared); }

// Points slot at shared, taking the new reference before letting go of the
// old one. A hand-over (a shared part no handle holds yet, given by its
// creator) is a fault site; copying between handles is not.
int32_t retarget(jstd_shared **slot, jstd_shared *shared, bool handOver) {
    // Assigning the part already held, or null to an empty handle, changes no count and is not a
    // fault site.
    if (shared == *slot) return JSYS_OK;
    if (shared != nullptr) {
        // Short-circuiting matters: faultSiteFails runs, and counts, only for a hand-over of a
        // part with no references. Nothing has changed yet, so a failure leaves the slot as it
        // was.
        if (handOver && loadReferences(shared) == 0 && faultSiteFails()) return JSYS_ERR_OUT_OF_MEMORY;
        // If the old object held the last other reference to shared, releasing it first would
        // delete shared before the slot could take it.
        const int32_t r = addReference(shared);
        if (r < 0) return r;
    }
    // The slot is updated before the release because that may run the delete slot, and code
    // reached from there must not find the old pointer here.
    jstd_shared *old = *slot;
    *slot = shared;
    // The handle has changed whatever the old object's delete reports.
    if (old != nullptr) releaseReference(old);
    return JSYS_OK;
}

// The handle bodies, once for mutable and const handles: the two differ
// only in the constness of what they give out. Other is the handle type a
// copy or assignment reads from (a const handle may take a mutable one's
// object).
template <class Handle>
int32_t constructHandle(Handle *handle, jstd_shared *shared) {
    if (handle == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    // The handle may be raw memory. Nulling it keeps retarget from releasing garbage, and leaves a
    // valid empty handle if the hand-over fails.
    handle->shared = nullptr;
    return retarget(&handle->shared, shared, true);
}

template <class Handle>
int32_t destructHandle(Handle *handle) {
    if (handle == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    jstd_shared *old = handle->shared;
    // Emptied before the release, so destructing the same handle again does nothing. Unlike in
    // retarget, the release result is returned, so a failing delete reaches the caller.
    handle->shared = nullptr;
    return old == nullptr ? JSYS_OK : releaseReference(old);
}

template <class Handle, class Other>
int32_t constructHandleCopy(Handle *handle, const Other *other) {
    if (handle == nullptr || other == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    // Whatever the handle held is overwritten without a release, so this suits only a handle that
    // holds nothing; a live one needs assignHandle.
    handle->shared = nullptr;
    return retarget(&handle->shared, other->shared, false);
}

template <class Handle, class Other>
int32_t assignHandle(Handle *handle, const Other *other) {
    if (handle == nullptr || other == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    // Requires a constructed handle, because retarget releases the part it finds there.
    return retarget(&handle->shared, other->shared, false);
}

template <class Handle>
int32_t assignHandleShared(Handle *handle, jstd_shared *shared) {
    if (handle == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    return retarget(&handle->shared, shared, true);
}

// Whole is void for a mutable handle, const void for a const one.
template <class Handle, class Whole>
int32_t getWholeShared(const Handle *handle, Whole **whole) {
    // No reference is added: the pointer handed out stays good only while some handle keeps the
    // object alive.
    if (handle == nullptr || whole == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    *whole = handle->shared == nullptr ? nullptr : handle->shared->owner;
    return JSYS_OK;
}

}  // namespace

extern "C" {

int32_t jsys_memory_alloc_internal(uint64_t size, void *ptrAddress) { return allocate(size, ptrAddress, false); }

int32_t jsys_memory_allocClear_internal(uint64_t size, void *ptrAddress) { return allocate(size, ptrAddress, true); }

int32_t jsys_memory_realloc_internal(uint64_t size, void *ptrAddress) {
    if (ptrAddress == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    void *old = loadPointer(ptrAddress);
    // Returns before the counters below, since allocate does its own counting and one call must
    // not count twice.
    if (old == nullptr) return allocate(size, ptrAddress, false);
    gAllocationCalls.fetch_add(1);
    if (faultSiteFails() || size > JSYS_MEMORY_MAX_BLOCK) return JSYS_ERR_OUT_OF_MEMORY;
    // A size of 0 could make realloc free the block and return null, hence the one byte. When
    // realloc fails, the old block is still valid and the caller's variable still points to it.
    // The number of live blocks is the same either way.
    void *block = std::realloc(old, size == 0 ? 1 : static_cast<size_t>(size));
    if (block == nullptr) return JSYS_ERR_OUT_OF_MEMORY;
    storePointer(ptrAddress, block);
    return JSYS_OK;
}

int32_t jsys_memory_free_internal(void *ptrAddress) {
    if (ptrAddress == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    void *block = loadPointer(ptrAddress);
    if (block == nullptr) return JSYS_OK;
    std::free(block);
    gLiveBlocks.fetch_sub(1);
    // With the variable nulled, a second free through it returns early and gLiveBlocks is not
    // lowered twice.
    storePointer(ptrAddress, nullptr);
    return JSYS_OK;
}

int32_t jsys_memory_copy(uint64_t size, const void *source, void *destination) {
    // Tested before the pointers, so an empty copy succeeds even with null arguments.
    if (size == 0) return JSYS_OK;
    if (source == nullptr || destination == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    std::memmove(destination, source, static_cast<size_t>(size));
    return JSYS_OK;
}

int32_t jsys_memory_fill(int32_t byteValue, uint64_t size, void *destination) {
    if (size == 0) return JSYS_OK;
    if (destination == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    // memset converts the value to unsigned char, so only the low 8 bits count: 0x101 fills with
    // 0x01.
    std::memset(destination, byteValue, static_cast<size_t>(size));
    return JSYS_OK;
}

int32_t jsys_cleanupExecute_(jsys_cleanupRecord *list, int32_t *count, const int32_t *result, int32_t keepCount) {
    if (list == nullptr || count == nullptr || result == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    const int32_t keep = keepCount < 0 ? 0 : keepCount;
    // Read once before the loop, so one verdict governs all records even if a release function
    // changes *result.
    const bool failed = *result < 0;
    // With *count 5 and keepCount 2, records 4, 3 and 2 are visited in that order and *count
    // becomes 2.
    for (int32_t i = *count - 1; i >= keep; --i) {
        const jsys_cleanupRecord &record = list[i];
        const bool always = record.kind == JSYS_CLEANUP_FREE_ALWAYS || record.kind == JSYS_CLEANUP_DESTRUCT_ALWAYS;
        const bool onFailure =
            record.kind == JSYS_CLEANUP_FREE_ON_FAILURE || record.kind == JSYS_CLEANUP_DESTRUCT_ON_FAILURE;
        // A record of an unknown kind or without a release function is passed over, yet still
        // leaves the list.
        if ((always || (onFailure && failed)) && record.release != nullptr) record.release(record.target);
    }
    // The count is only ever lowered: with *count 1 and keepCount 3 nothing runs and it stays 1.
    if (*count > keep) *count = keep;
    return JSYS_OK;
}

int32_t jsys_attention_check(void) {
    gAttentionChecks.fetch_add(1);
    return gAttentionCountdown.fire() ? JSYS_ERR_STOP_REQUESTED : JSYS_OK;
}

int32_t jstd_shared_construct(jstd_shared *shared, void *owner, const jstd_sharedOps *ops) {
    if (shared == nullptr || ops == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    shared->owner = owner;
    shared->ops = ops;
    // Zero is what retarget takes as the sign of a part not yet handed over; the first handle
    // raises it to 1.
    shared->references = 0;
    return JSYS_OK;
}

int32_t jstd_shared_increment_default(jstd_shared *shared) {
    if (shared == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    // Relaxed order is enough, as adding a reference publishes no data.
    referencesOf(shared).fetch_add(1, std::memory_order_relaxed);
    return JSYS_OK;
}

int32_t jstd_shared_decrement_default(jstd_shared *shared) {
    if (shared == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    // Acquire-release order makes the writes of threads that let go earlier visible to the one
    // that deletes.
    const int64_t before = referencesOf(shared).fetch_sub(1, std::memory_order_acq_rel);
    // Releasing at 0 takes the count to -1; it is put back and nothing is deleted.
    if (before <= 0) {
        referencesOf(shared).fetch_add(1, std::memory_order_relaxed);
        return JSYS_ERR_BAD_REFERENCE;
    }
    // Only one caller sees the step from 1 to 0, so the delete slot runs once. The part may be
    // gone afterwards and must not be touched.
    if (before != 1) return JSYS_OK;
    return shared->ops->deleteShared(shared);
}

int64_t jstd_shared_getReferences(const jstd_shared *shared) { return shared == nullptr ? 0 : loadReferences(shared); }

int32_t jstd_ptrh_construct(jstd_ptrh *handle, jstd_shared *shared) { return constructHandle(handle, shared); }
int32_t jstd_ptrh_destruct(jstd_ptrh *handle) { return destructHandle(handle); }
int32_t jstd_ptrh_constructCopy(jstd_ptrh *handle, const jstd_ptrh *other) {
    return constructHandleCopy(handle, other);
}
int32_t jstd_ptrh_assign(jstd_ptrh *handle, const jstd_ptrh *other) { return assignHandle(handle, other); }
int32_t jstd_ptrh_assignShared(jstd_ptrh *handle, jstd_shared *shared) { return assignHandleShared(handle, shared); }
int32_t jstd_ptrh_getWholeShared(const jstd_ptrh *handle, void **whole) { return getWholeShared(handle, whole); }

int32_t jstd_ptrhConst_construct(jstd_ptrhConst *handle, jstd_shared *shared) {
    return constructHandle(handle, shared);
}
int32_t jstd_ptrhConst_destruct(jstd_ptrhConst *handle) { return destructHandle(handle); }
int32_t jstd_ptrhConst_constructCopy(jstd_ptrhConst *handle, const jstd_ptrhConst *other) {
    return constructHandleCopy(handle, other);
}
int32_t jstd_ptrhConst_assign(jstd_ptrhConst *handle, const jstd_ptrhConst *other) {
    return assignHandle(handle, other);
}
// Both handle types point to the same shared part, so a const handle keeps the object alive just
// as a mutable one does.
int32_t jstd_ptrhConst_assignConst(jstd_ptrhConst *handle, const jstd_ptrh *other) {
    return assignHandle(handle, other);
}
int32_t jstd_ptrhConst_assignShared(jstd_ptrhConst *handle, jstd_shared *shared) {
    return assignHandleShared(handle, shared);
}
int32_t jstd_ptrhConst_getWholeShared(const jstd_ptrhConst *handle, const void **whole) {
    return getWholeShared(handle, whole);
}

void jsys_testing_failFaultSite(int64_t nth, int32_t persistent) { gFaultCountdown.arm(nth, persistent != 0); }

void jsys_testing_stopAtAttentionCheck(int64_t nth, int32_t persistent) {
    gAttentionCountdown.arm(nth, persistent != 0);
}

void jsys_testing_clearFaults(void) {
    gFaultCountdown.disarm();
    gAttentionCountdown.disarm();
}

int64_t jsys_testing_faultSites(void) { return gFaultSites.load(); }
int64_t jsys_testing_allocationCalls(void) { return gAllocationCalls.load(); }
// The only counter here that also goes down; compare readings taken before and after the code
// under test to find unfreed blocks.
int64_t jsys_testing_liveBlocks(void) { return gLiveBlocks.load(); }
int64_t jsys_testing_attentionChecks(void) { return gAttentionChecks.load(); }

}  // extern "C"
