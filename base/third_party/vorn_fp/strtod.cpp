// Decimal to binary: an extended-precision estimate settles almost every input; when the estimate
// lies too close to a point halfway between two doubles, exact big-integer comparisons against
// those halfway points decide.

#include <errno.h>
#include <float.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "base/third_party/vorn_fp/bigint.h"
#include "base/third_party/vorn_fp/vorn_fp.h"

namespace vorn_fp {
namespace {

constexpr uint64_t kFractionMask = (static_cast<uint64_t>(1) << 52) - 1;
constexpr uint64_t kHiddenBit = static_cast<uint64_t>(1) << 52;
constexpr uint64_t kInfinityBits = static_cast<uint64_t>(0x7ff) << 52;
constexpr uint64_t kDefaultNanBits = static_cast<uint64_t>(0x7ff8) << 48;
constexpr uint64_t kSignBit = static_cast<uint64_t>(1) << 63;

// Up to this many significant digits the exact check multiplies the whole number out; beyond it,
// the digits are compared one by one with the expansion of the halfway point.
constexpr int64_t kMaxMultipliedDigits = 40;
// Digits that fit in the 64-bit estimate.
constexpr int64_t kEstimateDigits = 19;

// The estimate needs the x87 (or wider) long double: 64 mantissa bits and a range far beyond
// the double's, so that neither 10^-342 nor 10^308 times 19 digits leaves it.
static_assert(LDBL_MANT_DIG >= 64 && LDBL_MAX_EXP >= 16384, "long double too narrow");

constexpr long double kExactPowersOfTen[27] = {1e0L,  1e1L,  1e2L,  1e3L,  1e4L,  1e5L,  1e6L,
                                               1e7L,  1e8L,  1e9L,  1e10L, 1e11L, 1e12L, 1e13L,
                                               1e14L, 1e15L, 1e16L, 1e17L, 1e18L, 1e19L, 1e20L,
                                               1e21L, 1e22L, 1e23L, 1e24L, 1e25L, 1e26L};
constexpr long double kPowersOfTenBy27[14] = {1e0L,   1e27L,  1e54L,  1e81L,  1e108L,
                                              1e135L, 1e162L, 1e189L, 1e216L, 1e243L,
                                              1e270L, 1e297L, 1e324L, 1e351L};

bool IsSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    const char lower = static_cast<char>(c | 0x20);
    if (lower >= 'a' && lower <= 'f') {
        return lower - 'a' + 10;
    }
    return -1;
}

// True when s starts with word (lower case), in any letter case.
bool StartsWithIgnoringCase(const char* s, const char* word) {
    for (; *word != '\0'; ++s, ++word) {
        if (*s == '\0' || (*s | 0x20) != *word) {
            return false;
        }
    }
    return true;
}

double FromBits(uint64_t bits) {
    double d;
    memcpy(&d, &bits, sizeof(d));
    return d;
}

// The significant digits of the text, without leading or trailing zeros: value = 0.digits *
// 10^exponent. The digits may be split in two runs by the decimal point.
struct Decimal {
    const char* first;
    int64_t first_count;
    const char* second;
    int64_t count;
    int64_t exponent;

    int Digit(int64_t i) const {
        return (i < first_count ? first[i] : second[i - first_count]) - '0';
    }
};

// value = mantissa * 2^exponent for the finite double or the infinity (as 2^1024) in bits.
void Decompose(uint64_t bits, uint64_t* mantissa, int* exponent) {
    const int biased = static_cast<int>(bits >> 52);
    *mantissa = biased != 0 ? ((bits & kFractionMask) | kHiddenBit) : bits;
    *exponent = biased != 0 ? biased - 1075 : -1074;
}

// Decides the sign of (decimal value) - H * 2^e exactly.
class HalfwayComparer {
public:
    explicit HalfwayComparer(const Decimal& decimal) : _decimal(decimal) {
        if (decimal.count > kMaxMultipliedDigits) {
            return;
        }
        Bigint* digits = BigintFromUint64(0);
        int64_t i = 0;
        while (i < decimal.count) {
            uint32_t chunk = 0;
            uint32_t scale = 1;
            for (int n = 0; n < 9 && i < decimal.count; ++n, ++i) {
                chunk = chunk * 10 + decimal.Digit(i);
                scale *= 10;
            }
            digits = MultiplyAdd(digits, scale, chunk);
        }
        // value = digits * 10^power
        const int power = static_cast<int>(decimal.exponent - decimal.count);
        if (power >= 0) {
            _value = MultiplyByPowerOfFive(digits, power);
            _value_twos = power;
        } else {
            _value = digits;
            _halfway_fives = MultiplyByPowerOfFive(BigintFromUint64(1), -power);
            _halfway_twos = -power;
        }
    }

    ~HalfwayComparer() {
        Bfree(_value);
        Bfree(_halfway_fives);
    }

    HalfwayComparer(const HalfwayComparer&) = delete;
    HalfwayComparer& operator=(const HalfwayComparer&) = delete;

    int Compare(uint64_t halfway, int halfway_exponent) const {
        return _value != nullptr ? CompareMultiplied(halfway, halfway_exponent)
                                 : CompareDigits(halfway, halfway_exponent);
    }

private:
    int CompareMultiplied(uint64_t halfway, int halfway_exponent) const {
        Bigint* right = BigintFromUint64(halfway);
        if (_halfway_fives != nullptr) {
            Bigint* product = Multiply(right, _halfway_fives);
            Bfree(right);
            right = product;
        }
        int left_twos = _value_twos + (halfway_exponent < 0 ? -halfway_exponent : 0);
        int right_twos = _halfway_twos + (halfway_exponent > 0 ? halfway_exponent : 0);
        const int common = left_twos < right_twos ? left_twos : right_twos;
        Bigint* left = ShiftLeft(BigintCopy(_value), left_twos - common);
        right = ShiftLeft(right, right_twos - common);
        const int result = vorn_fp::Compare(left, right);
        Bfree(left);
        Bfree(right);
        return result;
    }

    // Generates the decimal digits of halfway / 10^exponent and compares them with the input's,
    // so that the cost grows with the digits, not with their square.
    int CompareDigits(uint64_t halfway, int halfway_exponent) const {
        const int twos = static_cast<int>(halfway_exponent - _decimal.exponent);
        const int fives = static_cast<int>(-_decimal.exponent);
        Bigint* numerator = BigintFromUint64(halfway);
        Bigint* denominator = BigintFromUint64(1);
        if (fives > 0) {
            numerator = MultiplyByPowerOfFive(numerator, fives);
        } else if (fives < 0) {
            denominator = MultiplyByPowerOfFive(denominator, -fives);
        }
        if (twos > 0) {
            numerator = ShiftLeft(numerator, twos);
        } else {
            denominator = ShiftLeft(denominator, -twos);
        }
        const int shift = NormalisingShift(denominator);
        denominator = ShiftLeft(denominator, shift);
        numerator = ShiftLeft(numerator, shift);

        int result = -1;  // the input is below 10^exponent, so a halfway point above it wins
        if (vorn_fp::Compare(numerator, denominator) < 0) {
            for (int64_t i = 0;; ++i) {
                if (i == _decimal.count) {
                    result = -1;
                    break;
                }
                numerator = MultiplyAdd(numerator, 10, 0);
                const int halfway_digit = QuotientRemainder(numerator, denominator);
                const int digit = _decimal.Digit(i);
                if (digit != halfway_digit) {
                    result = digit < halfway_digit ? -1 : 1;
                    break;
                }
                if (IsZero(numerator)) {
                    // The last input digit is nonzero, so any digit left makes the input larger.
                    result = i + 1 < _decimal.count ? 1 : 0;
                    break;
                }
            }
        }
        Bfree(numerator);
        Bfree(denominator);
        return result;
    }

    const Decimal& _decimal;
    Bigint* _value = nullptr;  // set when the digits are few enough to multiply out
    int _value_twos = 0;
    Bigint* _halfway_fives = nullptr;
    int _halfway_twos = 0;
};

// Moves bits, a double at most a few units from the correctly rounded value of decimal, to that
// value. Ties go to the even mantissa; 2^1024 stands for the infinity.
uint64_t Correct(uint64_t bits, const Decimal& decimal) {
    HalfwayComparer comparer(decimal);
    for (;;) {
        uint64_t mantissa;
        int exponent;
        Decompose(bits, &mantissa, &exponent);
        const bool is_odd = (bits & 1) != 0;
        if (bits < kInfinityBits) {
            const int c = comparer.Compare(2 * mantissa + 1, exponent - 1);
            if (c > 0 || (c == 0 && is_odd)) {
                ++bits;
                continue;
            }
        }
        if (bits > 0) {
            const bool has_narrow_gap_below = (bits & kFractionMask) == 0 && (bits >> 52) > 1;
            const int c = has_narrow_gap_below ? comparer.Compare(4 * mantissa - 1, exponent - 2)
                                               : comparer.Compare(2 * mantissa - 1, exponent - 1);
            if (c < 0 || (c == 0 && is_odd)) {
                --bits;
                continue;
            }
        }
        return bits;
    }
}

// The double nearest to the decimal (positive, count >= 1, exponent within double range).
uint64_t Convert(const Decimal& decimal) {
    const int64_t used = decimal.count < kEstimateDigits ? decimal.count : kEstimateDigits;
    uint64_t leading = 0;
    for (int64_t i = 0; i < used; ++i) {
        leading = leading * 10 + decimal.Digit(i);
    }
    const int power = static_cast<int>(decimal.exponent - used);
    const int magnitude = power < 0 ? -power : power;
    long double scale = kExactPowersOfTen[magnitude % 27];
    if (magnitude >= 27) {
        scale *= kPowersOfTenBy27[magnitude / 27];
    }
    const long double estimate = power < 0 ? leading / scale : leading * scale;

    // estimate = top * 2^top_exponent with top in [2^63, 2^64).
    uint64_t top;
    int top_exponent;
#if LDBL_MANT_DIG == 64
    unsigned char raw[sizeof(long double)];
    memcpy(raw, &estimate, sizeof(estimate));
    uint16_t sign_and_exponent;
    memcpy(&top, raw, sizeof(top));
    memcpy(&sign_and_exponent, raw + 8, sizeof(sign_and_exponent));
    top_exponent = (sign_and_exponent & 0x7fff) - 16383 - 63;
#else
    int binary_exponent;
    const long double fraction = frexpl(estimate, &binary_exponent);
    top = static_cast<uint64_t>(ldexpl(fraction, 64));
    top_exponent = binary_exponent - 64;
#endif

    // The estimate is within a few units of top's last place of the true value (the digits cut
    // off after the 19th add up to 19 more); only a remainder that close to half a double's unit
    // leaves the rounding in doubt.
    const uint64_t margin = decimal.count > kEstimateDigits ? 64 : 16;
    int dropped = -1074 - top_exponent;
    if (dropped < 11) {
        dropped = 11;
    }
    if (dropped > 62) {
        return Correct(0, decimal);
    }
    const uint64_t rest = top & ((static_cast<uint64_t>(1) << dropped) - 1);
    const uint64_t half = static_cast<uint64_t>(1) << (dropped - 1);
    uint64_t mantissa = (top >> dropped) + (rest > half ? 1 : 0);
    uint64_t bits;
    if (dropped == 11) {
        int exponent = top_exponent + dropped;
        if ((mantissa >> 53) != 0) {
            mantissa >>= 1;
            ++exponent;
        }
        const int biased = exponent + 1075;
        bits = biased >= 0x7ff ? kInfinityBits
                               : (static_cast<uint64_t>(biased) << 52) | (mantissa & kFractionMask);
    } else {
        bits = mantissa;  // subnormal; a carry into bit 52 gives the smallest normal
    }
    if (rest + margin >= half && rest <= half + margin) {
        return Correct(bits, decimal);
    }
    return bits;
}

}  // namespace

double strtod(const char* s00, char** se) {
    const char* s = s00;
    while (IsSpace(*s)) {
        ++s;
    }
    const bool is_negative = *s == '-';
    if (*s == '-' || *s == '+') {
        ++s;
    }
    const uint64_t sign = is_negative ? kSignBit : 0;

    bool has_digits = false;
    while (*s == '0') {
        ++s;
        has_digits = true;
    }
    Decimal decimal = {s, 0, nullptr, 0, 0};
    int64_t integer_digits = 0;
    while (IsDigit(*s)) {
        ++s;
        ++integer_digits;
    }
    decimal.first_count = integer_digits;
    int64_t second_count = 0;
    int64_t zeros_after_point = 0;
    const bool has_point = *s == '.';
    if (has_point) {
        ++s;
        if (integer_digits == 0) {
            while (*s == '0') {
                ++s;
                ++zeros_after_point;
                has_digits = true;
            }
            decimal.first = s;
            while (IsDigit(*s)) {
                ++s;
                ++decimal.first_count;
            }
        } else {
            decimal.second = s;
            while (IsDigit(*s)) {
                ++s;
                ++second_count;
            }
        }
    }
    if (decimal.first_count > 0) {
        has_digits = true;
    }

    if (!has_digits) {
        const char* word = s;
        uint64_t bits = 0;
        bool is_number = false;
        if (!has_point && StartsWithIgnoringCase(word, "inf")) {
            word += 3;
            if (StartsWithIgnoringCase(word, "inity")) {
                word += 5;
            }
            bits = kInfinityBits;
            is_number = true;
        } else if (!has_point && StartsWithIgnoringCase(word, "nan")) {
            word += 3;
            bits = kDefaultNanBits;
            is_number = true;
            if (*word == '(') {
                const char* t = word + 1;
                while (IsSpace(*t)) {
                    ++t;
                }
                if (t[0] == '0' && (t[1] | 0x20) == 'x') {
                    t += 2;
                }
                uint64_t payload = 0;
                int hex_digits = 0;
                for (int value; (value = HexValue(*t)) >= 0; ++t, ++hex_digits) {
                    payload = (payload << 4) | static_cast<uint64_t>(value);
                }
                if (hex_digits > 0 && *t == ')') {
                    word = t + 1;
                    payload &= kFractionMask;
                    if (payload != 0) {
                        bits = kInfinityBits | payload;
                    }
                }
            }
        }
        if (se != nullptr) {
            *se = const_cast<char*>(is_number ? word : s00);
        }
        return is_number ? FromBits(bits | sign) : 0.0;
    }

    decimal.exponent = integer_digits > 0 ? integer_digits : -zeros_after_point;
    if (*s == 'e' || *s == 'E') {
        const char* t = s + 1;
        const bool is_exponent_negative = *t == '-';
        if (*t == '-' || *t == '+') {
            ++t;
        }
        if (IsDigit(*t)) {
            // Beyond a billion the result is already settled (zero or infinity); stop counting.
            int64_t exponent = 0;
            for (; IsDigit(*t); ++t) {
                if (exponent < 1000000000) {
                    exponent = exponent * 10 + (*t - '0');
                }
            }
            decimal.exponent += is_exponent_negative ? -exponent : exponent;
            s = t;
        }
    }
    if (se != nullptr) {
        *se = const_cast<char*>(s);
    }

    decimal.count = decimal.first_count + second_count;
    while (decimal.count > 0 && decimal.Digit(decimal.count - 1) == 0) {
        --decimal.count;
    }
    if (decimal.count == 0) {
        return FromBits(sign);
    }
    // value < 10^exponent and value >= 10^(exponent - 1).
    uint64_t bits;
    if (decimal.exponent >= 310) {
        bits = kInfinityBits;
    } else if (decimal.exponent < -323) {
        bits = 0;  // below 10^-324, less than half the smallest subnormal
    } else {
        bits = Convert(decimal);
    }
    if (bits == 0 || bits == kInfinityBits) {
        errno = ERANGE;
    }
    return FromBits(bits | sign);
}

}  // namespace vorn_fp
