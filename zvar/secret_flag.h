// Hiding the values of secret flags: a flag whose name contains "key", "secret", "token" or
// "password" (in any case) never shows its value in a metric, a dump or the process command line;
// "******" stands in its place.

#pragma once

#include <string>
#include <vector>

#include "base/strings/string_piece.h"

namespace zvar {

// What stands in place of a secret value.
extern const char* const kSecretMask;

bool is_secret_flag_name(const base::StringPiece& name);

// The arguments joined by single blanks, with the values of secret flags masked: "--name=value"
// and "-name=value" become "--name=******"; a separate value after "--name" is masked too, unless
// the flag is known to be a bool flag (which takes no separate value).
std::string join_arguments_masking_secrets(const std::vector<std::string>& arguments);

}  // namespace zvar
