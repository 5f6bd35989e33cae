// Conversions between wide text and the system's encodings.
//
// The UTF-8 forms are the Unicode conversions of utf_string_conversions.h. The native multibyte
// forms use the C library's conversion for the process's current locale (LC_CTYPE) and return an
// empty string at the first character the locale cannot convert: partial output is never
// returned. Zero characters are carried through in place.

#pragma once

#include <string>

#include "base/strings/string_piece.h"

namespace base {

std::string SysWideToUTF8(const std::wstring& wide);
std::wstring SysUTF8ToWide(const StringPiece& utf8);

std::string SysWideToNativeMB(const std::wstring& wide);
std::wstring SysNativeMBToWide(const StringPiece& native_mb);

}  // namespace base
