// Character steps of the Unicode conversions: reading one character from UTF-8, UTF-16 or UTF-32
// text, writing one code point, and sizing an output before a conversion.
//
// A valid code point is below U+D800 or from U+E000 to U+10FFFF; noncharacters count as valid.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/strings/string16.h"

namespace base {

inline bool IsValidCodepoint(uint32_t code_point) {
    return code_point < 0xD800u || (code_point >= 0xE000u && code_point <= 0x10FFFFu);
}

// Also rejects the noncharacters U+FDD0..U+FDEF and U+nFFFE, U+nFFFF.
inline bool IsValidCharacter(uint32_t code_point) {
    return code_point < 0xD800u || (code_point >= 0xE000u && code_point < 0xFDD0u) ||
           (code_point > 0xFDEFu && code_point <= 0x10FFFFu && (code_point & 0xFFFEu) != 0xFFFEu);
}

// Reads one character starting at *char_index and leaves *char_index on the last unit consumed;
// true when the result is a valid code point.
//
// UTF-8: a malformed sequence is consumed whole and gives 0xFFFFFFFF. UTF-16: a surrogate pair
// is one character; an unpaired surrogate consumes one unit and leaves *code_point unchanged.
// UTF-32: the unit itself.
bool ReadUnicodeCharacter(const char* src, int32_t src_len, int32_t* char_index,
                          uint32_t* code_point_out);
bool ReadUnicodeCharacter(const char16* src, int32_t src_len, int32_t* char_index,
                          uint32_t* code_point);
bool ReadUnicodeCharacter(const wchar_t* src, int32_t src_len, int32_t* char_index,
                          uint32_t* code_point);
// The same steps with positions that can reach past 2^31 - 1.
bool ReadUnicodeCharacter(const char* src, size_t src_len, size_t* char_index,
                          uint32_t* code_point_out);
bool ReadUnicodeCharacter(const char16* src, size_t src_len, size_t* char_index,
                          uint32_t* code_point);
bool ReadUnicodeCharacter(const wchar_t* src, size_t src_len, size_t* char_index,
                          uint32_t* code_point);

// Appends the code point (not validated) and returns the units written: 1 to 4 bytes of UTF-8,
// 1 or 2 units of UTF-16, always 1 unit of UTF-32.
size_t WriteUnicodeCharacter(uint32_t code_point, std::string* output);
size_t WriteUnicodeCharacter(uint32_t code_point, string16* output);
size_t WriteUnicodeCharacter(uint32_t code_point, std::wstring* output);

// Clear *output and reserve room for converting src_len units of src, guessing from its first
// unit whether the text is mostly ASCII.
void PrepareForUTF8Output(const wchar_t* src, size_t src_len, std::string* output);
void PrepareForUTF8Output(const char16* src, size_t src_len, std::string* output);
void PrepareForUTF16Or32Output(const char* src, size_t src_len, std::wstring* output);
void PrepareForUTF16Or32Output(const char* src, size_t src_len, string16* output);

}  // namespace base
