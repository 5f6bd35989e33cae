// base::CaseIgnoredFlatMap: a base::FlatMap keyed by strings compared without regard to ASCII
// letter case, as HTTP header names are. The stored key keeps the case of its first insertion;
// bytes above 0x7F are never folded.

#pragma once

#include <stddef.h>
#include <stdint.h>
#include <strings.h>

#include <string>

#include "base/containers/flat_map.h"

namespace base {

// 256 entries indexed by the signed value of a byte (-128..127): each byte maps to itself, except
// 'A'..'Z' to 'a'..'z'. g_tolower_map points 128 entries in, so g_tolower_map[(signed char)c]
// works for any byte.
extern const signed char (&g_tolower_map_base)[256];
extern const signed char* const g_tolower_map;

inline char ascii_tolower(char c) {
    return static_cast<char>(g_tolower_map[static_cast<signed char>(c)]);
}

// The string hash of base::DefaultHasher<std::string> over the case-folded bytes.
struct CaseIgnoredHasher {
    size_t operator()(const StringPiece& s) const {
        size_t h = 0;
        for (size_t i = 0; i < s.size(); ++i) {
            h = h * 101 + static_cast<size_t>(static_cast<int64_t>(
                              g_tolower_map[static_cast<signed char>(s[i])]));
        }
        return h;
    }
    size_t operator()(const std::string& s) const { return (*this)(StringPiece(s)); }
    size_t operator()(const char* s) const { return (*this)(StringPiece(s)); }
};

// Two strings: equal lengths and strcasecmp() equal. A string and a C string: strcasecmp() alone.
// Comparison stops at a zero byte, as strcasecmp() does.
struct CaseIgnoredEqual {
    bool operator()(const std::string& a, const std::string& b) const {
        return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
    }
    bool operator()(const std::string& a, const char* b) const {
        return strcasecmp(a.c_str(), b) == 0;
    }
};

template <typename T>
class CaseIgnoredFlatMap : public FlatMap<std::string, T, CaseIgnoredHasher, CaseIgnoredEqual> {};

}  // namespace base
