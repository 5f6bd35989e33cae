// Numbers that JSON cannot spell as numbers, and doubles that a float field cannot hold: the
// shared rules of the writer and the reader.

#pragma once

#include <math.h>

#include <cfloat>

#include "base/strings/string_piece.h"

namespace protobuf_json {

// NaN and the infinities are written as these JSON strings, which the reader takes back.
constexpr const char kNaNText[] = "NaN";
constexpr const char kInfinityText[] = "Infinity";
constexpr const char kNegativeInfinityText[] = "-Infinity";

// The JSON string for a value that is NaN or an infinity; null for a finite value.
inline const char* SpecialDoubleText(double value) {
    if (isnan(value)) {
        return kNaNText;
    }
    if (isinf(value)) {
        return value > 0 ? kInfinityText : kNegativeInfinityText;
    }
    return nullptr;
}

// True, with *value set, when text is one of the three texts above in any letter case (the
// whole text: "Inf", "+Infinity" and "NaN " are not).
bool ParseSpecialDouble(const base::StringPiece& text, double* value);

// Whether a double read from JSON may be stored in a field of type T. Every double fits a
// double; a float takes NaN, the infinities and every finite value that rounds to a finite float.
template <typename T>
inline bool FitsValue(double) {
    return true;
}
template <>
inline bool FitsValue<float>(double value) {
    // 2^128 - 2^103, the midpoint between FLT_MAX and 2^128: from there on rounding gives an
    // infinity.
    constexpr double kFloatOverflowThreshold = 3.4028235677973366e+38;
    return !(fabs(value) >= kFloatOverflowThreshold) || isinf(value);
}

// value as a T, for a value that FitsValue<T>(). A magnitude between FLT_MAX and the overflow
// threshold rounds to FLT_MAX (a plain conversion would be undefined there).
template <typename T>
inline T NarrowDouble(double value) {
    return value;
}
template <>
inline float NarrowDouble<float>(double value) {
    if (isfinite(value) && fabs(value) > FLT_MAX) {
        return value > 0 ? FLT_MAX : -FLT_MAX;
    }
    return static_cast<float>(value);
}

}  // namespace protobuf_json
