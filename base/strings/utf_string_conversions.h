// Conversions between UTF-8 (std::string), UTF-16 (base::string16) and UTF-32 (std::wstring;
// wchar_t is 32 bits here).
//
// Conversions never fail outright: each character that cannot be read becomes U+FFFD in the
// output. The pointer forms replace *output and return true when every character was valid; the
// string forms return the converted text and drop that flag. All are reentrant.

#pragma once

#include <stddef.h>

#include <string>

#include "base/strings/string16.h"
#include "base/strings/string_piece.h"

namespace base {

bool WideToUTF8(const wchar_t* src, size_t src_len, std::string* output);
std::string WideToUTF8(const std::wstring& wide);
bool UTF8ToWide(const char* src, size_t src_len, std::wstring* output);
std::wstring UTF8ToWide(const StringPiece& utf8);

bool WideToUTF16(const wchar_t* src, size_t src_len, string16* output);
string16 WideToUTF16(const std::wstring& wide);
bool UTF16ToWide(const char16* src, size_t src_len, std::wstring* output);
std::wstring UTF16ToWide(const string16& utf16);

bool UTF8ToUTF16(const char* src, size_t src_len, string16* output);
string16 UTF8ToUTF16(const StringPiece& utf8);
bool UTF16ToUTF8(const char16* src, size_t src_len, std::string* output);
std::string UTF16ToUTF8(const string16& utf16);

// For text the caller knows to be ASCII: unit-by-unit integer conversions. A byte is widened as
// a signed value; a 16-bit unit keeps its low 8 bits.
std::wstring ASCIIToWide(const StringPiece& ascii);
string16 ASCIIToUTF16(const StringPiece& ascii);
std::string UTF16ToASCII(const string16& utf16);

}  // namespace base
