// Base64 (RFC 4648, section 4: the standard alphabet with = padding) of byte strings.
//
// Decoding is strict: only canonical padded text without white space or line breaks. Both
// functions build the result aside, so input may view the very string that receives the output.

#pragma once

#include <string>

#include "base/strings/string_piece.h"

namespace base {

// *output = the encoding of the bytes of input (empty for empty input).
void Base64Encode(const StringPiece& input, std::string* output);

// On success *output = the decoded bytes (empty for empty input) and true; otherwise false and
// *output is left as it was.
bool Base64Decode(const StringPiece& input, std::string* output);

}  // namespace base
