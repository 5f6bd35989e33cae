#include "base/third_party/modp_b64/modp_b64.h"

#include <stdint.h>
#include <string.h>

// Encoding looks every output character up directly (no masking); decoding turns each group of
// four characters into one 32-bit word by OR-ing four table entries that already hold the six
// bits of a character at their place among the three output bytes, little-endian. Characters
// outside the alphabet map to kBadChar in every table, which no OR of valid entries can reach,
// so one comparison per group finds them.

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kPad = '=';
const uint32_t kBadChar = 0x01FFFFFF;

struct EncodeTables {
    char e0[256];  // the character for the top six bits of a byte
    char e1[256];  // the character for the low six bits of a byte: the alphabet four times
    char e2[256];  // the same as e1; kept apart as the codec's three lookups
};

constexpr EncodeTables make_encode_tables() {
    EncodeTables t{};
    for (int i = 0; i < 256; ++i) {
        t.e0[i] = kAlphabet[i >> 2];
        t.e1[i] = kAlphabet[i & 0x3f];
        t.e2[i] = kAlphabet[i & 0x3f];
    }
    return t;
}

constexpr int alphabet_value(int c) {
    for (int i = 0; i < 64; ++i) {
        if (kAlphabet[i] == c) {
            return i;
        }
    }
    return -1;
}

struct DecodeTables {
    uint32_t d[4][256];  // by position in the group of four characters
};

constexpr DecodeTables make_decode_tables() {
    DecodeTables t{};
    for (int c = 0; c < 256; ++c) {
        const int v = alphabet_value(c);
        if (v < 0) {
            for (int position = 0; position < 4; ++position) {
                t.d[position][c] = kBadChar;
            }
            continue;
        }
        const uint32_t u = static_cast<uint32_t>(v);
        // Output bytes: b0 = v0 << 2 | v1 >> 4, b1 = (v1 & 0xF) << 4 | v2 >> 2,
        // b2 = (v2 & 3) << 6 | v3; b0 is the lowest byte of the word.
        t.d[0][c] = u << 2;
        t.d[1][c] = (u >> 4) | ((u & 0x0f) << 12);
        t.d[2][c] = ((u >> 2) << 8) | ((u & 0x03) << 22);
        t.d[3][c] = u << 16;
    }
    return t;
}

constexpr EncodeTables kEncode = make_encode_tables();
constexpr DecodeTables kDecode = make_decode_tables();

inline uint32_t decode_group(const uint8_t* p) {
    return kDecode.d[0][p[0]] | kDecode.d[1][p[1]] | kDecode.d[2][p[2]] | kDecode.d[3][p[3]];
}

}  // namespace

extern "C" size_t modp_b64_encode(char* dest, const char* str, size_t len) {
    const uint8_t* s = reinterpret_cast<const uint8_t*>(str);
    char* p = dest;
    size_t i = 0;
    for (; i + 2 < len; i += 3) {
        const uint8_t b0 = s[i];
        const uint8_t b1 = s[i + 1];
        const uint8_t b2 = s[i + 2];
        *p++ = kEncode.e0[b0];
        *p++ = kEncode.e1[((b0 & 0x03) << 4) | (b1 >> 4)];
        *p++ = kEncode.e1[((b1 & 0x0f) << 2) | (b2 >> 6)];
        *p++ = kEncode.e2[b2];
    }
    switch (len - i) {
    case 0:
        break;
    case 1: {
        const uint8_t b0 = s[i];
        *p++ = kEncode.e0[b0];
        *p++ = kEncode.e1[(b0 & 0x03) << 4];
        *p++ = kPad;
        *p++ = kPad;
        break;
    }
    default: {
        const uint8_t b0 = s[i];
        const uint8_t b1 = s[i + 1];
        *p++ = kEncode.e0[b0];
        *p++ = kEncode.e1[((b0 & 0x03) << 4) | (b1 >> 4)];
        *p++ = kEncode.e2[(b1 & 0x0f) << 2];
        *p++ = kPad;
        break;
    }
    }
    *p = '\0';
    return static_cast<size_t>(p - dest);
}

extern "C" size_t modp_b64_decode(char* dest, const char* src, size_t len) {
    if (len == 0) {
        return 0;
    }
    if (len < 4 || len % 4 != 0) {
        return MODP_B64_ERROR;
    }
    const uint8_t* s = reinterpret_cast<const uint8_t*>(src);
    if (s[len - 1] == kPad) {
        --len;
        if (s[len - 1] == kPad) {
            --len;
        }
    }
    // The last group keeps 2, 3 or 4 characters once padding is gone; every group before it is
    // whole.
    const size_t tail = len % 4 == 0 ? 4 : len % 4;
    const size_t whole_groups = (len - tail) / 4;
    uint8_t* out = reinterpret_cast<uint8_t*>(dest);
    for (size_t g = 0; g < whole_groups; ++g, s += 4, out += 3) {
        const uint32_t x = decode_group(s);
        if (x >= kBadChar) {
            return MODP_B64_ERROR;
        }
        out[0] = static_cast<uint8_t>(x);
        out[1] = static_cast<uint8_t>(x >> 8);
        out[2] = static_cast<uint8_t>(x >> 16);
    }
    uint32_t x = kDecode.d[0][s[0]] | kDecode.d[1][s[1]];
    if (tail >= 3) {
        x |= kDecode.d[2][s[2]];
    }
    if (tail == 4) {
        x |= kDecode.d[3][s[3]];
    }
    if (x >= kBadChar) {
        return MODP_B64_ERROR;
    }
    // The last character's bits that reach no output byte are dropped here.
    const size_t produced = tail - 1;
    for (size_t i = 0; i < produced; ++i) {
        out[i] = static_cast<uint8_t>(x >> (8 * i));
    }
    return whole_groups * 3 + produced;
}
