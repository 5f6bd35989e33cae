// Wildcard matching of a whole text: "*" matches any run of characters (also none), "?" zero or
// one character, and a backslash makes the next pattern character literal. Characters compare as
// whole code points (UTF-8 or UTF-16); a byte that starts no valid UTF-8 sequence matches nothing.
// The recursion is bounded: a pattern needing more than 16 nested wildcards does not match.

#pragma once

#include "base/strings/string16.h"
#include "base/strings/string_piece.h"

bool MatchPattern(const base::StringPiece& eval, const base::StringPiece& pattern);
bool MatchPattern(const base::string16& eval, const base::string16& pattern);
