// Concurrency of the orbsys stand-in: reference counts and the test counters
// are shared by every thread. CI runs the suites named *Threads* under the
// thread sanitizer, which is what turns a missing barrier into a failure.

#include <orbsys/orbsys.h>
#include <orbsys/orbsys_testing.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 6;
constexpr int kRounds = 40;          // each round lets a different thread be last
constexpr int kCopiesPerThread = 300;

// The payload is plain memory: every thread reads it while holding a
// reference and the delete slot overwrites it, so a release that did not
// order those reads before the delete is a data race the sanitizer reports.
struct Payload {
    jstd_shared shared;
    int64_t value = 0;
    int deletes = 0;
};

constexpr int64_t kAlive = 0x5EED;
constexpr int64_t kDeleted = -1;

int32_t payloadDelete(jstd_shared *shared) {
    Payload *owner = static_cast<Payload *>(shared->owner);
    owner->value = kDeleted;
    ++owner->deletes;
    return JSYS_OK;
}

const jstd_sharedOps kPayloadOps = {
    .deleteShared = payloadDelete,
    .addReference = jstd_shared_increment_default,
    .releaseReference = jstd_shared_decrement_default,
};

TEST(SharedThreads, ConcurrentCopiesDeleteOnce) {
    for (int round = 0; round < kRounds; ++round) {
        Payload payload;
        ASSERT_GE(jstd_shared_construct(&payload.shared, &payload, &kPayloadOps), 0);
        payload.value = kAlive;

        // Each thread starts from a handle of its own, made here; the creator's
        // handle goes before the threads start, so one of them releases last.
        std::vector<jstd_ptrh> starts(kThreads);
        jstd_ptrh creator;
        ASSERT_GE(jstd_ptrh_construct(&creator, nullptr), 0);
        ASSERT_GE(jstd_ptrh_assignShared(&creator, &payload.shared), 0);
        for (jstd_ptrh &h : starts) ASSERT_GE(jstd_ptrh_constructCopy(&h, &creator), 0);
        ASSERT_GE(jstd_ptrh_destruct(&creator), 0);

        std::atomic<int> ready{0};
        std::atomic<int64_t> badReads{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                jstd_ptrh &mine = starts[static_cast<size_t>(t)];
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                for (int i = 0; i < kCopiesPerThread; ++i) {
                    jstd_ptrh copy, other;
                    jstd_ptrh_constructCopy(&copy, &mine);
                    jstd_ptrh_construct(&other, nullptr);
                    jstd_ptrh_assign(&other, &copy);
                    jstd_ptrhConst view;
                    jstd_ptrhConst_construct(&view, nullptr);
                    jstd_ptrhConst_assignConst(&view, &other);
                    const void *whole = nullptr;
                    jstd_ptrhConst_getWholeShared(&view, &whole);
                    if (static_cast<const Payload *>(whole)->value != kAlive) badReads.fetch_add(1);
                    jstd_ptrhConst_destruct(&view);
                    jstd_ptrh_destruct(&other);
                    jstd_ptrh_destruct(&copy);
                }
                if (payload.value != kAlive) badReads.fetch_add(1);
                jstd_ptrh_destruct(&mine);
            });
        }
        for (std::thread &th : threads) th.join();

        EXPECT_EQ(badReads.load(), 0) << "round " << round;
        EXPECT_EQ(payload.deletes, 1) << "round " << round;
        EXPECT_EQ(payload.value, kDeleted) << "round " << round;
        EXPECT_EQ(jstd_shared_getReferences(&payload.shared), 0) << "round " << round;
        if (::testing::Test::HasFailure()) return;
    }
}

// The fault loop's leak check reads these counters after code that may have
// run anywhere; concurrent updates must not lose any.
TEST(AllocatorThreads, CountersStayExactUnderConcurrentAllocation) {
    constexpr int kBlocksPerThread = 500;
    const int64_t live = jsys_testing_liveBlocks();
    const int64_t calls = jsys_testing_allocationCalls();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            std::vector<void *> blocks(kBlocksPerThread, nullptr);
            for (void *&p : blocks) jsys_memory_alloc_internal(32, &p);
            for (void *&p : blocks) jsys_memory_realloc_internal(64, &p);
            for (void *&p : blocks) jsys_memory_free_internal(&p);
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(jsys_testing_liveBlocks(), live);
    EXPECT_EQ(jsys_testing_allocationCalls() - calls, int64_t{2} * kThreads * kBlocksPerThread);
}

}  // namespace
