#include "base/strings/percent_encoding.h"

namespace base {

namespace {

const char kUpperHexDigits[] = "0123456789ABCDEF";

bool IsUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

// The value of a hexadecimal digit, or -1.
int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

void AppendPercentEncoded(const StringPiece& src, bool keep_slash, std::string* out) {
    out->reserve(out->size() + src.size() * 3);
    for (const char ch : src) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (IsUnreserved(c) || (c == '/' && keep_slash)) {
            out->push_back(ch);
        } else {
            out->push_back('%');
            out->push_back(kUpperHexDigits[c >> 4]);
            out->push_back(kUpperHexDigits[c & 0xF]);
        }
    }
}

std::string PercentEncode(const StringPiece& src, bool keep_slash) {
    std::string out;
    AppendPercentEncoded(src, keep_slash, &out);
    return out;
}

std::string PercentDecode(const StringPiece& src) {
    std::string out;
    out.reserve(src.size());
    for (size_t i = 0; i < src.size(); ++i) {
        if (src[i] == '%' && i + 2 < src.size()) {
            const int high = HexValue(src[i + 1]);
            const int low = HexValue(src[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>((high << 4) | low));
                i += 2;
                continue;
            }
        }
        out.push_back(src[i]);
    }
    return out;
}

}  // namespace base
