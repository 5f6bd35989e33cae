#include "base/third_party/vorn_fp/vorn_fp.h"

namespace vorn_fp {

char* g_fmt(char* b, double x) {
    int decpt;
    int sign;
    char* end;
    char* digits = dtoa(x, 0, 0, &decpt, &sign, &end);
    char* out = b;
    if (sign != 0) {
        *out++ = '-';
    }
    const int count = static_cast<int>(end - digits);
    const char* digit = digits;
    if (decpt == 9999) {
        while (*digit != '\0') {
            *out++ = *digit++;
        }
    } else if (decpt <= -4 || decpt > count + 5) {
        *out++ = *digit++;
        if (*digit != '\0') {
            *out++ = '.';
            while (*digit != '\0') {
                *out++ = *digit++;
            }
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
            *out++ = static_cast<char>('0' + exponent / 10);
        } else {
            *out++ = static_cast<char>('0' + exponent / 10);
        }
        *out++ = static_cast<char>('0' + exponent % 10);
    } else if (decpt <= 0) {
        *out++ = '.';
        for (int i = decpt; i < 0; ++i) {
            *out++ = '0';
        }
        while (*digit != '\0') {
            *out++ = *digit++;
        }
    } else {
        for (int i = 0; i < count; ++i) {
            if (i == decpt) {
                *out++ = '.';
            }
            *out++ = digit[i];
        }
        for (int i = count; i < decpt; ++i) {
            *out++ = '0';
        }
    }
    *out = '\0';
    freedtoa(digits);
    return b;
}

}  // namespace vorn_fp
