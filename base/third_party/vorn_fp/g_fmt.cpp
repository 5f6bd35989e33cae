#include <stdint.h>
#include <string.h>

#include "base/third_party/vorn_fp/shortest.h"
#include "base/third_party/vorn_fp/vorn_fp.h"

namespace vorn_fp {
namespace {

// Writes count digits (the value 0.digits * 10^decpt) in the forms of g_fmt; returns the end.
char* FormatDigits(char* out, const char* digits, int count, int decpt) {
    const char* digit = digits;
    if (decpt <= -4 || decpt > count + 5) {
        *out++ = *digit++;
        if (count > 1) {
            *out++ = '.';
            memcpy(out, digit, count - 1);
            out += count - 1;
        }
        *out++ = 'e';
        int exponent = decpt - 1;
        if (exponent < 0) {
            *out++ = '-';
            exponent = -exponent;
        } else {
            *out++ = '+';
        }
        if (exponent >= 100) {
            *out++ = static_cast<char>('0' + exponent / 100);
            exponent %= 100;
        }
        *out++ = static_cast<char>('0' + exponent / 10);
        *out++ = static_cast<char>('0' + exponent % 10);
    } else if (decpt <= 0) {
        *out++ = '.';
        memset(out, '0', -decpt);
        out += -decpt;
        memcpy(out, digits, count);
        out += count;
    } else if (decpt < count) {
        memcpy(out, digits, decpt);
        out += decpt;
        *out++ = '.';
        memcpy(out, digits + decpt, count - decpt);
        out += count - decpt;
    } else {
        memcpy(out, digits, count);
        out += count;
        memset(out, '0', decpt - count);
        out += decpt - count;
    }
    return out;
}

}  // namespace

char* g_fmt(char* b, double x) {
    uint64_t bits;
    memcpy(&bits, &x, sizeof(bits));
    char* out = b;
    if ((bits >> 63) != 0) {
        *out++ = '-';
    }
    const uint64_t magnitude = bits & ~(uint64_t(1) << 63);
    if ((magnitude >> 52) == 0x7ff) {
        const char* text = (magnitude & ((uint64_t(1) << 52) - 1)) != 0 ? "NaN" : "Infinity";
        const size_t length = strlen(text);
        memcpy(out, text, length);
        out += length;
    } else if (magnitude == 0) {
        *out++ = '0';
    } else {
        double positive;
        memcpy(&positive, &magnitude, sizeof(positive));
        char digits[20];
        int decpt;
        const int count = ShortestDigits(positive, digits, &decpt);
        out = FormatDigits(out, digits, count, decpt);
    }
    *out = '\0';
    return b;
}

}  // namespace vorn_fp
