// Escaping of text for JSON string literals.
//
// Escaped are the double quote, the backslash, the control characters (\b \f \n \r \t, the rest
// as \u00XX) and "<" (as \u003C, so the text can sit inside an HTML script). Everything else,
// "/" and non-ASCII characters included, is written as UTF-8. Stateless.

#pragma once

#include <string>

#include "base/strings/string_piece.h"

namespace base {

// Appends the escaped text to *dest, in double quotes when put_in_quotes. Input that is not
// valid UTF-8 (UTF-16) is written as U+FFFD and makes the result false. The input must be
// shorter than 2^31 characters (the process stops otherwise).
bool EscapeJSONString(const StringPiece& str, bool put_in_quotes, std::string* dest);
bool EscapeJSONString(const StringPiece16& str, bool put_in_quotes, std::string* dest);

// The escaped text in double quotes.
std::string GetQuotedJSONString(const StringPiece& str);
std::string GetQuotedJSONString(const StringPiece16& str);

// Every byte escaped on its own (bytes outside printable ASCII as \u00XX): for binary data that
// is not UTF-8. The \u escapes then stand for bytes, not characters.
std::string EscapeBytesAsInvalidJSONString(const StringPiece& str, bool put_in_quotes);

}  // namespace base
