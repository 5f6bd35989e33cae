#include "base/third_party/vorn_fp/vorn_fp.h"

#include <errno.h>
#include <fenv.h>
#include <float.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <double-conversion/double-conversion.h>
#include <gtest/gtest.h>

namespace {

const double kInfinity = std::numeric_limits<double>::infinity();
const double kMax = std::numeric_limits<double>::max();
const double kMinSubnormal = std::numeric_limits<double>::denorm_min();
const uint64_t kDefaultNan = 0x7ff8000000000000ULL;
const uint64_t kSign = 0x8000000000000000ULL;

uint64_t Bits(double d) {
    uint64_t bits;
    memcpy(&bits, &d, sizeof(bits));
    return bits;
}

double FromBits(uint64_t bits) {
    double d;
    memcpy(&d, &bits, sizeof(d));
    return d;
}

std::string Shortest(double d) {
    char buffer[32];
    memset(buffer, 'x', sizeof(buffer));
    vorn_fp::g_fmt(buffer, d);
    return buffer;
}

struct Parsed {
    uint64_t bits;
    long consumed;
    bool is_range_error;
};

Parsed Parse(const char* text) {
    char* end = nullptr;
    errno = 0;
    const double value = vorn_fp::strtod(text, &end);
    return {Bits(value), static_cast<long>(end - text), errno == ERANGE};
}

struct Digits {
    std::string digits;
    int decpt;
    int sign;
};

Digits Dtoa(double d, int mode, int ndigits) {
    Digits result;
    char* end = nullptr;
    char* digits = vorn_fp::dtoa(d, mode, ndigits, &result.decpt, &result.sign, &end);
    result.digits = digits;
    EXPECT_EQ(digits + result.digits.size(), end);
    vorn_fp::freedtoa(digits);
    return result;
}

// The digits and decimal point position of a text in scientific notation ("d.ddde+x"), with
// trailing zeros dropped, in the form dtoa gives them.
Digits FromScientific(const char* text) {
    Digits result{"", 0, 0};
    const char* p = text;
    if (*p == '-') {
        result.sign = 1;
        ++p;
    }
    for (; *p != 'e'; ++p) {
        if (*p != '.') {
            result.digits += *p;
        }
    }
    result.decpt = atoi(p + 1) + 1;
    while (result.digits.size() > 1 && result.digits.back() == '0') {
        result.digits.pop_back();
    }
    return result;
}

Digits ToCharsShortest(double d) {
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof(buffer), d, std::chars_format::scientific);
    *result.ptr = '\0';
    return FromScientific(buffer);
}

// The exact decimal expansion of a long double (every double and every point halfway between
// two doubles is one), as "d.ddd...e+x" without trailing zeros in the mantissa.
std::string ExactDecimal(long double value) {
    static char buffer[1200];
    snprintf(buffer, sizeof(buffer), "%.1000Le", value);
    std::string text = buffer;
    const size_t exponent = text.find('e');
    std::string mantissa = text.substr(0, exponent);
    while (mantissa.back() == '0') {
        mantissa.pop_back();
    }
    if (mantissa.back() == '.') {
        mantissa.pop_back();
    }
    return mantissa + text.substr(exponent);
}

TEST(ShortestFormatTest, Table) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {0.5, ".5"},
        {0.1, ".1"},
        {0.3, ".3"},
        {0.30000000000000004, ".30000000000000004"},
        {0.0001, ".0001"},
        {0.00001, "1e-05"},
        {-2.5e-7, "-2.5e-07"},
        {1.5, "1.5"},
        {123.456, "123.456"},
        {100, "100"},
        {100000, "100000"},
        {100000.5, "100000.5"},
        {1000000, "1e+06"},
        {1234567, "1234567"},
        {123456700000.0, "123456700000"},  // five zeros after the digits still spelled out
        {1234567000000.0, "1.234567e+12"},
        {123456789, "123456789"},
        {9007199254740992.0, "9007199254740992"},
        {1e15, "1e+15"},
        {1e21, "1e+21"},
        {1e23, "1e+23"},
        {1e100, "1e+100"},
        {1e-100, "1e-100"},
        {1.5e300, "1.5e+300"},
        {kMax, "1.7976931348623157e+308"},
        {-kMax, "-1.7976931348623157e+308"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},  // smallest normal
        {2.225073858507201e-308, "2.225073858507201e-308"},    // largest subnormal
        {kMinSubnormal, "5e-324"},
        {3 * kMinSubnormal, "1.5e-323"},
        {kInfinity, "Infinity"},
        {-kInfinity, "-Infinity"},
        {FromBits(kDefaultNan), "NaN"},
        {FromBits(kDefaultNan | kSign), "-NaN"},
        {FromBits(0x7ff0000000000123ULL), "NaN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, Shortest(c.value)) << c.text;
    }
}

TEST(ShortestFormatTest, NeverWritesMoreThan25Bytes) {
    const double values[] = {-1.2345678901234567e-300, -2.2250738585072014e-308, -kMax,
                             -0.00012345678901234567, -12345678901234567e5};
    for (double value : values) {
        char buffer[32];
        memset(buffer, 'x', sizeof(buffer));
        vorn_fp::g_fmt(buffer, value);
        EXPECT_LE(strlen(buffer) + 1, 25u) << buffer;
        EXPECT_EQ('x', buffer[25]);
    }
}

// A million doubles with random bits: the text reads back as the same bits, and it is the
// shortest such text (the same digits the standard library's shortest form has).
TEST(ShortestFormatTest, RandomDoublesRoundTripThroughShortestText) {
    std::mt19937_64 random(20261215);
    int failures = 0;
    for (int i = 0; i < 1000000 && failures < 10; ++i) {
        const uint64_t bits = random();
        const double value = FromBits(bits);
        if (std::isnan(value)) {
            continue;
        }
        const std::string text = Shortest(value);
        const Parsed parsed = Parse(text.c_str());
        const Digits ours = Dtoa(value, 0, 0);
        const Digits expected = ToCharsShortest(value);
        if (parsed.bits != bits || parsed.consumed != static_cast<long>(text.size()) ||
            ours.digits != expected.digits || (value != 0 && ours.decpt != expected.decpt)) {
            ADD_FAILURE() << std::hex << bits << ": " << text << " vs " << expected.digits << "e"
                          << std::dec << expected.decpt;
            ++failures;
        }
    }
}

// Values of moderate size, the common case in programs, take a shorter road than random bits;
// it must give the same answers.
TEST(ShortestFormatTest, ModerateValuesMatchTheStandardShortestForm) {
    std::mt19937_64 random(7);
    int failures = 0;
    for (int i = 0; i < 300000 && failures < 10; ++i) {
        double value;
        switch (i % 3) {
            case 0:
                value = std::ldexp(static_cast<double>(random() >> 11),
                                   static_cast<int>(random() % 240) - 120);
                break;
            case 1:
                value = static_cast<double>(random() % 100000000) /
                        std::pow(10.0, static_cast<int>(random() % 12));
                break;
            default:
                value = std::ldexp(1.0, static_cast<int>(random() % 300) - 150);  // unequal gaps
                break;
        }
        const Digits ours = Dtoa(value, 0, 0);
        const Digits expected = ToCharsShortest(value);
        if (value != 0 && (ours.digits != expected.digits || ours.decpt != expected.decpt)) {
            ADD_FAILURE() << std::hexfloat << value << ": " << ours.digits << "e" << ours.decpt
                          << " vs " << expected.digits << "e" << expected.decpt;
            ++failures;
        }
    }
}

// The shortest digits and decimal point of the double-conversion library, a second,
// independently written implementation.
Digits DoubleConversionShortest(double d) {
    char buffer[double_conversion::DoubleToStringConverter::kBase10MaximalLength + 1];
    bool sign;
    int length;
    Digits result;
    double_conversion::DoubleToStringConverter::DoubleToAscii(
        d, double_conversion::DoubleToStringConverter::SHORTEST, 0, buffer, sizeof(buffer), &sign,
        &length, &result.decpt);
    result.digits.assign(buffer, length);
    result.sign = sign ? 1 : 0;
    return result;
}

// Every binade (each table entry serves a few), its edges, subnormals with few significant bits,
// and random bits in volume.
TEST(ShortestFormatTest, DigitsMatchDoubleConversion) {
    std::vector<double> values;
    std::mt19937_64 random(16);
    for (uint64_t exponent = 0; exponent < 0x7ff; ++exponent) {
        const uint64_t fractions[] = {0, 1, 2, 3, (uint64_t(1) << 51), (uint64_t(1) << 52) - 1,
                                      (uint64_t(1) << 52) - 2, random() >> 12, random() >> 12,
                                      random() >> 12, random() >> 40};
        for (uint64_t fraction : fractions) {
            if (exponent != 0 || fraction != 0) {
                values.push_back(FromBits((exponent << 52) | fraction));
            }
        }
    }
    for (uint64_t fraction = 1; fraction <= 20000; ++fraction) {
        values.push_back(FromBits(fraction));
    }
    for (uint64_t power = 1; power < (uint64_t(1) << 53); power *= 10) {
        for (int offset = -2; offset <= 2; ++offset) {
            const double d = static_cast<double>(power) + offset;
            values.push_back(d);
            values.push_back(d / 1e22);
            values.push_back(d * 1e280);
        }
    }
    int failures = 0;
    auto check = [&failures](double d) {
        const Digits ours = Dtoa(d, 0, 0);
        const Digits expected = DoubleConversionShortest(d);
        if (ours.digits != expected.digits || ours.decpt != expected.decpt) {
            ADD_FAILURE() << std::hex << Bits(d) << std::dec << ": " << ours.digits << " point "
                          << ours.decpt << ", double-conversion " << expected.digits << " point "
                          << expected.decpt;
            ++failures;
        }
    };
    for (double d : values) {
        check(d);
    }
    const int64_t random_count = getenv("TOVRA_STRESS") != nullptr ? 200000000 : 2000000;
    for (int64_t i = 0; i < random_count && failures < 10; ++i) {
        const double d = FromBits(random() & ~kSign);
        if (std::isfinite(d) && d != 0) {
            check(d);
        }
    }
}

TEST(DtoaTest, ModesTable) {
    const struct {
        int mode;
        int ndigits;
        double value;
        const char* digits;
        int decpt;
    } cases[] = {
        {0, 0, 1e23, "1", 24},
        {1, 0, 1e23, "9999999999999999", 23},  // 1e23 lies exactly halfway to the next double
        {1, 0, 100, "1", 3},
        {1, 0, 123456789, "123456789", 9},
        {0, 0, 0.1, "1", 0},
        {0, 0, kMinSubnormal, "5", -323},
        {0, 0, 1234.5, "12345", 4},
        {2, 3, 3.14159, "314", 1},
        {2, 0, 3.14159, "3", 1},
        {2, 3, 9.9999, "1", 2},
        {2, 3, 9.995, "999", 1},  // the double is just below 9.995
        {2, 1, 0.25, "2", 0},     // a true tie goes to the even digit
        {2, 1, 0.75, "8", 0},
        {2, 20, 0.1, "10000000000000000555", 0},
        {2, 5, 100, "1", 3},
        {3, 2, 3.14159, "314", 1},
        {3, 0, 2.5, "2", 1},
        {3, 0, 3.5, "4", 1},
        {3, 0, 0.5, "", 0},
        {3, 0, 0.5000000000000001, "1", 1},
        {3, 2, 0.001, "", -2},
        {3, 2, 0.005, "1", -1},  // the double is just above 0.005
        {3, -2, 12345, "123", 5},
        {3, 1, 0.96, "1", 1},
        {4, 5, 0.1, "1", 0},
        {4, 3, 1.0 / 3, "333", 0},
        {4, 2, 0.125, "12", 0},
        {5, 1, 0.1, "1", 0},
        {5, 5, 1.0 / 3, "33333", 0},
        {5, 0, 0.4, "", 0},
        {6, 3, 3.14159, "314", 1},
        {7, 0, 3.5, "4", 1},
        {8, 3, 1.0 / 3, "333", 0},
        {9, 1, 0.1, "1", 0},
        {10, 7, 0.1, "1", 0},  // unknown modes are mode 0
        {-1, 7, 0.1, "1", 0},
        {3, 5, 0.0, "0", 1},
        {2, 5, kInfinity, "Infinity", 9999},
        {0, 0, FromBits(kDefaultNan), "NaN", 9999},
    };
    for (const auto& c : cases) {
        const Digits result = Dtoa(c.value, c.mode, c.ndigits);
        EXPECT_EQ(c.digits, result.digits)
            << "mode " << c.mode << " ndigits " << c.ndigits << " value " << c.value;
        EXPECT_EQ(c.decpt, result.decpt)
            << "mode " << c.mode << " ndigits " << c.ndigits << " value " << c.value;
    }
}

TEST(DtoaTest, SignFlagFollowsTheSignBit) {
    EXPECT_EQ(1, Dtoa(-0.0, 0, 0).sign);
    EXPECT_EQ(0, Dtoa(0.0, 0, 0).sign);
    EXPECT_EQ(1, Dtoa(-kInfinity, 0, 0).sign);
    EXPECT_EQ(1, Dtoa(FromBits(kDefaultNan | kSign), 0, 0).sign);
    EXPECT_EQ(1, Dtoa(-2.5, 3, 0).sign);
}

// Modes 2 and 3 round exactly like the C library's %e and %f, which work on the exact binary
// value with ties to even.
TEST(DtoaTest, FixedModesAgreeWithPrintf) {
    std::mt19937_64 random(3);
    int failures = 0;
    for (int i = 0; i < 40000 && failures < 10; ++i) {
        double value = FromBits(random() >> 1);
        if (i % 2 == 0) {
            value = std::ldexp(static_cast<double>(random() >> (11 + random() % 40)),
                               static_cast<int>(random() % 100) - 60);
        }
        if (!std::isfinite(value) || value == 0) {
            continue;
        }
        static char text[2000];
        const int significant = 1 + static_cast<int>(random() % 30);
        snprintf(text, sizeof(text), "%.*e", significant - 1, value);
        const Digits expected = FromScientific(text);
        const Digits ours = Dtoa(value, 2, significant);
        if (ours.digits != expected.digits || ours.decpt != expected.decpt) {
            ADD_FAILURE() << text << ": " << ours.digits << "e" << ours.decpt;
            ++failures;
        }

        const int after_point = static_cast<int>(random() % 30);
        snprintf(text, sizeof(text), "%.*f", after_point, value);
        // Turn the %f text into digits and a point position.
        std::string all;
        int integer_length = 0;
        bool is_after_point = false;
        for (const char* p = text; *p != '\0'; ++p) {
            if (*p == '.') {
                is_after_point = true;
                continue;
            }
            all += *p;
            integer_length += is_after_point ? 0 : 1;
        }
        const size_t zeros = all.find_first_not_of('0');
        std::string digits = zeros == std::string::npos ? "" : all.substr(zeros);
        while (!digits.empty() && digits.back() == '0') {
            digits.pop_back();
        }
        const int decpt = digits.empty() ? -after_point : integer_length - static_cast<int>(zeros);
        const Digits fixed = Dtoa(value, 3, after_point);
        if (fixed.digits != digits || fixed.decpt != decpt) {
            ADD_FAILURE() << text << ": " << fixed.digits << "e" << fixed.decpt;
            ++failures;
        }
    }
}

TEST(DtoaTest, LongExpansionsAreExact) {
    // 2^-1074 has 751 significant digits; the result outgrows the pooled blocks.
    static char text[2000];
    snprintf(text, sizeof(text), "%.999e", kMinSubnormal);
    const Digits expected = FromScientific(text);
    EXPECT_EQ(751u, expected.digits.size());
    const Digits ours = Dtoa(kMinSubnormal, 2, 1000);
    EXPECT_EQ(expected.digits, ours.digits);
    EXPECT_EQ(expected.decpt, ours.decpt);
    EXPECT_EQ(expected.digits, Dtoa(kMinSubnormal, 3, 1100).digits);
}

TEST(StrtodTest, Table) {
    const struct {
        const char* text;
        double value;
        long consumed;
        bool is_range_error;
    } cases[] = {
        {"  1.5x", 1.5, 5, false},
        {"\t\n\v\f\r 7", 7, 7, false},
        {"x", 0, 0, false},
        {"", 0, 0, false},
        {"  ", 0, 0, false},
        {"+", 0, 0, false},
        {"-", 0, 0, false},
        {"+x", 0, 0, false},
        {".", 0, 0, false},
        {"-.e1", 0, 0, false},
        {"e5", 0, 0, false},
        {"1e400", kInfinity, 5, true},
        {"-1e400", -kInfinity, 6, true},
        {"1e-400", 0, 6, true},
        {"-1e-400", -0.0, 7, true},
        {"-0", -0.0, 2, false},
        {"0e99999999999999999999", 0, 22, false},
        {"1e99999999999999999999", kInfinity, 22, true},
        {"1e-99999999999999999999", 0, 23, true},
        {"0x10", 0, 1, false},
        {"0x1.8p3", 0, 1, false},
        {"1e", 1, 1, false},
        {"1e+", 1, 1, false},
        {"1e+5x", 1e5, 4, false},
        {"1E-2", 0.01, 4, false},
        {".5", 0.5, 2, false},
        {"5.", 5, 2, false},
        {"000", 0, 3, false},
        {"0.000", 0, 5, false},
        {"0e5", 0, 3, false},
        {"00012.5000", 12.5, 10, false},
        {"1,5", 1, 1, false},
        {"1..5", 1, 2, false},
        {"0.1", 0.1, 3, false},
        {"1e23", 1e23, 4, false},
        {"8.98846567431158e307", 8.98846567431158e307, 20, false},
        {"9007199254740993", 9007199254740992.0, 16, false},  // halfway: to even
        {"9007199254740995", 9007199254740996.0, 16, false},
        {"9007199254740993.000000000000000000000000000001", 9007199254740994.0, 47, false},
        {"123456789012345678901234567890", 123456789012345678901234567890.0, 30, false},
        {"2.2250738585072011e-308", 2.2250738585072011e-308, 23, false},
        {"2.2250738585072012e-308", 2.2250738585072012e-308, 23, false},
        {"1.7976931348623157e308", kMax, 22, false},
        {"1.7976931348623158e308", kMax, 22, false},
        {"1.7976931348623159e308", kInfinity, 22, true},
        {"4.9406564584124654e-324", kMinSubnormal, 23, false},
        {"2.4703282292062328e-324", kMinSubnormal, 23, false},
        {"2.4703282292062327e-324", 0, 23, true},
        {"1e-324", 0, 6, true},
        {"0.30000000000000004", 0.30000000000000004, 19, false},
        {"INFinity", kInfinity, 8, false},
        {"infinit", kInfinity, 3, false},
        {"-Infinity", -kInfinity, 9, false},
        {"+inf", kInfinity, 4, false},
        {"infx", kInfinity, 3, false},
        {"in", 0, 0, false},
        {"i", 0, 0, false},
        {"na", 0, 0, false},
        {".inf", 0, 0, false},
        {"0inf", 0, 1, false},
    };
    for (const auto& c : cases) {
        const Parsed parsed = Parse(c.text);
        EXPECT_EQ(Bits(c.value), parsed.bits) << '"' << c.text << '"';
        EXPECT_EQ(c.consumed, parsed.consumed) << '"' << c.text << '"';
        EXPECT_EQ(c.is_range_error, parsed.is_range_error) << '"' << c.text << '"';
    }
}

TEST(StrtodTest, NanTable) {
    const struct {
        const char* text;
        uint64_t bits;
        long consumed;
    } cases[] = {
        {"nan", kDefaultNan, 3},
        {"NaN", kDefaultNan, 3},
        {"-nan", kDefaultNan | kSign, 4},
        {"nan(123)", 0x7ff0000000000123ULL, 8},
        {"NAN(0x1F)", 0x7ff000000000001fULL, 9},
        {"nan( 0Xabc)", 0x7ff0000000000abcULL, 11},
        {"nan(8000000000000)", kDefaultNan, 18},
        {"nan(fffffffffffffffff)", 0x7fffffffffffffffULL, 22},  // only 52 payload bits kept
        {"nan(0)", kDefaultNan, 6},
        {"nan()", kDefaultNan, 3},
        {"nan(0x)", kDefaultNan, 3},
        {"nan(12g)", kDefaultNan, 3},
        {"nan(12", kDefaultNan, 3},
        {"nanx", kDefaultNan, 3},
    };
    for (const auto& c : cases) {
        const Parsed parsed = Parse(c.text);
        EXPECT_EQ(c.bits, parsed.bits) << c.text;
        EXPECT_EQ(c.consumed, parsed.consumed) << c.text;
        EXPECT_FALSE(parsed.is_range_error) << c.text;
    }
}

TEST(StrtodTest, NullEndPointerIsAllowed) {
    EXPECT_EQ(2.5, vorn_fp::strtod("2.5", nullptr));
    EXPECT_EQ(0.0, vorn_fp::strtod("zz", nullptr));
}

TEST(StrtodTest, ErrnoIsUntouchedWithoutRangeError) {
    errno = EINVAL;
    vorn_fp::strtod("1.5", nullptr);
    vorn_fp::strtod("x", nullptr);
    EXPECT_EQ(EINVAL, errno);
}

// Inputs far longer than 40 digits are decided exactly, digit by digit.
TEST(StrtodTest, LongInputsAroundHalfwayPoints) {
    const std::string half_of_smallest = ExactDecimal(std::ldexp(1.0L, -1075));
    Parsed parsed = Parse(half_of_smallest.c_str());
    EXPECT_EQ(0u, parsed.bits);  // exactly halfway between 0 and 2^-1074: to even
    EXPECT_TRUE(parsed.is_range_error);

    const size_t exponent = half_of_smallest.find('e');
    const std::string just_above =
        half_of_smallest.substr(0, exponent) + "0000000001" + half_of_smallest.substr(exponent);
    parsed = Parse(just_above.c_str());
    EXPECT_EQ(1u, parsed.bits);
    EXPECT_FALSE(parsed.is_range_error);
    EXPECT_EQ(static_cast<long>(just_above.size()), parsed.consumed);

    const std::string tiny = "0." + std::string(5000, '0') + "1";
    parsed = Parse(tiny.c_str());
    EXPECT_EQ(0u, parsed.bits);
    EXPECT_TRUE(parsed.is_range_error);

    const std::string huge = "1" + std::string(400, '0');
    parsed = Parse(huge.c_str());
    EXPECT_EQ(Bits(kInfinity), parsed.bits);
    EXPECT_TRUE(parsed.is_range_error);

    // 1 followed by 10000 zeros, divided back by its exponent.
    const std::string long_one = "1" + std::string(10000, '0') + "e-10000";
    EXPECT_EQ(Bits(1.0), Parse(long_one.c_str()).bits);
    const std::string long_third = "0." + std::string(3000, '3');
    EXPECT_EQ(Bits(1.0 / 3), Parse(long_third.c_str()).bits);
}

// Random texts of every length and exponent, and texts at, just above and just below the exact
// halfway points between neighbouring doubles, against the standard library's parser.
TEST(StrtodTest, AgreesWithFromChars) {
    std::mt19937_64 random(11);
    std::vector<std::string> texts;
    for (int i = 0; i < 200000; ++i) {
        std::string text;
        if (random() % 2 != 0) {
            text += '-';
        }
        const int digits = 1 + static_cast<int>(random() % 25);
        for (int j = 0; j < digits; ++j) {
            text += static_cast<char>('0' + random() % 10);
            if (j == 0 && random() % 3 == 0) {
                text += '.';
            }
        }
        text += "e" + std::to_string(static_cast<int>(random() % 700) - 350);
        texts.push_back(text);
    }
    for (int i = 0; i < 3000; ++i) {
        const double value = FromBits(random() % 0x7fefffffffffffffULL);
        const long double halfway =
            (static_cast<long double>(value) + std::nextafter(value, kInfinity)) / 2;
        const std::string exact = ExactDecimal(halfway);
        const size_t exponent = exact.find('e');
        const std::string mantissa = exact.substr(0, exponent);
        texts.push_back(exact);
        texts.push_back(mantissa + "00000000000000000000000000001" + exact.substr(exponent));
        // Cut short, so below the halfway point: some cuts keep fewer than 40 digits.
        texts.push_back(mantissa.substr(0, 2 + random() % mantissa.size()) +
                        exact.substr(exponent));
        texts.push_back(mantissa.substr(0, 17 + random() % 24) + exact.substr(exponent));
    }
    int failures = 0;
    for (const std::string& text : texts) {
        double expected;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), expected);
        const Parsed parsed = Parse(text.c_str());
        if (result.ec == std::errc::result_out_of_range) {
            EXPECT_TRUE(parsed.is_range_error) << text;
            continue;
        }
        if (parsed.bits != Bits(expected) || parsed.consumed != static_cast<long>(text.size()) ||
            parsed.is_range_error) {
            ADD_FAILURE() << text << ": " << std::hexfloat << FromBits(parsed.bits) << " vs "
                          << expected;
            if (++failures == 10) {
                break;
            }
        }
    }
}

// The answers do not depend on the floating-point rounding mode the caller left in force.
TEST(RoundingModeTest, ResultsAreTheSameInEveryRoundingMode) {
    std::mt19937_64 random(5);
    std::vector<std::string> texts = {"0.1",
                                      "1e23",
                                      "9007199254740993",
                                      "2.4703282292062328e-324",
                                      "1.7976931348623158e308",
                                      "123456789012345678901234567890",
                                      "3.14159"};
    std::vector<double> values = {0.1, 1e23, kMinSubnormal, kMax, 1.0 / 3, 2.0 / 3};
    for (int i = 0; i < 2000; ++i) {
        const double value = FromBits(random() % 0x7ff0000000000000ULL);
        values.push_back(value);
        texts.push_back(ToCharsShortest(value).digits + "e" +
                        std::to_string(static_cast<int>(random() % 600) - 300));
    }
    std::vector<uint64_t> parsed_nearest;
    std::vector<std::string> printed_nearest;
    for (const std::string& text : texts) {
        parsed_nearest.push_back(Parse(text.c_str()).bits);
    }
    for (double value : values) {
        printed_nearest.push_back(Shortest(value) + "/" + Dtoa(value, 2, 12).digits);
    }
    for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        ASSERT_EQ(0, fesetround(mode));
        std::vector<uint64_t> parsed;
        std::vector<std::string> printed;
        for (const std::string& text : texts) {
            parsed.push_back(Parse(text.c_str()).bits);
        }
        for (double value : values) {
            printed.push_back(Shortest(value) + "/" + Dtoa(value, 2, 12).digits);
        }
        fesetround(FE_TONEAREST);
        EXPECT_EQ(parsed_nearest, parsed) << "rounding mode " << mode;
        EXPECT_EQ(printed_nearest, printed) << "rounding mode " << mode;
    }
}

// Threads share the block pool and the cache of powers of five, which grows on first use.
TEST(ConcurrencyTest, ThreadsConvertAtTheSameTime) {
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            std::mt19937_64 random(100 + t);
            for (int i = 0; i < 20000; ++i) {
                const double value = FromBits(random() % 0x7ff0000000000000ULL);
                const std::string text = Shortest(value);
                const Digits fixed = Dtoa(value, 3, 400);  // long results: blocks beyond the pool
                if (Parse(text.c_str()).bits != Bits(value) || fixed.digits.empty()) {
                    ++failures[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(std::vector<int>(4, 0), failures);
}

}  // namespace
