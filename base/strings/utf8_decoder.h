// The single UTF-8 decoding step that every UTF-8 reader of the foundation library uses.
//
// It decodes by the Unicode Standard's rules: shortest form only, no surrogates, nothing above
// U+10FFFF. Each malformed sequence is consumed whole (up to the length its lead byte announces)
// so that a reader turns it into exactly one replacement character. Stateless and thread-safe.

#pragma once

#include <stddef.h>
#include <stdint.h>

namespace base_icu {

typedef uint32_t UChar32;
typedef int8_t UBool;

// Returned for any error when strict is negative.
const UChar32 U_SENTINEL = 0xFFFFFFFF;

// Trail bytes announced by each lead byte value: 0 for 0x00-0xBF, 0xFE and 0xFF; 1 for
// 0xC0-0xDF; 2 for 0xE0-0xEF; 3 for 0xF0-0xF7; 4 for 0xF8-0xFB; 5 for 0xFC and 0xFD.
extern const uint8_t utf8_countTrailBytes[256];
// The smallest code point a sequence with 0 to 3 trail bytes may carry.
extern const UChar32 utf8_minLegal[4];
// The error value returned (strict >= 0) after consuming 0 to 5 bytes.
extern const UChar32 utf8_errorValue[6];

// Decodes one character of s whose lead byte c was already taken; *pi is the index just after
// it and length bounds the text. On return *pi is just after the bytes consumed (a byte that is
// no lead byte consumes nothing more).
//
// strict selects the error policy: a negative value returns U_SENTINEL on any error (-2
// additionally accepts surrogate code points); 0 and above return the utf8_errorValue entry for
// the bytes consumed; above 0 also turns noncharacters into error values. The library's own
// readers pass -1.
UChar32 utf8_nextCharSafeBody(const uint8_t* s, int32_t* pi, int32_t length, UChar32 c,
                              UBool strict);
// The same step with positions that can reach past 2^31 - 1.
UChar32 utf8_nextCharSafeBody(const uint8_t* s, size_t* pi, size_t length, UChar32 c,
                              UBool strict);

}  // namespace base_icu
