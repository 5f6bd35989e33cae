#include "base/fast_rand.h"

#include <string.h>
#include <sys/time.h>

#include <utility>

namespace base {
namespace {

__thread FastRandSeed tls_seed = {{0, 0}};

const uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ULL;

uint64_t splitmix64(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

inline bool need_init(const FastRandSeed* seed) { return seed->s[0] == 0 && seed->s[1] == 0; }

inline uint64_t xorshift128_next(FastRandSeed* seed) {
    uint64_t s1 = seed->s[0];
    const uint64_t s0 = seed->s[1];
    seed->s[0] = s0;
    s1 ^= s1 << 23;
    seed->s[1] = s1 ^ s0 ^ (s1 >> 18) ^ (s0 >> 5);
    return seed->s[1] + s0;
}

inline FastRandSeed* thread_seed() {
    FastRandSeed* seed = &tls_seed;
    if (need_init(seed)) {
        init_fast_rand_seed(seed);
    }
    return seed;
}

// Uniform in [0, range) for range > 0: the quotient by the largest multiple of range that fits,
// with rejection of the draws that would favour small values.
inline uint64_t draw_less_than(uint64_t range, FastRandSeed* seed) {
    const uint64_t div = UINT64_MAX / range;
    uint64_t result;
    do {
        result = xorshift128_next(seed) / div;
    } while (result >= range);
    return result;
}

}  // namespace

void init_fast_rand_seed(FastRandSeed* seed) {
    timeval now;
    gettimeofday(&now, nullptr);
    const uint64_t x = static_cast<uint64_t>(now.tv_sec) * 1000000ULL + now.tv_usec;
    seed->s[0] = splitmix64(x + kGoldenGamma);
    seed->s[1] = splitmix64(x + 2 * kGoldenGamma);
}

uint64_t fast_rand() { return xorshift128_next(thread_seed()); }

uint64_t fast_rand(FastRandSeed* seed) {
    if (need_init(seed)) {
        init_fast_rand_seed(seed);
    }
    return xorshift128_next(seed);
}

uint64_t fast_rand_less_than(uint64_t range) {
    if (range == 0) {
        return 0;
    }
    return draw_less_than(range, thread_seed());
}

int64_t fast_rand_in_64(int64_t min, int64_t max) {
    if (min > max) {
        std::swap(min, max);
    } else if (min == max) {
        return min;
    }
    const uint64_t span = static_cast<uint64_t>(max) - static_cast<uint64_t>(min);
    FastRandSeed* seed = thread_seed();
    if (span == UINT64_MAX) {
        return static_cast<int64_t>(xorshift128_next(seed));
    }
    return static_cast<int64_t>(static_cast<uint64_t>(min) + draw_less_than(span + 1, seed));
}

uint64_t fast_rand_in_u64(uint64_t min, uint64_t max) {
    if (min > max) {
        std::swap(min, max);
    } else if (min == max) {
        return min;
    }
    const uint64_t span = max - min;
    FastRandSeed* seed = thread_seed();
    if (span == UINT64_MAX) {
        return xorshift128_next(seed);
    }
    return min + draw_less_than(span + 1, seed);
}

double fast_rand_double() {
    const uint64_t bits = fast_rand() & ((uint64_t(1) << 53) - 1);
    return static_cast<double>(bits) * (1.0 / static_cast<double>(uint64_t(1) << 53));
}

void fast_rand_bytes(void* output, size_t n) {
    FastRandSeed* seed = thread_seed();
    char* out = static_cast<char*>(output);
    while (n >= 8) {
        const uint64_t value = xorshift128_next(seed);
        memcpy(out, &value, 8);
        out += 8;
        n -= 8;
    }
    if (n > 0) {
        const uint64_t value = xorshift128_next(seed);
        memcpy(out, &value, n);
    }
}

}  // namespace base
