#include "base/strings/utf8_decoder.h"

namespace base_icu {

const uint8_t utf8_countTrailBytes[256] = {
    // 0x00 - 0x7F: single bytes.
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // 0x80 - 0xBF: trail bytes.
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // 0xC0 - 0xDF.
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    // 0xE0 - 0xEF.
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    // 0xF0 - 0xF7, 0xF8 - 0xFB, 0xFC - 0xFD, 0xFE - 0xFF.
    3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 0, 0,
};

const UChar32 utf8_minLegal[4] = {0, 0x80, 0x800, 0x10000};

const UChar32 utf8_errorValue[6] = {0x15, 0x9F, 0xFFFF, 0x10FFFF, 0x3FFFFFF, 0x7FFFFFFF};

namespace {

inline bool IsTrail(uint8_t byte) { return (byte & 0xC0) == 0x80; }

inline bool IsSurrogate(UChar32 c) { return c >= 0xD800 && c <= 0xDFFF; }

inline bool IsNoncharacter(UChar32 c) {
    return (c >= 0xFDD0 && c <= 0xFDEF) || ((c & 0xFFFE) == 0xFFFE && c <= 0x10FFFF);
}

template <typename Index>
UChar32 NextCharSafeBody(const uint8_t* s, Index* pi, Index length, UChar32 c, UBool strict) {
    Index i = *pi;
    uint8_t count = utf8_countTrailBytes[c & 0xFF];
    if (count > length - i) {
        // Cut off by the end of the text: consume the trail bytes that are there.
        const Index start = i;
        while (i < length && IsTrail(s[i])) {
            ++i;
        }
        *pi = i;
        return strict < 0 ? U_SENTINEL : utf8_errorValue[i - start];
    }

    c &= (1u << (6 - count)) - 1;
    uint8_t illegal = 0;
    uint8_t trail;
    switch (count) {
    case 5:
    case 4:
        illegal = 1;
        break;
    case 3:
        trail = s[i++];
        c = (c << 6) | (trail & 0x3F);
        if (c >= 0x110) {
            // Beyond U+10FFFF whatever follows; take no more bytes here.
            illegal = 1;
            break;
        }
        illegal |= (trail & 0xC0) ^ 0x80;
        [[fallthrough]];
    case 2:
        trail = s[i++];
        c = (c << 6) | (trail & 0x3F);
        illegal |= (trail & 0xC0) ^ 0x80;
        [[fallthrough]];
    case 1:
        trail = s[i++];
        c = (c << 6) | (trail & 0x3F);
        illegal |= (trail & 0xC0) ^ 0x80;
        break;
    case 0:
        return strict < 0 ? U_SENTINEL : utf8_errorValue[0];
    }

    if (illegal || c < utf8_minLegal[count] || (IsSurrogate(c) && strict != -2)) {
        // Consume the whole malformed sequence, as far as its bytes look like trail bytes.
        const uint8_t announced = count;
        i = *pi;
        while (count > 0 && i < length && IsTrail(s[i])) {
            ++i;
            --count;
        }
        c = strict < 0 ? U_SENTINEL : utf8_errorValue[announced - count];
    } else if (strict > 0 && IsNoncharacter(c)) {
        c = utf8_errorValue[count];
    }
    *pi = i;
    return c;
}

}  // namespace

UChar32 utf8_nextCharSafeBody(const uint8_t* s, int32_t* pi, int32_t length, UChar32 c,
                              UBool strict) {
    return NextCharSafeBody(s, pi, length, c, strict);
}

UChar32 utf8_nextCharSafeBody(const uint8_t* s, size_t* pi, size_t length, UChar32 c,
                              UBool strict) {
    return NextCharSafeBody(s, pi, length, c, strict);
}

}  // namespace base_icu
