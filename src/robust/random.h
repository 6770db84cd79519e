// The engine's pseudo-random numbers: xoshiro256** seeded through
// splitmix64, and uniform integers below a bound by Lemire's
// multiply-and-reject, so that a seed gives the same sequence on every
// platform and no draw is biased.
#pragma once

#include <cstdint>

namespace orbnlxf::robust {

class Random {
  public:
    explicit Random(uint64_t seed) {
        for (uint64_t &word : state_) {
            seed += 0x9E3779B97F4A7C15ull;
            uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            word = z ^ (z >> 31);
        }
    }

    uint64_t next() {
        const uint64_t result = rotl(state_[1] * 5, 7) * 9;
        const uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = rotl(state_[3], 45);
        return result;
    }

    // Uniform in [0, bound), bound >= 1. Each 64-bit draw serves two calls.
    uint32_t below(uint32_t bound) {
        uint64_t product = static_cast<uint64_t>(half()) * bound;
        uint32_t low = static_cast<uint32_t>(product);
        if (low < bound) {
            const uint32_t floor = (0u - bound) % bound;
            while (low < floor) {
                product = static_cast<uint64_t>(half()) * bound;
                low = static_cast<uint32_t>(product);
            }
        }
        return static_cast<uint32_t>(product >> 32);
    }

  private:
    uint32_t half() {
        if (spare_) {
            spare_ = false;
            return static_cast<uint32_t>(saved_);
        }
        saved_ = next();
        spare_ = true;
        return static_cast<uint32_t>(saved_ >> 32);
    }

    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t state_[4];
    uint64_t saved_ = 0;
    bool spare_ = false;
};

}  // namespace orbnlxf::robust
