#include "base/strings/string_number_conversions.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

// Test texts are ASCII, so widening byte by byte gives the same text in 16 bits.
string16 Widen(const std::string& text) { return string16(text.begin(), text.end()); }

template <typename Integer>
struct ParseCase {
    std::string input;
    bool is_valid;
    Integer value;
};

// Runs every case through both the 8-bit and the 16-bit form of a parser. The output starts at a
// sentinel so that a parser that forgets to write it is caught.
template <typename Integer>
void ExpectParses(bool (*parse8)(const StringPiece&, Integer*),
                  bool (*parse16)(const StringPiece16&, Integer*),
                  const std::vector<ParseCase<Integer>>& cases) {
    for (const ParseCase<Integer>& c : cases) {
        SCOPED_TRACE("input '" + c.input + "'");
        Integer output = 77;
        EXPECT_EQ(c.is_valid, parse8(c.input, &output));
        EXPECT_EQ(c.value, output);
        if (parse16 != nullptr) {
            output = 77;
            const string16 wide = Widen(c.input);
            EXPECT_EQ(c.is_valid, parse16(wide, &output));
            EXPECT_EQ(c.value, output);
        }
    }
}

// Minus signs make the unsigned parsers return at once without touching the output.
template <typename Integer>
void ExpectMinusLeavesOutput(bool (*parse8)(const StringPiece&, Integer*),
                             bool (*parse16)(const StringPiece16&, Integer*)) {
    for (const char* input : {"-1", "-0", " -5", "-", "-0x1"}) {
        SCOPED_TRACE(input);
        Integer output = 77;
        EXPECT_FALSE(parse8(input, &output));
        EXPECT_EQ(77u, output);
        if (parse16 != nullptr) {
            EXPECT_FALSE(parse16(Widen(input), &output));
            EXPECT_EQ(77u, output);
        }
    }
}

const int kIntMax = std::numeric_limits<int>::max();
const int kIntMin = std::numeric_limits<int>::min();
const int64_t kInt64Max = std::numeric_limits<int64_t>::max();
const int64_t kInt64Min = std::numeric_limits<int64_t>::min();
const uint32_t kUint32Max = std::numeric_limits<uint32_t>::max();
const uint64_t kUint64Max = std::numeric_limits<uint64_t>::max();

TEST(StringToIntTest, Table) {
    ExpectParses<int>(StringToInt, StringToInt,
                      {
                          {"0", true, 0},
                          {"42", true, 42},
                          {"-42", true, -42},
                          {"+42", true, 42},
                          {"-0", true, 0},
                          {"000000000000000000042", true, 42},
                          {"2147483647", true, kIntMax},
                          {"-2147483648", true, kIntMin},
                          // Overflow stops at the limit of the sign's direction.
                          {"2147483648", false, kIntMax},
                          {"2147483650", false, kIntMax},
                          {"99999999999999999999", false, kIntMax},
                          {"-2147483649", false, kIntMin},
                          {"-99999999999999999999", false, kIntMin},
                          // Whitespace: leading keeps the full value, trailing stops reading.
                          {" 42", false, 42},
                          {"\t\n\v\f\r -42", false, -42},
                          {"42 ", false, 42},
                          {"42\n", false, 42},
                          // Junk keeps what was read before it.
                          {"42x", false, 42},
                          {"4x2", false, 4},
                          {"x42", false, 0},
                          {"1.5", false, 1},
                          {"0x10", false, 0},
                          {"12a", false, 12},
                          {"-12a", false, -12},
                          {std::string("12\0" "3", 4), false, 12},
                          // Empty or sign-only texts.
                          {"", false, 0},
                          {"   ", false, 0},
                          {"+", false, 0},
                          {"-", false, 0},
                          {"+-1", false, 0},
                          {"-+1", false, 0},
                          {"--1", false, 0},
                          {"++1", false, 0},
                          {"- 1", false, 0},
                      });
}

TEST(StringToUintTest, Table) {
    ExpectParses<unsigned int>(StringToUint, StringToUint,
                               {
                                   {"0", true, 0},
                                   {"+7", true, 7},
                                   {"4294967295", true, kUint32Max},
                                   {"4294967296", false, kUint32Max},
                                   {"42949672950", false, kUint32Max},
                                   {" 7", false, 7},
                                   {"7 ", false, 7},
                                   {"7-", false, 7},
                                   {"", false, 0},
                                   {"+", false, 0},
                               });
    ExpectMinusLeavesOutput<unsigned int>(StringToUint, StringToUint);
}

TEST(StringToInt64Test, Table) {
    ExpectParses<int64_t>(StringToInt64, StringToInt64,
                          {
                              {"9223372036854775807", true, kInt64Max},
                              {"-9223372036854775808", true, kInt64Min},
                              {"9223372036854775808", false, kInt64Max},
                              {"-9223372036854775809", false, kInt64Min},
                              {"2147483648", true, 2147483648LL},
                              {"-2147483649", true, -2147483649LL},
                              {" -1", false, -1},
                              {"-1 ", false, -1},
                              {"", false, 0},
                              {"-", false, 0},
                          });
}

TEST(StringToUint64Test, Table) {
    ExpectParses<uint64_t>(StringToUint64, StringToUint64,
                           {
                               {"18446744073709551615", true, kUint64Max},
                               {"18446744073709551616", false, kUint64Max},
                               {"18446744073709551620", false, kUint64Max},
                               {"4294967296", true, 4294967296ULL},
                               {"+0", true, 0},
                               {"1e3", false, 1},
                               {"", false, 0},
                           });
    ExpectMinusLeavesOutput<uint64_t>(StringToUint64, StringToUint64);
}

TEST(StringToSizeTTest, Table) {
    ExpectParses<size_t>(StringToSizeT, StringToSizeT,
                         {
                             {"18446744073709551615", true, kUint64Max},
                             {"18446744073709551616", false, kUint64Max},
                             {"12 ", false, 12},
                             {"", false, 0},
                         });
    ExpectMinusLeavesOutput<size_t>(StringToSizeT, StringToSizeT);
}

// A 16-bit character is judged whole: one whose low byte is a digit or whitespace is neither.
TEST(StringToIntTest, WideCharactersOutsideAsciiAreNotDigitsOrWhitespace) {
    int output = 77;
    string16 text = Widen("12");
    text.push_back(0x0133);  // low byte '3'
    EXPECT_FALSE(StringToInt(text, &output));
    EXPECT_EQ(12, output);

    text = Widen("12");
    text.insert(text.begin(), 0x0120);  // low byte ' '
    EXPECT_FALSE(StringToInt(text, &output));
    EXPECT_EQ(0, output);

    text = Widen("12");
    text.insert(text.begin(), 0x00A0);  // no-break space is not whitespace here
    EXPECT_FALSE(StringToInt(text, &output));
    EXPECT_EQ(0, output);
}

TEST(HexStringToIntTest, Table) {
    ExpectParses<int>(HexStringToInt, nullptr,
                      {
                          {"0", true, 0},
                          {"0x1", true, 1},
                          {"1f", true, 31},
                          {"ABCdef", true, 0xabcdef},
                          {"0X1F", true, 31},
                          {"+0X1F", true, 31},
                          {"-0x1f", true, -31},
                          {"0x7fffffff", true, kIntMax},
                          {"-0x80000000", true, kIntMin},
                          {"80000000", false, kIntMax},
                          {"0xffffffff", false, kIntMax},
                          {"-0x80000001", false, kIntMin},
                          // The prefix alone is the digit 0 followed by junk.
                          {"0x", false, 0},
                          {"-0x", false, 0},
                          {"0xg", false, 0},
                          {"0x0x1", false, 0},
                          {"x1", false, 0},
                          {"1g", false, 1},
                          {" 1f", false, 31},
                          {"1f ", false, 31},
                          {"", false, 0},
                          {"+", false, 0},
                      });
}

TEST(HexStringToUIntTest, Table) {
    std::vector<ParseCase<uint32_t>> cases = {
        {"ffffffff", true, kUint32Max},
        {"0xFFFFFFFF", true, kUint32Max},
        {"100000000", false, kUint32Max},
        {"80000000", true, 0x80000000u},
        {"0x", false, 0},
        {"", false, 0},
    };
    for (const ParseCase<uint32_t>& c : cases) {
        SCOPED_TRACE(c.input);
        uint32_t output = 77;
        EXPECT_EQ(c.is_valid, HexStringToUInt(c.input, &output));
        EXPECT_EQ(c.value, output);
    }
    uint32_t output = 77;
    EXPECT_FALSE(HexStringToUInt("-1", &output));
    EXPECT_EQ(77u, output);
}

TEST(HexStringToInt64Test, Table) {
    ExpectParses<int64_t>(HexStringToInt64, nullptr,
                          {
                              {"0x7fffffffffffffff", true, kInt64Max},
                              {"-0x8000000000000000", true, kInt64Min},
                              {"8000000000000000", false, kInt64Max},
                              {"-8000000000000001", false, kInt64Min},
                              {"ffffffff", true, 0xffffffffLL},
                              {"0x", false, 0},
                          });
}

TEST(HexStringToUInt64Test, Table) {
    ExpectParses<uint64_t>(HexStringToUInt64, nullptr,
                           {
                               {"ffffffffffffffff", true, kUint64Max},
                               {"0x10000000000000000", false, kUint64Max},
                               {"0xDEADbeef00000001", true, 0xdeadbeef00000001ULL},
                               {"1 ", false, 1},
                           });
    ExpectMinusLeavesOutput<uint64_t>(HexStringToUInt64, nullptr);
}

// Every printed form must be what the parser takes back as the same number.
TEST(IntegerToStringTest, PrintsDigitsAndReadsBack) {
    struct Case {
        int64_t value;
        const char* text;
    };
    const Case cases[] = {
        {0, "0"},           {7, "7"},           {-7, "-7"},          {10, "10"},
        {-10, "-10"},       {99, "99"},         {100, "100"},        {-101, "-101"},
        {1000, "1000"},     {123456789, "123456789"},
        {kIntMax, "2147483647"},                {kIntMin, "-2147483648"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const int value = static_cast<int>(c.value);
        EXPECT_EQ(c.text, IntToString(value));
        EXPECT_EQ(Widen(c.text), IntToString16(value));
        EXPECT_EQ(c.text, Int64ToString(c.value));
        EXPECT_EQ(Widen(c.text), Int64ToString16(c.value));
        int parsed = 0;
        EXPECT_TRUE(StringToInt(IntToString(value), &parsed));
        EXPECT_EQ(value, parsed);
    }

    EXPECT_EQ("4294967295", UintToString(kUint32Max));
    EXPECT_EQ(Widen("4294967295"), UintToString16(kUint32Max));
    EXPECT_EQ("0", UintToString(0));
    EXPECT_EQ("9223372036854775807", Int64ToString(kInt64Max));
    EXPECT_EQ("-9223372036854775808", Int64ToString(kInt64Min));
    EXPECT_EQ(Widen("-9223372036854775808"), Int64ToString16(kInt64Min));
    EXPECT_EQ("18446744073709551615", Uint64ToString(kUint64Max));
    EXPECT_EQ(Widen("18446744073709551615"), Uint64ToString16(kUint64Max));
    EXPECT_EQ("18446744073709551615", SizeTToString(kUint64Max));
    EXPECT_EQ(Widen("1000000"), SizeTToString16(1000000));
    EXPECT_EQ("0", SizeTToString(0));
}

TEST(IntegerToStringTest, RoundTripsAcrossMagnitudes) {
    uint64_t magnitude = 1;
    for (int digits = 1; digits <= 19; ++digits, magnitude *= 10) {
        for (int64_t value : {static_cast<int64_t>(magnitude), static_cast<int64_t>(magnitude - 1),
                              -static_cast<int64_t>(magnitude),
                              static_cast<int64_t>(magnitude + magnitude / 3)}) {
            int64_t parsed = 0;
            EXPECT_TRUE(StringToInt64(Int64ToString(value), &parsed)) << value;
            EXPECT_EQ(value, parsed);
        }
    }
}

TEST(DoubleToStringTest, ShortestForms) {
    EXPECT_EQ("0", DoubleToString(0.0));
    EXPECT_EQ("-0", DoubleToString(-0.0));
    EXPECT_EQ(".5", DoubleToString(0.5));
    EXPECT_EQ("2.5", DoubleToString(2.5));
    EXPECT_EQ("100000", DoubleToString(100000.0));
    EXPECT_EQ("1e+06", DoubleToString(1e6));
    EXPECT_EQ(".1", DoubleToString(0.1));
    EXPECT_EQ("Infinity", DoubleToString(std::numeric_limits<double>::infinity()));
    EXPECT_EQ("-Infinity", DoubleToString(-std::numeric_limits<double>::infinity()));
    EXPECT_EQ("NaN", DoubleToString(std::numeric_limits<double>::quiet_NaN()));

    for (double value : {0.1 + 0.2, 1.0 / 3, 5e-324, 1.7976931348623157e308, -123.456e-78}) {
        double parsed = 0;
        EXPECT_TRUE(StringToDouble(DoubleToString(value), &parsed)) << value;
        EXPECT_EQ(0, memcmp(&value, &parsed, sizeof(value))) << value;
    }
}

TEST(StringToDoubleTest, Table) {
    struct Case {
        std::string input;
        bool is_valid;
        double value;
    };
    const double kInfinity = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"2.5", true, 2.5},
        {"-2.5", true, -2.5},
        {"+.5e1", true, 5},
        {"1e+06", true, 1e6},
        {"Infinity", true, kInfinity},
        {" 1.5", false, 1.5},
        {"\n1.5", false, 1.5},
        {"1.5 ", false, 1.5},
        {"1.5x", false, 1.5},
        {std::string("1.5\0" "7", 5), false, 1.5},
        {"0x10", false, 0},
        {"x", false, 0},
        {"", false, 0},
        {"1e999", false, kInfinity},
        {"-1e999", false, -kInfinity},
        {"1e-400", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("input '" + c.input + "'");
        double output = 77;
        EXPECT_EQ(c.is_valid, StringToDouble(c.input, &output));
        EXPECT_EQ(c.value, output);
    }
    double output = 0;
    EXPECT_TRUE(StringToDouble("nan", &output));
    EXPECT_TRUE(std::isnan(output));
}

TEST(StringToDoubleTest, KeepsCallersErrnoUnlessOutOfRange) {
    double output = 0;
    for (const char* input : {"2.5", "", " 2.5", "junk"}) {
        SCOPED_TRACE(input);
        errno = EBADF;
        StringToDouble(input, &output);
        EXPECT_EQ(EBADF, errno);
    }
    errno = EBADF;
    EXPECT_FALSE(StringToDouble("1e999", &output));
    EXPECT_EQ(ERANGE, errno);
}

TEST(HexEncodeTest, UpperCaseHighHalfFirst) {
    const uint8_t bytes[] = {0x01, 0xAB, 0x00, 0xF0, 0x0F};
    EXPECT_EQ("01AB00F00F", HexEncode(bytes, sizeof(bytes)));
    EXPECT_EQ("", HexEncode(bytes, 0));
    EXPECT_EQ("", HexEncode(nullptr, 0));
}

TEST(HexStringToBytesTest, Table) {
    struct Case {
        std::string input;
        bool is_valid;
        std::vector<uint8_t> appended;
    };
    const Case cases[] = {
        {"01ab", true, {0x01, 0xAB}},
        {"01AB", true, {0x01, 0xAB}},
        {"00ff7F", true, {0x00, 0xFF, 0x7F}},
        {"", false, {}},
        {"12f", false, {}},
        {"0g", false, {}},
        {"g0", false, {}},
        {"01zz", false, {0x01}},
        {"01 2", false, {0x01}},
        {"0x01", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("input '" + c.input + "'");
        std::vector<uint8_t> output;
        EXPECT_EQ(c.is_valid, HexStringToBytes(c.input, &output));
        EXPECT_EQ(c.appended, output);
    }

    std::vector<uint8_t> output = {0x55};
    EXPECT_TRUE(HexStringToBytes("aa", &output));
    EXPECT_EQ((std::vector<uint8_t>{0x55, 0xAA}), output);
}

TEST(HexStringToBytesTest, RoundTripsEveryByte) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 256; ++i) {
        bytes.push_back(static_cast<uint8_t>(i));
    }
    std::vector<uint8_t> parsed;
    EXPECT_TRUE(HexStringToBytes(HexEncode(bytes.data(), bytes.size()), &parsed));
    EXPECT_EQ(bytes, parsed);
}

}  // namespace
}  // namespace base
