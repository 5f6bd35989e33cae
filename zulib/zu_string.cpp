#include "zulib/zu_string.h"

#include <string.h>

namespace {

struct LowerTable {
    unsigned char map[256];
    constexpr LowerTable() : map() {
        for (int i = 0; i < 256; ++i) {
            map[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i - 'A' + 'a' : i);
        }
    }
};
constexpr LowerTable kLowerTable;

bool InAlphabet(const char* charset, unsigned char c) { return charset[c] != 0; }

bool IsDoubleByteAt(const unsigned char* p) {
    return p[0] >= 176 && p[0] <= 247 && p[1] >= 161 && p[1] <= 254;
}

}  // namespace

extern const unsigned char G_MAP[256] = {
#define ROW(b) kLowerTable.map[b], kLowerTable.map[b + 1], kLowerTable.map[b + 2], kLowerTable.map[b + 3], \
               kLowerTable.map[b + 4], kLowerTable.map[b + 5], kLowerTable.map[b + 6], kLowerTable.map[b + 7]
    ROW(0),   ROW(8),   ROW(16),  ROW(24),  ROW(32),  ROW(40),  ROW(48),  ROW(56),
    ROW(64),  ROW(72),  ROW(80),  ROW(88),  ROW(96),  ROW(104), ROW(112), ROW(120),
    ROW(128), ROW(136), ROW(144), ROW(152), ROW(160), ROW(168), ROW(176), ROW(184),
    ROW(192), ROW(200), ROW(208), ROW(216), ROW(224), ROW(232), ROW(240), ROW(248),
#undef ROW
};

size_t zu_strlcpy(char* dst, const char* src, size_t siz) {
    size_t src_len = strlen(src);
    if (siz != 0) {
        size_t n = src_len < siz - 1 ? src_len : siz - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return src_len;
}

size_t zu_strlcat(char* dst, const char* src, size_t siz) {
    size_t dst_len = strnlen(dst, siz);
    size_t src_len = strlen(src);
    if (dst_len == siz) return siz + src_len;
    size_t room = siz - dst_len - 1;
    size_t n = src_len < room ? src_len : room;
    memcpy(dst + dst_len, src, n);
    dst[dst_len + n] = '\0';
    return dst_len + src_len;
}

unsigned char zu_tolower(unsigned char c) { return G_MAP[c]; }

int zu_tolowerstr(unsigned char* dststr, unsigned char* srcstr) {
    if (dststr == nullptr || srcstr == nullptr) return 0;
    do {
        *dststr++ = G_MAP[*srcstr];
    } while (*srcstr++ != '\0');
    return 1;
}

int zu_tolowerstr_singlebuf(unsigned char* pstr) {
    if (pstr == nullptr) return 0;
    for (; *pstr != '\0'; ++pstr) *pstr = G_MAP[*pstr];
    return 1;
}

int zu_strncasecmp(const char* s1, const char* s2, size_t n) {
    const unsigned char* a = reinterpret_cast<const unsigned char*>(s1);
    const unsigned char* b = reinterpret_cast<const unsigned char*>(s2);
    for (size_t i = 0; i < n; ++i) {
        if (G_MAP[a[i]] != G_MAP[b[i]]) return static_cast<int>(n - i);
        if (a[i] == '\0') break;
    }
    return 0;
}

char* zu_sgetw(char* ps_src, char* ps_result, char* charset) {
    unsigned char* p = reinterpret_cast<unsigned char*>(ps_src);
    char* out = ps_result;
    *out = '\0';
    while (*p != '\0' && !InAlphabet(charset, *p)) ++p;
    while (*p != '\0' && InAlphabet(charset, *p)) *out++ = static_cast<char>(*p++);
    *out = '\0';
    while (*p != '\0' && !InAlphabet(charset, *p)) ++p;
    return reinterpret_cast<char*>(p);
}

char* zu_sgetw_ana(char* ps_src, char* ps_result, char* charset) {
    unsigned char* p = reinterpret_cast<unsigned char*>(ps_src);
    char* out = ps_result;
    *out = '\0';
    while (*p != '\0' && !InAlphabet(charset, *p) && !IsDoubleByteAt(p)) ++p;
    if (*p != '\0' && (IsDoubleByteAt(p) || (*p >= 128 && InAlphabet(charset, *p)))) {
        *out++ = static_cast<char>(*p++);
        if (*p != '\0') *out++ = static_cast<char>(*p++);
    } else {
        while (*p != '\0' && *p < 128 && InAlphabet(charset, *p)) *out++ = static_cast<char>(*p++);
    }
    *out = '\0';
    while (*p != '\0' && !InAlphabet(charset, *p) && !IsDoubleByteAt(p)) ++p;
    return reinterpret_cast<char*>(p);
}
