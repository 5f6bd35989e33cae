// Shortest digits by the Schubfach method: scale the double and the two ends of the interval of
// decimals that read back as it by a 126-bit approximation of a power of ten chosen so that the
// interval is between one and ten units of the last digit wide. Then at most one multiple of ten
// units and at least one unit lie in it, and comparing four candidates settles the answer. The
// scaled values are rounded to odd: their lowest bit says whether anything was cut off, which is
// all the comparisons need to be exact.

#include "base/third_party/vorn_fp/shortest.h"

#include <string.h>

namespace vorn_fp {
namespace {

typedef unsigned __int128 Uint128;

constexpr uint64_t kHiddenBit = uint64_t(1) << 52;
constexpr uint64_t kFractionMask = kHiddenBit - 1;
// The binary exponent of the subnormals (and of the smallest normal binade).
constexpr int kMinBinaryExponent = -1074;

// floor(q * log10(2)), exact for |q| <= 5456721.
inline int FloorLog10Pow2(int q) {
    return static_cast<int>((int64_t(q) * 661971961083) >> 41);
}

// floor(q * log10(2) + log10(3/4)), exact for the exponents of doubles.
inline int FloorLog10ThreeQuartersPow2(int q) {
    return static_cast<int>((int64_t(q) * 661971961083 - 274743187321) >> 41);
}

// floor(e * log2(10)), exact for |e| <= 1233.
inline int FloorLog2Pow10(int e) {
    return static_cast<int>((int64_t(e) * 913124641741) >> 38);
}

// floor(g * cp / 2^128) with its lowest bit set when the bits cut off (down to 2^64; those below
// carry only g's own excess over the power of ten) are not all zero.
inline uint64_t RoundToOdd(const Pow10Multiplier& g, uint64_t cp) {
    const Uint128 low = Uint128(g.low) * cp;
    const Uint128 middle = Uint128(g.high) * cp + (low >> 64);
    return uint64_t(middle >> 64) | (uint64_t(middle) != 0 ? 1 : 0);
}

struct Decimal {
    uint64_t significand;
    int exponent;  // value = significand * 10^exponent
};

// The shortest decimal of c * 2^q, c > 0, a double's significand and exponent.
Decimal ToDecimal(int q, uint64_t c) {
    // An odd significand's halfway points round to its neighbours: the interval is open.
    const uint64_t is_open = c & 1;
    const uint64_t cb = c << 2;
    const uint64_t cb_right = cb + 2;
    uint64_t cb_left;
    int k;
    if (c != kHiddenBit || q == kMinBinaryExponent) {
        cb_left = cb - 2;
        k = FloorLog10Pow2(q);
    } else {
        // The first significand of a binade: the double below is half as far as the one above.
        cb_left = cb - 1;
        k = FloorLog10ThreeQuartersPow2(q);
    }
    // 3 <= h <= 6, so cb << h stays below 2^61.
    const int h = q + FloorLog2Pow10(-k) + 3;
    const Pow10Multiplier& g = kPow10Multipliers[-k - kMinPow10Exponent];
    // Four times the value and the interval's ends in units of 10^k, rounded to odd.
    const uint64_t vb = RoundToOdd(g, cb << h);
    const uint64_t vb_left = RoundToOdd(g, cb_left << h);
    const uint64_t vb_right = RoundToOdd(g, cb_right << h);

    const uint64_t s = vb >> 2;
    // A multiple of ten units in the interval is the shortest answer; there is at most one.
    const uint64_t s_tens = s / 10 * 10;
    const uint64_t t_tens = s_tens + 10;
    const bool is_s_tens_in = vb_left + is_open <= s_tens << 2;
    const bool is_t_tens_in = (t_tens << 2) + is_open <= vb_right;
    if (is_s_tens_in != is_t_tens_in) {
        return {is_s_tens_in ? s_tens : t_tens, k};
    }
    // Else the units on either side of the value: at least one is in; both, the nearer.
    const uint64_t t = s + 1;
    const bool is_s_in = vb_left + is_open <= s << 2;
    const bool is_t_in = (t << 2) + is_open <= vb_right;
    if (is_s_in != is_t_in) {
        return {is_s_in ? s : t, k};
    }
    const int64_t against_midpoint = static_cast<int64_t>(vb - ((s + t) << 1));
    const bool is_s_nearer = against_midpoint < 0 || (against_midpoint == 0 && (s & 1) == 0);
    return {is_s_nearer ? s : t, k};
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

int CountDigits(uint64_t v) {
    int count = 1;
    while (v >= 10000) {
        v /= 10000;
        count += 4;
    }
    return count + (v >= 10) + (v >= 100) + (v >= 1000);
}

}  // namespace

int ShortestDigits(double d, char* digits, int* decpt) {
    uint64_t bits;
    memcpy(&bits, &d, sizeof(bits));
    const int biased_exponent = static_cast<int>(bits >> 52) & 0x7ff;
    const uint64_t fraction = bits & kFractionMask;
    const uint64_t c = biased_exponent != 0 ? (fraction | kHiddenBit) : fraction;
    const int q = biased_exponent != 0 ? biased_exponent - 1075 : kMinBinaryExponent;

    Decimal decimal;
    if (q <= 0 && q > -53 && (c & ((uint64_t(1) << -q) - 1)) == 0) {
        // An integer below 2^53: its neighbours are at most one away, so its own digits are the
        // shortest.
        decimal = {c >> -q, 0};
    } else {
        decimal = ToDecimal(q, c);
    }
    uint64_t v = decimal.significand;
    int exponent = decimal.exponent;
    // At most 17 digits, so at most 16 trailing zeros: strip 16, 8, 4, 2 and 1 of them.
    static constexpr struct {
        uint64_t power;
        int zeros;
    } kStrides[] = {{10000000000000000, 16}, {100000000, 8}, {10000, 4}, {100, 2}, {10, 1}};
    for (const auto& stride : kStrides) {
        if (v % stride.power == 0) {
            v /= stride.power;
            exponent += stride.zeros;
        }
    }
    const int count = CountDigits(v);
    char* p = digits + count;
    *p = '\0';
    while (v >= 100) {
        const uint64_t pair = v % 100;
        v /= 100;
        p -= 2;
        memcpy(p, kDigitPairs + 2 * pair, 2);
    }
    if (v >= 10) {
        p -= 2;
        memcpy(p, kDigitPairs + 2 * v, 2);
    } else {
        *--p = static_cast<char>('0' + v);
    }
    *decpt = count + exponent;
    return count;
}

}  // namespace vorn_fp
