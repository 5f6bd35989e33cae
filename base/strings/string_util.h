// Small text helpers for configuration values, names, paths and protocol fields: whitespace
// sets, trimming and collapsing, ASCII case-insensitive comparison, prefix and suffix tests, ASCII
// and UTF-8 validity checks, UTF-8 truncation, bounded copies and shared empty strings.
//
// All are stateless and reentrant. Case folding and classification cover ASCII only (A-Z become
// a-z), as in the "C" locale the process keeps.

#pragma once

#include <stddef.h>

#include <string>

#include "base/strings/string16.h"
#include "base/strings/string_piece.h"

namespace base {

// U+0009 to U+000D and U+0020.
extern const char kWhitespaceASCII[];
// The 25 Unicode whitespace characters: U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
extern const char16 kWhitespaceUTF16[];
extern const wchar_t kWhitespaceWide[];
// The bytes EF BB BF.
extern const char kUtf8ByteOrderMark[];

// A bit set of the ends that trimming touches or touched.
enum TrimPositions {
    TRIM_NONE = 0,
    TRIM_LEADING = 1 << 0,
    TRIM_TRAILING = 1 << 1,
    TRIM_ALL = TRIM_LEADING | TRIM_TRAILING,
};

// Trim the whitespace set (kWhitespaceUTF16 for 16-bit text, kWhitespaceASCII for 8-bit) at the
// requested ends and write the rest to *output, which may be the input itself. Return the ends
// where something was removed; a text of whitespace only gives an empty output and returns
// positions, an empty text returns TRIM_NONE.
TrimPositions TrimWhitespace(const string16& input, TrimPositions positions, string16* output);
TrimPositions TrimWhitespace(const std::string& input, TrimPositions positions,
                             std::string* output);
TrimPositions TrimWhitespaceASCII(const std::string& input, TrimPositions positions,
                                  std::string* output);

// Trims the given characters at both ends; true when anything was removed.
bool TrimString(const string16& input, const StringPiece16& trim_chars, string16* output);
bool TrimString(const std::string& input, const StringPiece& trim_chars, std::string* output);

// Drops leading and trailing whitespace and turns every inner run of whitespace into one space;
// with trim_sequences_with_line_breaks a run holding a CR or LF disappears entirely. Whitespace
// is the 25 Unicode characters and the zero character; in 8-bit text only their ASCII members.
string16 CollapseWhitespace(const string16& text, bool trim_sequences_with_line_breaks);
std::string CollapseWhitespaceASCII(const std::string& text, bool trim_sequences_with_line_breaks);

// True when every unit is at most 0x7F; an empty text is ASCII.
bool IsStringASCII(const StringPiece& text);
bool IsStringASCII(const string16& text);

// True when the bytes are well-formed UTF-8 of valid characters: no overlong forms, surrogates,
// values above U+10FFFF or noncharacters (U+FDD0..U+FDEF, U+nFFFE, U+nFFFF). Zero bytes are fine.
bool IsStringUTF8(const std::string& text);

// True when input holds only characters of the set; an empty input always does.
bool ContainsOnlyChars(const StringPiece& input, const StringPiece& characters);
bool ContainsOnlyChars(const StringPiece16& input, const StringPiece16& characters);

// Writes the longest prefix of input of at most byte_size bytes that ends after a whole valid
// character (by the rule of IsStringUTF8); the whole input when byte_size exceeds its length.
void TruncateUTF8ToByteSize(const std::string& input, size_t byte_size, std::string* output);

// Copy at most dst_size - 1 characters and terminate dst when dst_size > 0. Return the length of
// src, so a result >= dst_size means the copy was cut.
size_t strlcpy(char* dst, const char* src, size_t dst_size);
size_t wcslcpy(wchar_t* dst, const wchar_t* src, size_t dst_size);

// One process-wide empty string of each width, for functions that return a reference.
// Thread-safe; never destroyed.
const std::string& EmptyString();
const string16& EmptyString16();

}  // namespace base

// True when a, with A-Z lowered, equals the zero-terminated ASCII text b in every character and
// in length.
bool LowerCaseEqualsASCII(const std::string& a, const char* b);
bool LowerCaseEqualsASCII(const base::string16& a, const char* b);
bool LowerCaseEqualsASCII(std::string::const_iterator a_begin, std::string::const_iterator a_end,
                          const char* b);
bool LowerCaseEqualsASCII(base::string16::const_iterator a_begin,
                          base::string16::const_iterator a_end, const char* b);
bool LowerCaseEqualsASCII(const char* a_begin, const char* a_end, const char* b);
bool LowerCaseEqualsASCII(const base::char16* a_begin, const base::char16* a_end, const char* b);

// True when the lengths are equal and every unit of a equals the byte of b at its position; a
// byte above 0x7F never matches.
bool EqualsASCII(const base::string16& a, const base::StringPiece& b);

// Whether str begins (ends) with search, exactly or ignoring ASCII case. A str shorter than
// search never matches; an empty search always does.
bool StartsWithASCII(const std::string& str, const std::string& search, bool case_sensitive);
bool StartsWith(const base::string16& str, const base::string16& search, bool case_sensitive);
bool EndsWith(const std::string& str, const std::string& search, bool case_sensitive);
bool EndsWith(const base::string16& str, const base::string16& search, bool case_sensitive);
