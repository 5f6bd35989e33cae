// Percent-encoding of byte strings (object names in URLs and in block entries) and its reverse.
// Reentrant; allocates only the results.

#pragma once

#include <string>

#include "base/strings/string_piece.h"

namespace base {

// Appends src to *out with ASCII letters, digits and "-", ".", "_", "~" as they are, "/" as it is
// when keep_slash, and every other byte (0x80 and above too) as "%" and two upper-case
// hexadecimal digits.
void AppendPercentEncoded(const StringPiece& src, bool keep_slash, std::string* out);

// The same as a new string.
std::string PercentEncode(const StringPiece& src, bool keep_slash);

// "%" and two hexadecimal digits (either case) become the byte they spell; everything else, a
// "%" without two hexadecimal digits after it included, is copied as it stands. Never reads past
// src.
std::string PercentDecode(const StringPiece& src);

}  // namespace base
