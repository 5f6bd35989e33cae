// Conversions between numbers and their decimal or hexadecimal text.
//
// Every function is a stateless free function, safe from any thread. Nothing here throws, logs
// or depends on the C library's locale.
//
// The parsers are strict: they return true only when the whole input is one number of the
// target type. On false they still leave a best-effort value in *output:
//   - leading whitespace: the full value (the whitespace alone makes the result false);
//   - a character that is not a digit (trailing text, trailing whitespace, a second sign): the
//     value read before it;
//   - overflow: the type's largest value, or its smallest for a negative number;
//   - an empty input, or only whitespace or only a sign: 0;
//   - a minus sign for an unsigned type: *output is left untouched.
// Whitespace is the six ASCII characters space, \t, \n, \v, \f and \r. One leading plus sign is
// accepted; leading zeros are accepted.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "base/strings/string16.h"
#include "base/strings/string_piece.h"

namespace base {

// Decimal digits with a leading minus sign for a negative value, no plus sign and no leading
// zeros ("0" for zero). The 16 forms return the same characters as 16-bit text.
std::string IntToString(int value);
string16 IntToString16(int value);
std::string UintToString(unsigned int value);
string16 UintToString16(unsigned int value);
std::string Int64ToString(int64_t value);
string16 Int64ToString16(int64_t value);
std::string Uint64ToString(uint64_t value);
string16 Uint64ToString16(uint64_t value);
std::string SizeTToString(size_t value);
string16 SizeTToString16(size_t value);

// Decimal text to integer, under the rules at the top of this file. The unsigned forms reject
// any minus sign, even before "0".
bool StringToInt(const StringPiece& input, int* output);
bool StringToInt(const StringPiece16& input, int* output);
bool StringToUint(const StringPiece& input, unsigned int* output);
bool StringToUint(const StringPiece16& input, unsigned int* output);
bool StringToInt64(const StringPiece& input, int64_t* output);
bool StringToInt64(const StringPiece16& input, int64_t* output);
bool StringToUint64(const StringPiece& input, uint64_t* output);
bool StringToUint64(const StringPiece16& input, uint64_t* output);
bool StringToSizeT(const StringPiece& input, size_t* output);
bool StringToSizeT(const StringPiece16& input, size_t* output);

// Hexadecimal text to integer, under the same rules. Digits may be of either case and may follow
// a "0x" or "0X" prefix (after the sign), but the prefix alone is not a number. The value is
// read as a magnitude: "80000000" overflows an int, "-0x80000000" is its smallest value.
bool HexStringToInt(const StringPiece& input, int* output);
bool HexStringToUInt(const StringPiece& input, uint32_t* output);
bool HexStringToInt64(const StringPiece& input, int64_t* output);
bool HexStringToUInt64(const StringPiece& input, uint64_t* output);

// The shortest text that reads back as value, in the forms of vorn_fp::g_fmt (".5", "1e+06",
// "-0", "Infinity", "NaN").
std::string DoubleToString(double value);

// True when the whole input is one number that vorn_fp::strtod reads without a range error;
// leading or trailing whitespace, an embedded zero byte and an empty input give false.
// *output always receives what strtod read (0 when it read nothing; an infinity or 0 on a range
// error). errno keeps the caller's value, except that a range error leaves it ERANGE.
bool StringToDouble(const std::string& input, double* output);

// Two upper-case hexadecimal digits per byte, high half first; "" when size is 0.
std::string HexEncode(const void* bytes, size_t size);

// True when input is a non-empty, even-length run of hexadecimal digits of either case; each
// pair is appended to *output as one byte. *output is not cleared first: on false the bytes
// before the first bad pair stay appended (none for an empty or odd-length input).
bool HexStringToBytes(const std::string& input, std::vector<uint8_t>* output);

}  // namespace base
