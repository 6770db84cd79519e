// Tests of the orbsys stand-in: memory, the cleanup executor, the test
// controls, and shared parts with their handles.

#include <orbsys/orbsys.h>
#include <orbsys/orbsys_testing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "faults.h"

namespace {

// ---- Keepers ---------------------------------------------------------------

// A pointer variable whose block is freed however the test leaves.
struct Block {
    // Starts null so that the destructor has a valid variable to free even when the test never
    // allocates or its allocation fails.
    unsigned char *p = nullptr;
    Block() = default;
    // A copied keeper would hold the same address, and both destructors would free it.
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;
    // Freeing sets the variable to null, so a test may free p itself and leave this second call
    // nothing to release.
    ~Block() { jsys_memory_free_internal(&p); }
};

// Keeps a mutable handle. It is constructed empty, so it can be assigned to at once, and
// destructing empties it, so a test may destruct h early and the keeper's own destruct then lets
// go of nothing.
struct Handle {
    jstd_ptrh h;
    Handle() { jstd_ptrh_construct(&h, nullptr); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle() { jstd_ptrh_destruct(&h); }
};

// The same keeper for a const handle, which has its own set of functions and its own struct type.
struct ConstHandle {
    jstd_ptrhConst h;
    ConstHandle() { jstd_ptrhConst_construct(&h, nullptr); }
    ConstHandle(const ConstHandle &) = delete;
    ConstHandle &operator=(const ConstHandle &) = delete;
    ~ConstHandle() { jstd_ptrhConst_destruct(&h); }
};

// The alignment must not be zero. An address of 0x1008 passes for 8, since the remainder is 0, and
// fails for 16, where it is 8.
bool isAligned(const void *p, size_t alignment) { return reinterpret_cast<uintptr_t>(p) % alignment == 0; }

// The stricter of the two alignments, so a block that meets it can hold doubles as well as
// pointers.
constexpr size_t kBlockAlignment = std::max(alignof(double), alignof(void *));

// ---- Memory ----------------------------------------------------------------

using AllocFn = int32_t (*)(uint64_t, void *);

struct AllocCase {
    const char *name;
    AllocFn alloc;
};

// The realloc row behaves as an allocation only while the variable passed in is null, so users of
// this table must start each call with a fresh Block.
const AllocCase kAllocators[] = {
    {"alloc", jsys_memory_alloc_internal},
    {"allocClear", jsys_memory_allocClear_internal},
    {"reallocOfNull", jsys_memory_realloc_internal},
};

// Zero belongs here because an empty request must still give a non-null block that counts as live.
// The largest entry is 1048576 bytes.
const uint64_t kBlockSizes[] = {0, 1, 7, 8, 64, 4096, 1u << 20};

TEST(Memory, EveryAllocatorGivesAnAlignedWritableBlockCountedUntilFreed) {
    for (const AllocCase &c : kAllocators) {
        for (uint64_t size : kBlockSizes) {
            SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(size) + " bytes");
            // Counts are compared with this starting value, not with zero, so blocks that were
            // live before the test do not matter.
            const int64_t live = jsys_testing_liveBlocks();
            Block b;
            ASSERT_GE(c.alloc(size, &b.p), 0);
            ASSERT_NE(b.p, nullptr);
            EXPECT_TRUE(isAligned(b.p, kBlockAlignment));
            // Touching every byte lets the address sanitizer catch a short block.
            if (size > 0) std::memset(b.p, 0x5A, static_cast<size_t>(size));
            EXPECT_EQ(jsys_testing_liveBlocks(), live + 1);
            // Freed here by hand so the null variable and the count can be checked while b is
            // still in scope. The keeper's later free then acts on a null variable.
            ASSERT_GE(jsys_memory_free_internal(&b.p), 0);
            EXPECT_EQ(b.p, nullptr);
            EXPECT_EQ(jsys_testing_liveBlocks(), live);
        }
    }
}

// Both blocks are held at the same time. Were the first freed before the second was requested,
// equal addresses would be legitimate and the comparison would prove nothing.
TEST(Memory, ZeroSizedBlocksAreDistinct) {
    Block a, b;
    ASSERT_GE(jsys_memory_alloc_internal(0, &a.p), 0);
    ASSERT_GE(jsys_memory_alloc_internal(0, &b.p), 0);
    EXPECT_NE(a.p, b.p);
}

TEST(Memory, AllocClearZeroFillsEvenRecycledStorage) {
    for (uint64_t size : kBlockSizes) {
        SCOPED_TRACE(size);
        // Dirty a block of the same size first so that a recycled one shows
        // whether the clear really happened.
        {
            // The inner scope matters: the keeper frees the dirty block at its end, before the
            // next request, which gives the allocator the chance to hand the same storage back.
            Block dirty;
            ASSERT_GE(jsys_memory_alloc_internal(size, &dirty.p), 0);
            if (size > 0) std::memset(dirty.p, 0xA5, static_cast<size_t>(size));
        }
        Block b;
        ASSERT_GE(jsys_memory_allocClear_internal(size, &b.p), 0);
        const size_t bytes = static_cast<size_t>(size);
        // Counts the zero bytes and wants as many as the block is long. For size 0 the range is
        // empty and both sides are 0.
        EXPECT_EQ(std::count(b.p, b.p + bytes, 0), static_cast<std::ptrdiff_t>(bytes));
    }
}

TEST(Memory, FreeAcceptsANullVariable) {
    const int64_t live = jsys_testing_liveBlocks();
    void *p = nullptr;
    EXPECT_GE(jsys_memory_free_internal(&p), 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(jsys_testing_liveBlocks(), live);
}

// The second free sees the null that the first one wrote. The live count must go down once, not
// twice, to end where it began.
TEST(Memory, AFreedVariableMayBeFreedAgain) {
    const int64_t live = jsys_testing_liveBlocks();
    double *p = nullptr;
    ASSERT_GE(jsys_memory_alloc_internal(3 * sizeof(double), &p), 0);
    EXPECT_GE(jsys_memory_free_internal(&p), 0);
    EXPECT_GE(jsys_memory_free_internal(&p), 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(jsys_testing_liveBlocks(), live);
}

TEST(Memory, ReallocResizesAHeldBlockWithoutChangingTheLiveCount) {
    // From the initial 8 bytes the block grows to 16 and 4096, shrinks to 3 and 0, then grows to
    // 65536. The step to 0 must keep a live, non-null block and must not act as a free.
    const uint64_t kSteps[] = {16, 4096, 3, 0, 1u << 16};
    Block b;
    ASSERT_GE(jsys_memory_alloc_internal(8, &b.p), 0);
    // Read after the allocation, so it already includes b and has to stay the same through each
    // resize.
    const int64_t live = jsys_testing_liveBlocks();
    for (uint64_t size : kSteps) {
        SCOPED_TRACE(size);
        ASSERT_GE(jsys_memory_realloc_internal(size, &b.p), 0);
        ASSERT_NE(b.p, nullptr);
        EXPECT_TRUE(isAligned(b.p, kBlockAlignment));
        if (size > 0) std::memset(b.p, 0x3C, static_cast<size_t>(size));
        EXPECT_EQ(jsys_testing_liveBlocks(), live);
    }
}

// A negative element count multiplied by an element size, as a caller that
// forgot to validate it would pass it.
uint64_t sizeFromNegativeCount(int64_t count, uint64_t elementSize) {
    // The cast happens before the multiplication, so both wrap modulo 2^64. With 8-byte elements,
    // a count of -1 becomes 2^64 - 1 and then 2^64 - 8, and a count of -1000 becomes 2^64 - 8000.
    return static_cast<uint64_t>(count) * elementSize;
}

TEST(Memory, OversizedRequestsFailWithoutTouchingTheVariable) {
    // The first entry is one byte past the limit, which pins the boundary. The others are huge
    // values of the kind that unsigned wrap-around produces.
    const uint64_t kSizes[] = {
        JSYS_MEMORY_MAX_BLOCK + 1,
        std::numeric_limits<uint64_t>::max(),
        sizeFromNegativeCount(-1, sizeof(double)),
        sizeFromNegativeCount(-1000, sizeof(void *)),
    };
    const AllocCase kAll[] = {
        {"alloc", jsys_memory_alloc_internal},
        {"allocClear", jsys_memory_allocClear_internal},
        {"realloc", jsys_memory_realloc_internal},
    };
    for (const AllocCase &c : kAll) {
        for (uint64_t size : kSizes) {
            SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(size));
            Block b;
            // The variable holds a real block before the oversized request, so a failing allocator
            // that cleared or overwrote it would be noticed. For realloc this also shows that the
            // old block is still held and still counted.
            ASSERT_GE(jsys_memory_alloc_internal(16, &b.p), 0);
            unsigned char *const held = b.p;
            const int64_t live = jsys_testing_liveBlocks();
            EXPECT_EQ(c.alloc(size, &b.p), JSYS_ERR_OUT_OF_MEMORY);
            EXPECT_EQ(b.p, held);
            EXPECT_EQ(jsys_testing_liveBlocks(), live);
        }
    }
}

TEST(Memory, OversizedReallocOfANullVariableLeavesItNull) {
    const int64_t live = jsys_testing_liveBlocks();
    void *p = nullptr;
    // A count of -2 with 8-byte elements gives 2^64 - 16, far over the limit. With no block to
    // keep, the variable must stay null and the count unchanged.
    EXPECT_EQ(jsys_memory_realloc_internal(sizeFromNegativeCount(-2, sizeof(double)), &p), JSYS_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(jsys_testing_liveBlocks(), live);
}

// memmove semantics: the destination ends up as a copy of what the source
// held before the call, wherever the two lie in one buffer.
struct CopyCase {
    const char *name;
    size_t source;
    size_t destination;
    size_t length;
};

// In the second row the source is bytes 4 to 33 and the destination 10 to 39. A plain forward loop
// would overwrite byte 10 before reading it. The third row is the mirror image and breaks a plain
// backward loop. New rows must keep both ranges inside the 64-byte buffer; the farthest end now is
// 40 + 20 = 60.
const CopyCase kCopyCases[] = {
    {"disjoint", 0, 40, 20},
    {"destination after source, overlapping", 4, 10, 30},
    {"destination before source, overlapping", 10, 4, 30},
    {"same range", 8, 8, 24},
    {"adjacent", 0, 16, 16},
    {"nothing", 5, 9, 0},
};

TEST(Memory, CopyMovesBytesAsIfThroughATemporary) {
    constexpr size_t kBuffer = 64;
    for (const CopyCase &c : kCopyCases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> buffer(kBuffer);
        // Since 7 is odd, the 64 values are all different even after wrapping to a byte, so a byte
        // that lands in the wrong place always shows.
        for (size_t i = 0; i < kBuffer; ++i) buffer[i] = static_cast<unsigned char>(i * 7 + 1);
        std::vector<unsigned char> expected = buffer;
        // The source bytes are taken out into their own vector first, so the expected result does
        // not depend on how std::copy treats overlapping ranges.
        const std::vector<unsigned char> span(buffer.begin() + c.source, buffer.begin() + c.source + c.length);
        std::copy(span.begin(), span.end(), expected.begin() + c.destination);

        // The argument order is length, source, destination, unlike memmove, which takes the
        // destination first.
        EXPECT_GE(jsys_memory_copy(c.length, buffer.data() + c.source, buffer.data() + c.destination), 0);
        EXPECT_EQ(buffer, expected);
    }
}

TEST(Memory, FillSetsExactlyTheRange) {
    const int32_t kValues[] = {0, 0x5A, 0xFF};
    // Bytes 5 to 34 are filled, leaving 5 bytes before and 13 after. They keep 0x11, which is none
    // of the fill values, so writing past either end shows up in the comparison.
    constexpr size_t kBuffer = 48, kStart = 5, kLength = 30;
    for (int32_t value : kValues) {
        SCOPED_TRACE(value);
        std::vector<unsigned char> buffer(kBuffer, 0x11);
        std::vector<unsigned char> expected = buffer;
        std::fill(expected.begin() + kStart, expected.begin() + kStart + kLength, static_cast<unsigned char>(value));
        EXPECT_GE(jsys_memory_fill(value, kLength, buffer.data() + kStart), 0);
        EXPECT_EQ(buffer, expected);
    }
}

// ---- The cleanup executor ----------------------------------------------------

// Each probe is the target of one record; running it appends its id to a
// shared log, so the log shows which records ran and in what order.
class CleanupExecute : public ::testing::Test {
  protected:
    // The releaseResult is what the release function will return, which lets a test play a release
    // that fails.
    struct Probe {
        int id;
        std::vector<int> *log;
        int32_t releaseResult;
    };

    // Has the signature of a record's release function. The id is logged before returning, so a
    // release that reports failure is still seen to have run.
    static int32_t logRelease(void *target) {
        Probe *probe = static_cast<Probe *>(target);
        probe->log->push_back(probe->id);
        return probe->releaseResult;
    }

    // Adds one record per kind, in order, as a function would while acquiring.
    void add(std::initializer_list<int32_t> kinds, int32_t releaseResult = JSYS_OK) {
        // Ids are given in the order of adding, starting from count_, so with five records on an
        // empty list the oldest is 0 and the newest is 4.
        for (int32_t kind : kinds) {
            probes_.push_back(Probe{count_, &log_, releaseResult});
            // Guards the write below: once twelve records are in the list, the assertion fails and
            // returns from this helper before list_ can overflow.
            ASSERT_LT(count_, kCapacity);
            // The target stays null for now because a later push_back may reallocate the vector
            // and leave an earlier address dangling.
            list_[count_] = jsys_cleanupRecord{count_, kind, nullptr, logRelease};
            ++count_;
        }
        // Targets are filled in once the probes stop moving.
        for (int32_t i = 0; i < count_; ++i) list_[i].target = &probes_[static_cast<size_t>(i)];
    }

    // Passes a copy held in the fixture, so a test can afterwards compare result_ with the value
    // it gave and see whether the executor changed it. The list count goes in by address too and
    // is expected to come back as 0.
    int32_t execute(int32_t result) {
        result_ = result;
        return jsys_cleanupExecute_(list_, &count_, &result_, -1);
    }

    static constexpr int32_t kCapacity = 12;
    jsys_cleanupRecord list_[kCapacity] = {};
    int32_t count_ = 0;
    int32_t result_ = 0;
    std::vector<Probe> probes_;
    std::vector<int> log_;
};

// Later acquisitions may depend on earlier ones, so release must go backwards. Ids 0 to 4 are
// added and the log must read 4 down to 0, with free and destruct records mixed in one sequence,
// not grouped by kind.
TEST_F(CleanupExecute, RunsRecordsNewestFirst) {
    add({JSYS_CLEANUP_FREE_ALWAYS, JSYS_CLEANUP_DESTRUCT_ALWAYS, JSYS_CLEANUP_FREE_ALWAYS, JSYS_CLEANUP_DESTRUCT_ALWAYS,
         JSYS_CLEANUP_DESTRUCT_ALWAYS});
    EXPECT_GE(execute(JSYS_OK), 0);
    EXPECT_EQ(log_, (std::vector<int>{4, 3, 2, 1, 0}));
}

// One result handed to the executor and the ids it should run. The rows show that the sign
// decides: 7 counts as success just as 0 does, and the negative ones count as failure.
struct ResultCase {
    const char *name;
    int32_t result;
    std::vector<int> ran;  // ids of the records that run, in order
};

// Records 0..5: free-on-failure, always-free, destruct-on-failure,
// always-destruct, free-on-failure, always-destruct.
const ResultCase kResultCases[] = {
    {"zero", JSYS_OK, {5, 3, 1}},
    {"positive success", 7, {5, 3, 1}},
    {"minus one", -1, {5, 4, 3, 2, 1, 0}},
    {"allocator failure", JSYS_ERR_OUT_OF_MEMORY, {5, 4, 3, 2, 1, 0}},
    {"most negative", std::numeric_limits<int32_t>::min(), {5, 4, 3, 2, 1, 0}},
};

TEST_F(CleanupExecute, FailureOnlyRecordsRunOnlyOnFailureAlwaysRecordsInEveryCase) {
    for (const ResultCase &c : kResultCases) {
        SCOPED_TRACE(c.name);
        // The fixture is shared by all rows, so the log, the probes and the count are reset
        // together. If count_ were kept, ids would no longer start at 0 and the targets would
        // index past the new probes.
        log_.clear();
        probes_.clear();
        count_ = 0;
        add({JSYS_CLEANUP_FREE_ON_FAILURE, JSYS_CLEANUP_FREE_ALWAYS, JSYS_CLEANUP_DESTRUCT_ON_FAILURE,
             JSYS_CLEANUP_DESTRUCT_ALWAYS, JSYS_CLEANUP_FREE_ON_FAILURE, JSYS_CLEANUP_DESTRUCT_ALWAYS});
        EXPECT_GE(execute(c.result), 0);
        // With a result of 7 the always records 5, 3 and 1 run, and the failure-only ones 4, 2 and
        // 0 are skipped. With -1 all six run, still newest first.
        EXPECT_EQ(log_, c.ran);
        EXPECT_EQ(result_, c.result);
        EXPECT_EQ(count_, 0);
    }
}

TEST_F(CleanupExecute, FailingReleasesLeaveTheResultAsItWasAndTheRestStillRun) {
    const int32_t kResults[] = {JSYS_OK, JSYS_ERR_OUT_OF_MEMORY};
    for (int32_t result : kResults) {
        SCOPED_TRACE(result);
        log_.clear();
        probes_.clear();
        count_ = 0;
        add({JSYS_CLEANUP_DESTRUCT_ALWAYS, JSYS_CLEANUP_FREE_ALWAYS, JSYS_CLEANUP_DESTRUCT_ALWAYS},
            JSYS_ERR_BAD_REFERENCE);
        // Each release here returns an error. The checks after it want all three to have run and
        // the function's own result, good or bad, to survive, so a cleanup error never hides the
        // original one.
        execute(result);
        EXPECT_EQ(log_, (std::vector<int>{2, 1, 0}));
        EXPECT_EQ(result_, result);
        EXPECT_EQ(count_, 0);
    }
}

TEST_F(CleanupExecute, AnEmptyListRunsNothing) {
    // A failing result is used because that is when the most kinds of record would run; with none
    // listed, nothing may be called.
    EXPECT_GE(execute(JSYS_ERR_OUT_OF_MEMORY), 0);
    EXPECT_TRUE(log_.empty());
    EXPECT_EQ(count_, 0);
}

// The way the library uses it: a free record holds the address of the pointer
// variable, so the block is released and the variable left null.
TEST(CleanupExecuteFree, FreeRecordsReleaseTheBlockThroughItsVariable) {
    const int32_t kKinds[] = {JSYS_CLEANUP_FREE_ON_FAILURE, JSYS_CLEANUP_FREE_ALWAYS};
    for (int32_t kind : kKinds) {
        for (int32_t result : {JSYS_OK, JSYS_ERR_OUT_OF_MEMORY}) {
            SCOPED_TRACE(std::to_string(kind) + " with result " + std::to_string(result));
            const int64_t live = jsys_testing_liveBlocks();
            Block b;
            ASSERT_GE(jsys_memory_alloc_internal(32, &b.p), 0);
            // The target is the address of b.p, not the block itself, which is what lets the free
            // function null the variable. The keeper would otherwise free the same block a second
            // time.
            jsys_cleanupRecord list[1] = {{0, kind, &b.p, jsys_memory_free_internal}};
            int32_t count = 1;
            jsys_cleanupExecute_(list, &count, &result, -1);
            // Of the four combinations only free-on-failure with JSYS_OK keeps the block. There
            // the count stays one higher until the keeper frees it at the end of the iteration.
            const bool released = kind == JSYS_CLEANUP_FREE_ALWAYS || result < 0;
            EXPECT_EQ(b.p == nullptr, released);
            EXPECT_EQ(jsys_testing_liveBlocks(), released ? live : live + 1);
        }
    }
}

// ---- Test controls -------------------------------------------------------------

// One event of a countdown-driven kind, and whether it failed. An allocation
// that fails must also leave its variable alone. `held` is a block the loop
// allocates before arming, for the realloc of a block already held.
struct ControlledEvent {
    // The arm function takes which event is to fail, counted from 1, and whether the later ones
    // fail too. Each fails function must cause exactly one counted event, or the countdown in the
    // tests would drift.
    const char *name;
    void (*arm)(int64_t, int32_t);
    bool (*fails)(Block &held);
};

// The variable starts with a non-null address that no allocator gave out, so a failure that set it
// to null would be caught too. That address must never reach the free function, hence the early
// return.
bool allocationFails(Block &) {
    int sentinelTarget = 0;
    void *const sentinel = &sentinelTarget;
    void *p = sentinel;
    const int32_t r = jsys_memory_alloc_internal(24, &p);
    if (r < 0) {
        EXPECT_EQ(r, JSYS_ERR_OUT_OF_MEMORY);
        EXPECT_EQ(p, sentinel);
        return true;
    }
    jsys_memory_free_internal(&p);
    return false;
}

bool allocClearFails(Block &) {
    void *p = nullptr;
    const int32_t r = jsys_memory_allocClear_internal(24, &p);
    if (r < 0) {
        EXPECT_EQ(r, JSYS_ERR_OUT_OF_MEMORY);
        EXPECT_EQ(p, nullptr);
    }
    // Runs on both paths: after a failure p is still null and the free has nothing to do.
    jsys_memory_free_internal(&p);
    return r < 0;
}

// The fresh Block makes this the null-variable path of realloc, and its destructor frees the block
// when the call succeeds.
bool reallocOfNullFails(Block &) {
    Block b;
    const int32_t r = jsys_memory_realloc_internal(24, &b.p);
    if (r < 0) {
        EXPECT_EQ(b.p, nullptr);
    }
    return r < 0;
}

bool reallocOfHeldFails(Block &held) {
    unsigned char *const before = held.p;
    // In the loop held starts at 16 bytes, so the first success grows it to 4096 and later calls
    // ask for 4096 again. Such a same-size call must still count as an event.
    const int32_t r = jsys_memory_realloc_internal(before == nullptr ? 8 : 4096, &held.p);
    if (r < 0) {
        EXPECT_EQ(held.p, before);
    }
    return r < 0;
}

bool attentionStops(Block &) {
    const int32_t r = jsys_attention_check();
    if (r < 0) {
        EXPECT_EQ(r, JSYS_ERR_STOP_REQUESTED);
    }
    return r < 0;
}

// A shorthand for tests that have no held block. The Block made here never allocates, so the call
// still makes a single counted event.
bool allocationFails() {
    Block unused;
    return allocationFails(unused);
}

bool attentionStops() {
    Block unused;
    return attentionStops(unused);
}

// Both allocationFails and attentionStops are overloaded; the type of the fails member picks the
// version that takes a Block. The four allocator rows use the fault-site countdown, the last row
// the separate one for attention checks.
const ControlledEvent kEvents[] = {
    {"alloc", jsys_testing_failFaultSite, allocationFails},
    {"allocClear", jsys_testing_failFaultSite, allocClearFails},
    {"realloc of a null variable", jsys_testing_failFaultSite, reallocOfNullFails},
    {"realloc of a held block", jsys_testing_failFaultSite, reallocOfHeldFails},
    {"attention check", jsys_testing_stopAtAttentionCheck, attentionStops},
};

TEST(TestControls, TheNthEventFailsTransientOrPersistent) {
    constexpr int kEventsPerRun = 6;
    for (const ControlledEvent &e : kEvents) {
        for (int32_t persistent = 0; persistent <= 1; ++persistent) {
            for (int64_t nth = 1; nth <= 4; ++nth) {
                SCOPED_TRACE(std::string(e.name) + (persistent ? " persistent" : " transient") + ", nth " +
                             std::to_string(nth));
                orbtest::FaultGuard guard;
                Block held;
                // Allocated before arming, since this allocation is itself a fault site and would
                // otherwise use up one step of the countdown.
                ASSERT_GE(jsys_memory_alloc_internal(16, &held.p), 0);
                e.arm(nth, persistent);
                for (int64_t i = 1; i <= kEventsPerRun; ++i) {
                    // With nth 3, events 1 and 2 succeed and event 3 fails. A transient fault then
                    // lets 4 to 6 through, while a persistent one fails them as well. As nth is at
                    // most 4, at least two events always follow the first failure.
                    const bool expected = persistent ? i >= nth : i == nth;
                    EXPECT_EQ(e.fails(held), expected) << "event " << i;
                }
            }
        }
    }
}

TEST(TestControls, AllAllocatorsCountDownTogether) {
    orbtest::FaultGuard guard;
    Block held;
    ASSERT_GE(jsys_memory_alloc_internal(16, &held.p), 0);
    // Armed for the fourth event from here. Plain, clearing and null realloc calls use up three
    // steps, so the realloc of the held block fails, and the call after it succeeds because the
    // fault is transient. The frees inside the helpers must not count.
    jsys_testing_failFaultSite(4, 0);
    EXPECT_FALSE(allocationFails(held));
    EXPECT_FALSE(allocClearFails(held));
    EXPECT_FALSE(reallocOfNullFails(held));
    EXPECT_TRUE(reallocOfHeldFails(held));
    EXPECT_FALSE(allocationFails(held));
}

TEST(TestControls, ClearFaultsAndNonPositiveCountsDisarm) {
    // Three ways to disarm. The second and third pass persistent as 1 on purpose: a count of 0 or
    // below must switch the fault off regardless of that flag.
    const std::function<void()> kDisarms[] = {
        [] { jsys_testing_clearFaults(); },
        [] {
            jsys_testing_failFaultSite(0, 1);
            jsys_testing_stopAtAttentionCheck(0, 1);
        },
        [] {
            jsys_testing_failFaultSite(-5, 1);
            jsys_testing_stopAtAttentionCheck(-5, 1);
        },
    };
    for (size_t i = 0; i < std::size(kDisarms); ++i) {
        SCOPED_TRACE(i);
        orbtest::FaultGuard guard;
        // Already failing persistently: disarming must stop that too.
        jsys_testing_failFaultSite(1, 1);
        jsys_testing_stopAtAttentionCheck(1, 1);
        // Proves that both faults are really active, without which the successes after disarming
        // would mean nothing.
        EXPECT_TRUE(allocationFails());
        EXPECT_TRUE(attentionStops());
        kDisarms[i]();
        // Tried three times, so a fault that was merely put off by an event or two would still
        // show.
        for (int k = 0; k < 3; ++k) {
            EXPECT_FALSE(allocationFails());
            EXPECT_FALSE(attentionStops());
        }
    }
}

// The fault loop learns how many runs to make from these counters: a site it
// did not count would be a failure path it never exercises.
TEST(TestControls, CountersCountEveryAllocationHandOverAndCheck) {
    struct Shared {
        jstd_shared shared;
    } object;
    static const jstd_sharedOps kOps = {
        .deleteShared = [](jstd_shared *) -> int32_t { return JSYS_OK; },
        .addReference = jstd_shared_increment_default,
        .releaseReference = jstd_shared_decrement_default,
    };
    ASSERT_GE(jstd_shared_construct(&object.shared, &object, &kOps), 0);

    // The counters keep running across tests, so only the differences from these values are
    // checked.
    const int64_t sites = jsys_testing_faultSites(), calls = jsys_testing_allocationCalls(),
                  checks = jsys_testing_attentionChecks();
    {
        Block a, b, c;
        ASSERT_GE(jsys_memory_alloc_internal(8, &a.p), 0);
        ASSERT_GE(jsys_memory_allocClear_internal(8, &b.p), 0);
        ASSERT_GE(jsys_memory_realloc_internal(8, &c.p), 0);
        // Resizing a block already held is a call and a site of its own, which makes four of each
        // for three blocks. The frees at the end of the scope must add nothing.
        ASSERT_GE(jsys_memory_realloc_internal(64, &c.p), 0);
    }
    EXPECT_EQ(jsys_testing_allocationCalls() - calls, 4);
    EXPECT_EQ(jsys_testing_faultSites() - sites, 4);
    {
        Handle first, second;
        // A hand-over can fail although it allocates nothing here: the sites go from 4 to 5 while
        // the allocation calls stay at 4.
        ASSERT_GE(jstd_ptrh_assignShared(&first.h, &object.shared), 0);  // a hand-over: one site
        ASSERT_GE(jstd_ptrh_assign(&second.h, &first.h), 0);              // a copy: none
    }
    EXPECT_EQ(jsys_testing_faultSites() - sites, 5);
    EXPECT_EQ(jsys_testing_allocationCalls() - calls, 4);
    jsys_attention_check();
    jsys_attention_check();
    EXPECT_EQ(jsys_testing_attentionChecks() - checks, 2);
}

TEST(TestControls, AnUnarmedAttentionCheckSucceeds) {
    orbtest::FaultGuard guard;
    EXPECT_GE(jsys_attention_check(), 0);
}

// ---- Shared parts and handles ------------------------------------------------

// An object with a header before its shared part, so the owner (the whole
// object) and the shared part have different addresses. Its delete slot
// records each call instead of freeing.
struct Counted {
    int64_t header = 0x0bad;
    jstd_shared shared;
    // Counting instead of freeing lets tests keep a Counted on the stack or in the fixture and
    // still read it after its deletion.
    int deletes = 0;
    const jstd_shared *deletedWith = nullptr;
};

int32_t recordDelete(jstd_shared *shared) {
    // The owner is the pointer given to jstd_shared_construct. It cannot be had by casting shared,
    // because the header puts the two at different addresses.
    Counted *owner = static_cast<Counted *>(shared->owner);
    ++owner->deletes;
    owner->deletedWith = shared;
    return JSYS_OK;
}

const jstd_sharedOps kCountedOps = {
    .deleteShared = recordDelete,
    .addReference = jstd_shared_increment_default,
    .releaseReference = jstd_shared_decrement_default,
};

class SharedHandles : public ::testing::Test {
  protected:
    void SetUp() override {
        // Construction leaves the count at 0, and the first handle brings it to 1. Until then the
        // object belongs to the caller.
        ASSERT_GE(jstd_shared_construct(&a_.shared, &a_, &kCountedOps), 0);
        ASSERT_GE(jstd_shared_construct(&b_.shared, &b_, &kCountedOps), 0);
    }
    static int64_t refs(const Counted &c) { return jstd_shared_getReferences(&c.shared); }

    orbtest::FaultGuard guard_;
    // Declared before any handle of a test body, so they outlive them.
    Counted a_, b_;
};

TEST_F(SharedHandles, TheLastReferenceDeletesOnceWithTheSharedPart) {
    {
        Handle first, second;
        ASSERT_GE(jstd_ptrh_assignShared(&first.h, &a_.shared), 0);
        ASSERT_GE(jstd_ptrh_constructCopy(&second.h, &first.h), 0);
        EXPECT_EQ(refs(a_), 2);
        // Destructed by hand so the count can be read between the two releases: 2, then 1 with no
        // delete, then the single delete.
        EXPECT_GE(jstd_ptrh_destruct(&first.h), 0);
        EXPECT_EQ(first.h.shared, nullptr);
        EXPECT_EQ(a_.deletes, 0);
        EXPECT_EQ(refs(a_), 1);
        EXPECT_GE(jstd_ptrh_destruct(&second.h), 0);
        EXPECT_EQ(a_.deletes, 1);
        EXPECT_EQ(a_.deletedWith, &a_.shared);
    }
    EXPECT_EQ(a_.deletes, 1);  // the keepers' destructs of empty handles
    EXPECT_EQ(b_.deletes, 0);
}

TEST_F(SharedHandles, CopiesAndAssignsShareOneCount) {
    Handle first, second, third;
    ASSERT_GE(jstd_ptrh_assignShared(&first.h, &a_.shared), 0);
    EXPECT_EQ(refs(a_), 1);
    ASSERT_GE(jstd_ptrh_constructCopy(&second.h, &first.h), 0);
    EXPECT_EQ(second.h.shared, &a_.shared);
    EXPECT_EQ(refs(a_), 2);
    // Counts for a_ go 1, 2, 3 as the handles fill. Then third moves to b_, giving 2 and 1, and
    // first follows, giving 1 and 2, so second holds the last reference to a_.
    ASSERT_GE(jstd_ptrh_assign(&third.h, &second.h), 0);
    EXPECT_EQ(refs(a_), 3);

    // Moving one handle to another object moves one reference.
    ASSERT_GE(jstd_ptrh_assignShared(&third.h, &b_.shared), 0);
    EXPECT_EQ(refs(a_), 2);
    EXPECT_EQ(refs(b_), 1);
    ASSERT_GE(jstd_ptrh_assign(&first.h, &third.h), 0);
    EXPECT_EQ(refs(a_), 1);
    EXPECT_EQ(refs(b_), 2);

    // Assigning an empty handle empties it and lets go of the last reference.
    Handle empty;
    ASSERT_GE(jstd_ptrh_assign(&second.h, &empty.h), 0);
    EXPECT_EQ(second.h.shared, nullptr);
    EXPECT_EQ(a_.deletes, 1);
    // Checked while first and third still hold b_; they let go at the end of the test body.
    EXPECT_EQ(b_.deletes, 0);
}

TEST_F(SharedHandles, AssigningAHandleToItselfOrItsOwnObjectKeepsItAlive) {
    struct SelfCase {
        const char *name;
        // Receives both handles so that one signature fits all rows; each row uses just the one it
        // is about.
        std::function<int32_t(jstd_ptrh *, jstd_ptrhConst *)> assign;
    };
    const SelfCase kCases[] = {
        {"assign to itself", [](jstd_ptrh *h, jstd_ptrhConst *) { return jstd_ptrh_assign(h, h); }},
        {"assignShared of its own object",
         [](jstd_ptrh *h, jstd_ptrhConst *) { return jstd_ptrh_assignShared(h, h->shared); }},
        {"const assign to itself", [](jstd_ptrh *, jstd_ptrhConst *c) { return jstd_ptrhConst_assign(c, c); }},
        {"const assignShared of its own object",
         [](jstd_ptrh *, jstd_ptrhConst *c) { return jstd_ptrhConst_assignShared(c, c->shared); }},
    };
    for (const SelfCase &c : kCases) {
        SCOPED_TRACE(c.name);
        // A new object for each row, declared outside the inner scope so it outlives both handles
        // and can be checked after they are gone.
        Counted object;
        ASSERT_GE(jstd_shared_construct(&object.shared, &object, &kCountedOps), 0);
        {
            Handle h;
            ConstHandle ch;
            ASSERT_GE(jstd_ptrh_assignShared(&h.h, &object.shared), 0);
            ASSERT_GE(jstd_ptrhConst_assignConst(&ch.h, &h.h), 0);
            // Empties h to show that ch alone keeps the object, then h is assigned again. The
            // count runs 1, 2, 1, 2, and a destructed handle is thus ready for reuse.
            ASSERT_GE(jstd_ptrh_destruct(&h.h), 0);
            ASSERT_GE(jstd_ptrh_assignShared(&h.h, &object.shared), 0);  // one reference each
            ASSERT_EQ(jstd_shared_getReferences(&object.shared), 2);

            EXPECT_GE(c.assign(&h.h, &ch.h), 0);
            EXPECT_EQ(h.h.shared, &object.shared);
            EXPECT_EQ(ch.h.shared, &object.shared);
            EXPECT_EQ(jstd_shared_getReferences(&object.shared), 2);
            EXPECT_EQ(object.deletes, 0);
        }
        // The handles let go at the end of the scope, taking the count from 2 to 0. A reference
        // gained or lost in the self-assignment would give no delete or an early one.
        EXPECT_EQ(object.deletes, 1);
    }
}

TEST_F(SharedHandles, AFailedHandOverLeavesTheHandleAndTheCallerOwning) {
    struct FailCase {
        const char *name;
        bool holding;  // the handle holds a_ before the call
        bool constHandle;
    };
    const FailCase kCases[] = {
        {"empty handle", false, false},
        {"handle holding another object", true, false},
        {"empty const handle", false, true},
        {"const handle holding another object", true, true},
    };
    for (const FailCase &c : kCases) {
        SCOPED_TRACE(c.name);
        Handle h;
        ConstHandle ch;
        // Both handles take a reference to a_, whichever one the row is about, so the count that
        // must survive the failure is 2.
        if (c.holding) {
            ASSERT_GE(jstd_ptrh_assignShared(&h.h, &a_.shared), 0);
            ASSERT_GE(jstd_ptrhConst_assignConst(&ch.h, &h.h), 0);
        }
        jstd_shared *const before = c.constHandle ? ch.h.shared : h.h.shared;
        const int64_t refsBefore = refs(a_);
        // Taken per row because a_ is reused: when the handles of the second row go, its delete is
        // recorded, so the fourth row starts from 1, not 0.
        const int deletesBefore = a_.deletes;

        // Armed after the set-up, whose own hand-over is a fault site and would otherwise take the
        // failure.
        jsys_testing_failFaultSite(1, 0);
        const int32_t r = c.constHandle ? jstd_ptrhConst_assignShared(&ch.h, &b_.shared)
                                        : jstd_ptrh_assignShared(&h.h, &b_.shared);
        // Disarms even if the hand-over never reached its site, so that a leftover fault cannot
        // hit the next row.
        jsys_testing_clearFaults();

        EXPECT_EQ(r, JSYS_ERR_OUT_OF_MEMORY);
        EXPECT_EQ(c.constHandle ? ch.h.shared : h.h.shared, before);
        EXPECT_EQ(refs(a_), refsBefore);
        EXPECT_EQ(a_.deletes, deletesBefore);
        // Still the caller's: nobody counted or deleted it.
        EXPECT_EQ(refs(b_), 0);
        EXPECT_EQ(b_.deletes, 0);
    }
}

TEST_F(SharedHandles, GetWholeSharedGivesTheOwnerOrNull) {
    Handle h;
    ConstHandle ch;
    // Each variable starts with its own address, which is not null, so the checks below pass only
    // if the calls really write null for an empty handle.
    void *whole = &whole;
    const void *constWhole = &constWhole;
    ASSERT_GE(jstd_ptrh_getWholeShared(&h.h, &whole), 0);
    ASSERT_GE(jstd_ptrhConst_getWholeShared(&ch.h, &constWhole), 0);
    EXPECT_EQ(whole, nullptr);
    EXPECT_EQ(constWhole, nullptr);

    ASSERT_GE(jstd_ptrh_assignShared(&h.h, &a_.shared), 0);
    ASSERT_GE(jstd_ptrhConst_assignConst(&ch.h, &h.h), 0);
    ASSERT_GE(jstd_ptrh_getWholeShared(&h.h, &whole), 0);
    ASSERT_GE(jstd_ptrhConst_getWholeShared(&ch.h, &constWhole), 0);
    // Comparing with the whole object catches a call that gives back the shared part, whose
    // address lies after the header.
    EXPECT_EQ(whole, &a_);
    EXPECT_EQ(constWhole, &a_);
}

TEST_F(SharedHandles, ConstHandlesCopyAssignAndEmpty) {
    Handle h;
    ASSERT_GE(jstd_ptrh_assignShared(&h.h, &a_.shared), 0);
    {
        ConstHandle first, second;
        ASSERT_GE(jstd_ptrhConst_assignConst(&first.h, &h.h), 0);
        EXPECT_EQ(first.h.shared, &a_.shared);
        EXPECT_EQ(refs(a_), 2);
        ConstHandle copy;
        ASSERT_GE(jstd_ptrhConst_constructCopy(&copy.h, &first.h), 0);
        EXPECT_EQ(copy.h.shared, &a_.shared);
        EXPECT_EQ(refs(a_), 3);
        // One reference each for h, first, copy and second makes 4. Assigning null to second takes
        // it to 3, destructing copy to 2, and the end of the scope releases first and leaves h
        // with 1.
        ASSERT_GE(jstd_ptrhConst_assign(&second.h, &copy.h), 0);
        EXPECT_EQ(second.h.shared, &a_.shared);
        EXPECT_EQ(refs(a_), 4);

        ASSERT_GE(jstd_ptrhConst_assignShared(&second.h, nullptr), 0);
        EXPECT_EQ(second.h.shared, nullptr);
        EXPECT_EQ(refs(a_), 3);
        ASSERT_GE(jstd_ptrhConst_destruct(&copy.h), 0);
        EXPECT_EQ(copy.h.shared, nullptr);
        EXPECT_EQ(refs(a_), 2);
    }
    EXPECT_EQ(refs(a_), 1);
    // The const handles let go; the last reference, a mutable one, deletes.
    ConstHandle last;
    // Now last takes the count to 2 and h drops it to 1, so the final reference sits in a const
    // handle. Emptying that handle must still run the delete slot, with the same shared part.
    ASSERT_GE(jstd_ptrhConst_assignConst(&last.h, &h.h), 0);
    ASSERT_GE(jstd_ptrh_destruct(&h.h), 0);
    EXPECT_EQ(a_.deletes, 0);
    ASSERT_GE(jstd_ptrhConst_assignShared(&last.h, nullptr), 0);
    EXPECT_EQ(a_.deletes, 1);
    EXPECT_EQ(a_.deletedWith, &a_.shared);
}

}  // namespace
