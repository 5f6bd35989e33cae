#include "base/strings/string_number_conversions.h"

#include "base/strings/string_printf.h"

#include <errno.h>

#include <limits>
#include <type_traits>

#include "base/third_party/vorn_fp/vorn_fp.h"

namespace base {
namespace {

// The process stays in the "C" locale, where isspace and iswspace accept exactly these six;
// testing them directly keeps the parsers free of locale look-ups.
template <typename Char>
inline bool IsAsciiWhitespace(Char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The digit's value, or -1 when c is not a digit of the base. Compared as whole characters, so
// a 16-bit character outside ASCII never passes for its low byte.
template <int kBase, typename Char>
inline int DigitValue(Char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (kBase == 16) {
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
    }
    return -1;
}

// The bare "0x" is left unskipped so that it reads as the digit 0 followed by junk.
template <int kBase, typename Char>
inline const Char* SkipHexPrefix(const Char* begin, const Char* end) {
    if (kBase == 16 && end - begin > 2 && begin[0] == '0' && (begin[1] == 'x' || begin[1] == 'X')) {
        return begin + 2;
    }
    return begin;
}

template <typename Integer, int kBase, typename Char>
bool ParsePositive(const Char* begin, const Char* end, Integer* output) {
    constexpr Integer kMax = std::numeric_limits<Integer>::max();
    constexpr Integer kMaxQuotient = kMax / kBase;
    constexpr int kMaxRemainder = static_cast<int>(kMax % kBase);
    *output = 0;
    if (begin == end) {
        return false;
    }
    begin = SkipHexPrefix<kBase>(begin, end);
    Integer value = 0;
    for (const Char* current = begin; current != end; ++current) {
        const int digit = DigitValue<kBase>(*current);
        if (digit < 0) {
            *output = value;
            return false;
        }
        if (current != begin) {
            if (value > kMaxQuotient || (value == kMaxQuotient && digit > kMaxRemainder)) {
                *output = kMax;
                return false;
            }
            value *= kBase;
        }
        value += digit;
    }
    *output = value;
    return true;
}

// Accumulates downwards so that the type's smallest value, whose magnitude does not fit, is
// reachable.
template <typename Integer, int kBase, typename Char>
bool ParseNegative(const Char* begin, const Char* end, Integer* output) {
    constexpr Integer kMin = std::numeric_limits<Integer>::min();
    constexpr Integer kMinQuotient = kMin / kBase;
    constexpr int kMinRemainder = -static_cast<int>(kMin % kBase);
    *output = 0;
    if (begin == end) {
        return false;
    }
    begin = SkipHexPrefix<kBase>(begin, end);
    Integer value = 0;
    for (const Char* current = begin; current != end; ++current) {
        const int digit = DigitValue<kBase>(*current);
        if (digit < 0) {
            *output = value;
            return false;
        }
        if (current != begin) {
            if (value < kMinQuotient || (value == kMinQuotient && digit > kMinRemainder)) {
                *output = kMin;
                return false;
            }
            value *= kBase;
        }
        value -= digit;
    }
    *output = value;
    return true;
}

template <typename Integer, int kBase, typename Char>
bool ParseInteger(const Char* begin, const Char* end, Integer* output) {
    bool valid = true;
    while (begin != end && IsAsciiWhitespace(*begin)) {
        valid = false;
        ++begin;
    }
    if (begin == end) {
        *output = 0;
        return false;
    }
    if (*begin == '-') {
        if constexpr (std::is_signed<Integer>::value) {
            return ParseNegative<Integer, kBase>(begin + 1, end, output) && valid;
        } else {
            return false;
        }
    }
    if (*begin == '+') {
        ++begin;
    }
    return ParsePositive<Integer, kBase>(begin, end, output) && valid;
}

template <typename Integer, typename String>
bool StringToDecimal(const BasicStringPiece<String>& input, Integer* output) {
    return ParseInteger<Integer, 10>(input.data(), input.data() + input.size(), output);
}

template <typename Integer>
bool StringToHex(const StringPiece& input, Integer* output) {
    return ParseInteger<Integer, 16>(input.data(), input.data() + input.size(), output);
}

const char kTwoDigits[] =
    "00010203040506070809"
    "10111213141516171819"
    "20212223242526272829"
    "30313233343536373839"
    "40414243444546474849"
    "50515253545556575859"
    "60616263646566676869"
    "70717273747576777879"
    "80818283848586878889"
    "90919293949596979899";

template <typename String, typename Integer>
String IntegerToText(Integer value) {
    typedef typename std::make_unsigned<Integer>::type Unsigned;
    // Three characters per byte bound the digits; one more holds the sign.
    typename String::value_type buffer[3 * sizeof(Integer) + 1];
    auto* const end = buffer + sizeof(buffer) / sizeof(buffer[0]);
    auto* begin = end;
    bool is_negative = false;
    Unsigned magnitude = static_cast<Unsigned>(value);
    if constexpr (std::is_signed<Integer>::value) {
        if (value < 0) {
            is_negative = true;
            // Unsigned negation, so that the smallest value keeps its magnitude.
            magnitude = 0 - magnitude;
        }
    }
    while (magnitude >= 100) {
        const char* pair = kTwoDigits + 2 * (magnitude % 100);
        magnitude /= 100;
        *--begin = pair[1];
        *--begin = pair[0];
    }
    if (magnitude >= 10) {
        const char* pair = kTwoDigits + 2 * magnitude;
        *--begin = pair[1];
        *--begin = pair[0];
    } else {
        *--begin = static_cast<char>('0' + magnitude);
    }
    if (is_negative) {
        *--begin = '-';
    }
    return String(begin, end);
}


}  // namespace

std::string IntToString(int value) { return IntegerToText<std::string>(value); }
string16 IntToString16(int value) { return IntegerToText<string16>(value); }
std::string UintToString(unsigned int value) { return IntegerToText<std::string>(value); }
string16 UintToString16(unsigned int value) { return IntegerToText<string16>(value); }
std::string Int64ToString(int64_t value) { return IntegerToText<std::string>(value); }
string16 Int64ToString16(int64_t value) { return IntegerToText<string16>(value); }
std::string Uint64ToString(uint64_t value) { return IntegerToText<std::string>(value); }
string16 Uint64ToString16(uint64_t value) { return IntegerToText<string16>(value); }
std::string SizeTToString(size_t value) { return IntegerToText<std::string>(value); }
string16 SizeTToString16(size_t value) { return IntegerToText<string16>(value); }

bool StringToInt(const StringPiece& input, int* output) { return StringToDecimal(input, output); }
bool StringToInt(const StringPiece16& input, int* output) { return StringToDecimal(input, output); }
bool StringToUint(const StringPiece& input, unsigned int* output) {
    return StringToDecimal(input, output);
}
bool StringToUint(const StringPiece16& input, unsigned int* output) {
    return StringToDecimal(input, output);
}
bool StringToInt64(const StringPiece& input, int64_t* output) {
    return StringToDecimal(input, output);
}
bool StringToInt64(const StringPiece16& input, int64_t* output) {
    return StringToDecimal(input, output);
}
bool StringToUint64(const StringPiece& input, uint64_t* output) {
    return StringToDecimal(input, output);
}
bool StringToUint64(const StringPiece16& input, uint64_t* output) {
    return StringToDecimal(input, output);
}
bool StringToSizeT(const StringPiece& input, size_t* output) {
    return StringToDecimal(input, output);
}
bool StringToSizeT(const StringPiece16& input, size_t* output) {
    return StringToDecimal(input, output);
}

bool HexStringToInt(const StringPiece& input, int* output) { return StringToHex(input, output); }
bool HexStringToUInt(const StringPiece& input, uint32_t* output) {
    return StringToHex(input, output);
}
bool HexStringToInt64(const StringPiece& input, int64_t* output) {
    return StringToHex(input, output);
}
bool HexStringToUInt64(const StringPiece& input, uint64_t* output) {
    return StringToHex(input, output);
}

std::string DoubleToString(double value) {
    char buffer[32];
    return std::string(vorn_fp::g_fmt(buffer, value));
}

bool StringToDouble(const std::string& input, double* output) {
    ScopedClearErrno clear_errno;
    const char* text = input.c_str();
    char* end = nullptr;
    *output = vorn_fp::strtod(text, &end);
    // The end check also rejects a text cut short by an embedded zero byte.
    return errno == 0 && !input.empty() && end == text + input.size() &&
           !IsAsciiWhitespace(input[0]);
}

std::string HexEncode(const void* bytes, size_t size) {
    static const char kHexChars[] = "0123456789ABCDEF";
    const uint8_t* input = static_cast<const uint8_t*>(bytes);
    std::string result(2 * size, '\0');
    for (size_t i = 0; i < size; ++i) {
        result[2 * i] = kHexChars[input[i] >> 4];
        result[2 * i + 1] = kHexChars[input[i] & 0xf];
    }
    return result;
}

bool HexStringToBytes(const std::string& input, std::vector<uint8_t>* output) {
    const size_t count = input.size();
    if (count == 0 || count % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < count; i += 2) {
        const int high = DigitValue<16>(input[i]);
        const int low = DigitValue<16>(input[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        output->push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return true;
}

}  // namespace base
