// base::Slice: a pointer and a length viewing bytes that somebody else owns: the key and value
// type of the key-value interfaces. It is base::StringPiece under that name, with the same
// construction from std::string, literals and (pointer, length), and the same lifetime rule: the
// viewed bytes must outlive the slice.

#pragma once

#include "base/strings/string_piece.h"

namespace base {

typedef StringPiece Slice;

}  // namespace base
