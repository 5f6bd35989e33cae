// Fast per-thread pseudo-random numbers (xorshift128+) for jitter, load balancing and sampling.
//
// Not for secrets: use base::RandBytes (base/rand_util.h) for those. Each thread draws from its
// own state, seeded from the wall clock in microseconds on its first draw, so two threads that
// start drawing in the same microsecond get the same sequence. No lock, no system call after a
// thread's first draw.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <type_traits>

namespace base {

// Generator state; both words 0 means not seeded yet.
struct FastRandSeed {
    uint64_t s[2];
};

// Seeds from the wall clock: s[0] and s[1] are SplitMix64 of the time in microseconds plus one
// and plus two times the golden-ratio increment.
void init_fast_rand_seed(FastRandSeed* seed);

// The next value of the calling thread's generator.
uint64_t fast_rand();

// The next value of a caller-owned generator (seeded first when both words are 0); as
// thread-safe as the caller's seed.
uint64_t fast_rand(FastRandSeed* seed);

// Uniform in [0, range); 0 for range 0.
uint64_t fast_rand_less_than(uint64_t range);

// Uniform in the closed interval between the bounds, given in either order. The full 64-bit
// range returns one raw draw.
int64_t fast_rand_in_64(int64_t min, int64_t max);
uint64_t fast_rand_in_u64(uint64_t min, uint64_t max);

// fast_rand_in_64 or fast_rand_in_u64 by the signedness of T.
template <typename T>
inline T fast_rand_in(T min, T max) {
    static_assert(std::is_integral<T>::value, "fast_rand_in draws integers");
    if constexpr (std::is_signed<T>::value) {
        return static_cast<T>(fast_rand_in_64(min, max));
    } else {
        return static_cast<T>(fast_rand_in_u64(min, max));
    }
}

// Uniform in [0, 1), with 53 random bits.
double fast_rand_double();

// Fills n bytes, 8 per draw.
void fast_rand_bytes(void* output, size_t n);

}  // namespace base
