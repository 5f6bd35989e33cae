// The name a variable is exposed under, shared by single- and multi-dimensional variables.

#pragma once

#include <string>

#include "base/strings/string_piece.h"

namespace zvar {
namespace detail {

// Replaces *out with name normalized by the current name normalization, led by the normalized
// prefix and one '_' when prefix is not empty (no second '_' when the prefix already ends in one).
void make_exposed_name(const base::StringPiece& prefix, const base::StringPiece& name,
                       std::string* out);

}  // namespace detail
}  // namespace zvar
