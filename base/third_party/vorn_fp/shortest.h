// The shortest decimal that reads back as a given double, computed with 128-bit integer
// arithmetic and one table of scaled powers of ten instead of big integers.
//
// Private to base/third_party/vorn_fp: the shortest modes of dtoa and g_fmt use it. Pure
// functions over constant tables: callable from any thread, allocate nothing.

#pragma once

#include <stdint.h>

namespace vorn_fp {

// Writes the digits of the shortest decimal that reads back as d into digits (no sign, point or
// trailing zeros; at most 17 digits, then a NUL) and returns their count. *decpt receives the
// position of the decimal point as dtoa gives it: d = 0.digits * 10^*decpt. Among several
// shortest decimals the one nearest to d is chosen, ties to an even last digit; a decimal exactly
// halfway to a neighbouring double counts as reading back when d's significand is even.
// d must be finite and greater than zero.
int ShortestDigits(double d, char* digits, int* decpt);

// g of one power of ten 10^e: floor(10^e * 2^(125 - floor(log2(10^e)))) + 1, in two halves.
struct Pow10Multiplier {
    uint64_t high;
    uint64_t low;
};

// Indexed by e - kMinPow10Exponent.
constexpr int kMinPow10Exponent = -292;
constexpr int kMaxPow10Exponent = 324;
extern const Pow10Multiplier kPow10Multipliers[kMaxPow10Exponent - kMinPow10Exponent + 1];

}  // namespace vorn_fp
