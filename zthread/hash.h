// The 64-bit finaliser of MurmurHash3, which spreads pthread ids over buckets and parking lots.

#pragma once

#include <stdint.h>

namespace zthread {

inline uint64_t fmix64(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

}  // namespace zthread
