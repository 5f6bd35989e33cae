// Binary to decimal. Mode 0, the shortest digits, comes from shortest.cpp. The other modes produce
// digits one at a time from an exact fraction r / s, with the half-gaps to the neighbouring doubles
// as mplus / s and mminus / s, so that generation can stop as soon as the digits so far identify
// the double (modes 1, 4, 5) or at a fixed count with exact rounding (modes 2, 3).

#include <stdint.h>
#include <string.h>

#include "base/third_party/vorn_fp/bigint.h"
#include "base/third_party/vorn_fp/shortest.h"
#include "base/third_party/vorn_fp/vorn_fp.h"

namespace vorn_fp {
namespace {

constexpr uint64_t kFractionMask = (static_cast<uint64_t>(1) << 52) - 1;
constexpr uint64_t kHiddenBit = static_cast<uint64_t>(1) << 52;
// Longest digit string any double can need: its exact expansion has at most 767 digits.
constexpr int kMaxDigits = 800;

// The result lives in a Bigint block; the int just before the first character keeps the block's
// k so that freedtoa can return it to the right list.
char* AllocateResult(int bytes) {
    int k = 0;
    while (24 + 4 * (1 << k) < bytes) {
        ++k;
    }
    Bigint* block = Balloc(k);
    memcpy(block, &k, sizeof(k));
    return reinterpret_cast<char*>(block) + sizeof(k);
}

char* CopyResult(const char* text, char** rve) {
    const int length = static_cast<int>(strlen(text));
    char* result = AllocateResult(length + 1);
    memcpy(result, text, length + 1);
    if (rve != nullptr) {
        *rve = result + length;
    }
    return result;
}

// floor(log10(2^exponent)), exact for |exponent| <= 1650.
int FloorLog10Pow2(int exponent) {
    return (exponent * 78913) >> 18;
}

// Adds one unit in the last place of digits[0..count), carrying; "999" becomes "1" with the
// decimal point one place further right. Returns the new count.
int RoundUp(char* digits, int count, int* k) {
    int i = count - 1;
    while (i >= 0 && digits[i] == '9') {
        --i;
    }
    if (i < 0) {
        digits[0] = '1';
        ++*k;
        return 1;
    }
    ++digits[i];
    return i + 1;
}

// Whether the last digit must go up, given the sign of (2 * remainder - divisor): more than half,
// or exactly half and odd.
bool ShouldRoundUp(int twice_remainder_against_divisor, int digit) {
    return twice_remainder_against_divisor > 0 ||
           (twice_remainder_against_divisor == 0 && (digit & 1) != 0);
}

Bigint* PowerOfFive(int exponent) {
    return MultiplyByPowerOfFive(BigintFromUint64(1), exponent);
}

// Arithmetic on the Bigint blocks; each operation may replace the block it is given.
struct BigArithmetic {
    typedef Bigint* Value;
    static void TimesTen(Value& x) { x = MultiplyAdd(x, 10, 0); }
    static int Divide(Value& r, const Value& s) { return QuotientRemainder(r, s); }
    static int Compare(const Value& a, const Value& b) { return vorn_fp::Compare(a, b); }
    static int CompareSum(const Value& a, const Value& b, const Value& c) {
        return vorn_fp::CompareSum(a, b, c);
    }
    static bool IsZero(const Value& x) { return vorn_fp::IsZero(x); }
    // QuotientRemainder wants the divisor's top word at or above 2^28.
    static void Normalise(Value& r, Value& s, Value& mplus, Value& mminus) {
        const int shift = NormalisingShift(s);
        s = ShiftLeft(s, shift);
        r = ShiftLeft(r, shift);
        if (mplus != nullptr) {
            const bool is_shared = mplus == mminus;
            mplus = ShiftLeft(mplus, shift);
            mminus = is_shared ? mplus : ShiftLeft(mminus, shift);
        }
    }
};

// The same on 128-bit integers, for doubles of moderate magnitude whose r, s and gaps all stay
// below 2^125 (see kMaxWideDivisorBits).
struct WideArithmetic {
    typedef unsigned __int128 Value;
    static void TimesTen(Value& x) { x *= 10; }
    static int Divide(Value& r, const Value& s) {
        int quotient = 0;
        while (r >= s) {
            r -= s;
            ++quotient;
        }
        return quotient;
    }
    static int Compare(const Value& a, const Value& b) { return a < b ? -1 : (a > b ? 1 : 0); }
    static int CompareSum(const Value& a, const Value& b, const Value& c) {
        return Compare(a + b, c);
    }
    static bool IsZero(const Value& x) { return x == 0; }
    static void Normalise(Value&, Value&, Value&, Value&) {}
};

// Largest divisor, in bits, that WideArithmetic accepts before the fix-ups: s may then grow by
// 100 and r, 2r and r + mplus stay below 11 * s.
constexpr int kMaxWideDivisorBits = 112;

// Everything the digit loop needs besides the numbers: d = r / s * 10^k.
struct Job {
    int mode;  // 0 to 5
    int ndigits;
    bool is_shortest_mode;
    bool accepts_boundary;
    int k;
};

// Produces the digits of r / s (10^(k-1) <= d, and d < 2 * 10^k) into a new result; updates
// job->k to the final decimal point position.
template <typename Arithmetic>
char* GenerateDigits(typename Arithmetic::Value& r, typename Arithmetic::Value& s,
                     typename Arithmetic::Value& mplus, typename Arithmetic::Value& mminus,
                     Job* job, int* length) {
    int k = job->k;
    if (Arithmetic::Compare(r, s) >= 0) {
        Arithmetic::TimesTen(s);
        ++k;
    }
    // Now 10^(k-1) <= d < 10^k.

    int ilim = -1;  // digits to produce in the fixed modes
    if (job->mode == 2 || job->mode == 4) {
        ilim = job->ndigits > 0 ? job->ndigits : 1;
    } else if (job->mode == 3 || job->mode == 5) {
        ilim = job->ndigits + k;
    }

    char* result;
    int count = 0;
    if ((job->mode == 3 || job->mode == 5) && ilim <= 0) {
        // Rounds to zero, or up to one unit in the last asked-for place (ties to even: zero).
        if (ilim == 0 && Arithmetic::CompareSum(r, r, s) > 0) {
            result = AllocateResult(2);
            result[count++] = '1';
            ++k;
        } else {
            result = AllocateResult(1);
            k = -job->ndigits;
        }
        result[count] = '\0';
        job->k = k;
        *length = count;
        return result;
    }

    const bool is_shortest_mode = job->is_shortest_mode;
    const bool accepts_boundary = job->accepts_boundary;
    if (is_shortest_mode) {
        // The shortest string may round up to 10^k itself; the first digit is then 0 and turns
        // into 1 at once.
        const int c = Arithmetic::CompareSum(r, mplus, s);
        if (accepts_boundary ? c >= 0 : c > 0) {
            Arithmetic::TimesTen(s);
            ++k;
        }
    }
    Arithmetic::Normalise(r, s, mplus, mminus);

    // The shortest digits of a double never exceed 17.
    const int capacity = is_shortest_mode ? 25 : (ilim < kMaxDigits ? ilim : kMaxDigits) + 2;
    result = AllocateResult(capacity);
    for (;;) {
        Arithmetic::TimesTen(r);
        int digit = Arithmetic::Divide(r, s);
        if (is_shortest_mode) {
            const bool is_shared = &mplus == &mminus;
            Arithmetic::TimesTen(mplus);
            if (!is_shared) {
                Arithmetic::TimesTen(mminus);
            }
            const int low = Arithmetic::Compare(r, mminus);
            const int high = Arithmetic::CompareSum(r, mplus, s);
            const bool is_low_enough = accepts_boundary ? low <= 0 : low < 0;
            const bool is_high_enough = accepts_boundary ? high >= 0 : high > 0;
            if (is_low_enough || is_high_enough) {
                if (is_high_enough &&
                    (!is_low_enough || ShouldRoundUp(Arithmetic::CompareSum(r, r, s), digit))) {
                    ++digit;
                }
                result[count++] = static_cast<char>('0' + digit);
                break;
            }
        }
        result[count++] = static_cast<char>('0' + digit);
        if (!is_shortest_mode && Arithmetic::IsZero(r)) {
            break;
        }
        if (count == ilim) {
            if (ShouldRoundUp(Arithmetic::CompareSum(r, r, s), digit)) {
                count = RoundUp(result, count, &k);
            }
            break;
        }
    }
    while (count > 1 && result[count - 1] == '0') {
        --count;
    }
    result[count] = '\0';
    job->k = k;
    *length = count;
    return result;
}

unsigned __int128 WidePowerOfFive(int exponent) {
    unsigned __int128 power = 1;
    for (int i = 0; i < exponent; ++i) {
        power *= 5;
    }
    return power;
}

}  // namespace

char* dtoa(double d, int mode, int ndigits, int* decpt, int* sign, char** rve) {
    uint64_t bits;
    memcpy(&bits, &d, sizeof(bits));
    *sign = static_cast<int>(bits >> 63);
    bits &= ~(static_cast<uint64_t>(1) << 63);
    const int biased_exponent = static_cast<int>(bits >> 52);
    const uint64_t fraction = bits & kFractionMask;
    if (biased_exponent == 0x7ff) {
        *decpt = 9999;
        return CopyResult(fraction != 0 ? "NaN" : "Infinity", rve);
    }
    if (bits == 0) {
        *decpt = 1;
        return CopyResult("0", rve);
    }
    if (mode < 0 || mode > 9) {
        mode = 0;
    }
    if (mode > 5) {
        mode -= 4;
    }
    if (mode == 0) {
        double positive;
        memcpy(&positive, &bits, sizeof(positive));
        char digits[20];
        const int length = ShortestDigits(positive, digits, decpt);
        char* result = AllocateResult(length + 1);
        memcpy(result, digits, length + 1);
        if (rve != nullptr) {
            *rve = result + length;
        }
        return result;
    }

    // d = f * 2^e exactly.
    const uint64_t f = biased_exponent != 0 ? (fraction | kHiddenBit) : fraction;
    const int e = biased_exponent != 0 ? biased_exponent - 1075 : -1074;

    // Scaled so that every quantity is an integer: d = r / s, and the half-gaps to the next
    // double above and below are mplus / s and mminus / s. The gap below is half as wide when f is
    // the smallest mantissa of its binade.
    const bool has_unequal_gaps = fraction == 0 && biased_exponent > 1;
    int r2, s2, mplus2, mminus2;
    if (e >= 0) {
        r2 = e + (has_unequal_gaps ? 2 : 1);
        s2 = has_unequal_gaps ? 2 : 1;
        mplus2 = e + (has_unequal_gaps ? 1 : 0);
        mminus2 = e;
    } else {
        r2 = has_unequal_gaps ? 2 : 1;
        s2 = (has_unequal_gaps ? 2 : 1) - e;
        mplus2 = has_unequal_gaps ? 1 : 0;
        mminus2 = 0;
    }

    Job job;
    job.mode = mode;
    job.ndigits = ndigits;
    job.is_shortest_mode = mode <= 1 || mode >= 4;
    job.accepts_boundary = mode != 1 && (f & 1) == 0;
    // Estimate k with 10^(k-1) <= d: never too high, at most one too low.
    const int bit_length = 64 - __builtin_clzll(f);
    job.k = FloorLog10Pow2(e + bit_length - 1) + 1;
    int five_on_r = 0;
    int five_on_s = 0;
    if (job.k >= 0) {
        s2 += job.k;
        five_on_s = job.k;
    } else {
        r2 -= job.k;
        mplus2 -= job.k;
        mminus2 -= job.k;
        five_on_r = -job.k;
    }
    int common = r2 < s2 ? r2 : s2;
    if (job.is_shortest_mode && mminus2 < common) {
        common = mminus2;
    }
    r2 -= common;
    s2 -= common;
    mplus2 -= common;
    mminus2 -= common;

    char* result;
    int length;
    // log2(5) < 2.322
    if (s2 + five_on_s * 2322 / 1000 + 1 <= kMaxWideDivisorBits) {
        typedef unsigned __int128 Wide;
        const Wide fives = WidePowerOfFive(five_on_r);
        Wide r = (static_cast<Wide>(f) * fives) << r2;
        Wide s = WidePowerOfFive(five_on_s) << s2;
        Wide mplus = job.is_shortest_mode ? fives << mplus2 : 0;
        Wide mminus = job.is_shortest_mode ? fives << mminus2 : 0;
        result = mplus2 == mminus2
                     ? GenerateDigits<WideArithmetic>(r, s, mplus, mplus, &job, &length)
                     : GenerateDigits<WideArithmetic>(r, s, mplus, mminus, &job, &length);
    } else {
        Bigint* r = BigintFromUint64(f);
        if (five_on_r > 0) {
            r = MultiplyByPowerOfFive(r, five_on_r);
        }
        r = ShiftLeft(r, r2);
        Bigint* s = ShiftLeft(five_on_s > 0 ? PowerOfFive(five_on_s) : BigintFromUint64(1), s2);
        Bigint* mplus = nullptr;
        Bigint* mminus = nullptr;
        if (job.is_shortest_mode) {
            mminus = five_on_r > 0 ? PowerOfFive(five_on_r) : BigintFromUint64(1);
            if (mplus2 != mminus2) {
                mplus = ShiftLeft(BigintCopy(mminus), mplus2);
                mminus = ShiftLeft(mminus, mminus2);
                result = GenerateDigits<BigArithmetic>(r, s, mplus, mminus, &job, &length);
                Bfree(mplus);
            } else {
                mminus = ShiftLeft(mminus, mminus2);
                result = GenerateDigits<BigArithmetic>(r, s, mminus, mminus, &job, &length);
            }
            Bfree(mminus);
        } else {
            result = GenerateDigits<BigArithmetic>(r, s, mplus, mminus, &job, &length);
        }
        Bfree(r);
        Bfree(s);
    }
    *decpt = job.k;
    if (rve != nullptr) {
        *rve = result + length;
    }
    return result;
}

void freedtoa(char* s) {
    Bigint* block = reinterpret_cast<Bigint*>(s - sizeof(int));
    int k;
    memcpy(&k, block, sizeof(k));
    block->k = k;
    block->maxwds = 1 << k;
    Bfree(block);
}

}  // namespace vorn_fp
