// Arbitrary-precision unsigned integers for the exact steps of decimal <-> binary conversion.
//
// Private to base/third_party/vorn_fp: dtoa and strtod fall back to these when a quick answer
// cannot be proven correct. Blocks come from per-size free lists fed by a small static pool, so
// that conversions of ordinary numbers stop calling the C allocator once the lists are warm.
// Every function may be called from any thread; the free lists and the cache of powers of five
// are guarded internally. A Bigint itself belongs to the caller that allocated it.

#pragma once

#include <stdint.h>

namespace vorn_fp {

// A block holding 2^k 32-bit words, least significant first; wds of them are in use. A value of
// zero has wds == 1 and x[0] == 0. The words beyond x[0] follow the head in the same block.
struct Bigint {
    Bigint* next;  // link while the block sits in a free list or the cache of powers of five
    int k;
    int maxwds;  // 2^k
    int sign;
    int wds;
    uint32_t x[1];
};

// Largest k served by the free lists and the static pool; bigger blocks use the C allocator.
constexpr int kMaxPooledK = 7;

// Returns a block of 2^k words with sign and wds set to 0. Never returns null: running out of
// memory aborts the process, as no caller could report it.
Bigint* Balloc(int k);

// Gives a block back to its free list (k <= kMaxPooledK) or to the C allocator. Null is ignored.
void Bfree(Bigint* b);

// The words of b, for code that walks them.
inline uint32_t* Words(Bigint* b) {
    return b->x;
}
inline const uint32_t* Words(const Bigint* b) {
    return b->x;
}

// A new Bigint holding value.
Bigint* BigintFromUint64(uint64_t value);

// A new copy of b.
Bigint* BigintCopy(const Bigint* b);

// b * multiplier + addend. Consumes b: the result is b itself or a larger block that replaces it.
Bigint* MultiplyAdd(Bigint* b, uint32_t multiplier, uint32_t addend);

// A new Bigint a * b; a and b are left untouched.
Bigint* Multiply(const Bigint* a, const Bigint* b);

// b * 5^exponent (exponent >= 0). Consumes b.
Bigint* MultiplyByPowerOfFive(Bigint* b, int exponent);

// b * 2^bits (bits >= 0). Consumes b.
Bigint* ShiftLeft(Bigint* b, int bits);

// Sign of a - b: -1, 0 or 1.
int Compare(const Bigint* a, const Bigint* b);

// Sign of (a + b) - c, computed without allocating.
int CompareSum(const Bigint* a, const Bigint* b, const Bigint* c);

// For b < 10 * divisor: returns q = floor(b / divisor) and leaves b - q * divisor in b.
// divisor must be normalised: its top word at least 2^28 (see NormalisingShift).
int QuotientRemainder(Bigint* b, const Bigint* divisor);

// The left shift that puts the top word of b at or above 2^28, as QuotientRemainder requires.
int NormalisingShift(const Bigint* b);

// True when b is zero.
inline bool IsZero(const Bigint* b) {
    return b->wds == 1 && b->x[0] == 0;
}

}  // namespace vorn_fp
