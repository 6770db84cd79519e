// The allocation-failure loop and its cancellation twin.
//
// A scenario is a callable that calls one entry point on fresh inputs, releases
// whatever it got on success, and returns the entry point's result. The loop
// first runs it clean to learn how many fault sites (allocations and handle
// hand-overs) it passes, then runs it once per site k in two modes: transient
// (only site k fails) and persistent (k and every later one fail). After each
// failing run it checks that the result is negative, that it is the allocator's
// code unless the caller said the code is translated, that live blocks and
// live objects are back where they were, and whatever the caller's `untouched`
// check says about the inputs and handles it passed in. It ends with one clean
// run whose result must equal that of the first.
#pragma once

#include <orbmath/orbmath_testing.h>
#include <orbsys/orbsys_testing.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

namespace orbtest {

struct FaultLoopOptions {
    // The code a failing run must return; 0 accepts any negative code (for
    // entry points that translate an allocation failure into their own code).
    int32_t expectedCode = JSYS_ERR_OUT_OF_MEMORY;
};

// Restores the fault controls however a test leaves the scope.
class FaultGuard {
  public:
    FaultGuard() { jsys_testing_clearFaults(); }
    ~FaultGuard() { jsys_testing_clearFaults(); }
    FaultGuard(const FaultGuard &) = delete;
    FaultGuard &operator=(const FaultGuard &) = delete;
};

struct Baseline {
    int64_t liveBlocks = jsys_testing_liveBlocks();
    int64_t liveObjects = jmath_testing_liveObjects();
};

inline void expectBackTo(const Baseline &before, const char *what, int64_t k) {
    EXPECT_EQ(jsys_testing_liveBlocks(), before.liveBlocks) << "leaked blocks after " << what << " fault " << k;
    EXPECT_EQ(jmath_testing_liveObjects(), before.liveObjects) << "leaked objects after " << what << " fault " << k;
}

// Returns the number of fault sites the clean run passed.
inline int64_t expectAllocationFailuresHandled(const std::function<int32_t()> &scenario,
                                               const std::function<void()> &untouched = {},
                                               FaultLoopOptions options = {}) {
    FaultGuard guard;
    const Baseline clean;
    const int64_t sitesBefore = jsys_testing_faultSites();
    const int32_t cleanResult = scenario();
    const int64_t sites = jsys_testing_faultSites() - sitesBefore;
    expectBackTo(clean, "clean", 0);

    for (int persistent = 0; persistent <= 1; ++persistent) {
        const char *mode = persistent ? "persistent" : "transient";
        for (int64_t k = 1; k <= sites; ++k) {
            const Baseline before;
            jsys_testing_failFaultSite(k, persistent);
            const int32_t result = scenario();
            jsys_testing_clearFaults();
            EXPECT_LT(result, 0) << mode << " fault " << k << " of " << sites << " reported success";
            if (options.expectedCode != 0 && result < 0) {
                EXPECT_EQ(result, options.expectedCode) << mode << " fault " << k << " of " << sites;
            }
            expectBackTo(before, mode, k);
            if (untouched) untouched();
            if (::testing::Test::HasFailure()) return sites;  // one broken path is enough to read
        }
    }

    const Baseline last;
    EXPECT_EQ(scenario(), cleanResult) << "the clean run after the faults differs from the first";
    expectBackTo(last, "final clean", 0);
    return sites;
}

// The same loop over jsys_attention_check: stop at the k-th check, for every
// check the clean run makes. Returns the number of checks.
inline int64_t expectAttentionStopsHandled(const std::function<int32_t()> &scenario,
                                           const std::function<void()> &untouched = {}) {
    FaultGuard guard;
    const Baseline clean;
    const int64_t checksBefore = jsys_testing_attentionChecks();
    const int32_t cleanResult = scenario();
    const int64_t checks = jsys_testing_attentionChecks() - checksBefore;
    expectBackTo(clean, "clean", 0);

    for (int64_t k = 1; k <= checks; ++k) {
        const Baseline before;
        jsys_testing_stopAtAttentionCheck(k, 0);
        const int32_t result = scenario();
        jsys_testing_clearFaults();
        EXPECT_EQ(result, JSYS_ERR_STOP_REQUESTED) << "stop at check " << k << " of " << checks;
        expectBackTo(before, "attention", k);
        if (untouched) untouched();
        if (::testing::Test::HasFailure()) return checks;
    }

    const Baseline last;
    EXPECT_EQ(scenario(), cleanResult);
    expectBackTo(last, "final clean", 0);
    return checks;
}

}  // namespace orbtest
