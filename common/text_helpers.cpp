#include "common/text_helpers.h"

#include <uuid/uuid.h>

namespace tovrafs {

namespace {

const char kUpperHexDigits[] = "0123456789ABCDEF";

bool is_unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

// The value of a hexadecimal digit, or -1.
int hex_value(char c) {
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

std::string url_encode(const std::string& src, bool encode_slash) {
    std::string out;
    out.reserve(src.size() * 3);
    for (const char ch : src) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (is_unreserved(c) || (c == '/' && !encode_slash)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kUpperHexDigits[c >> 4]);
            out.push_back(kUpperHexDigits[c & 0xF]);
        }
    }
    return out;
}

std::string url_decode(const std::string& src) {
    std::string out;
    out.reserve(src.size());
    for (size_t i = 0; i < src.size(); ++i) {
        if (src[i] == '%' && i + 2 < src.size()) {
            const int high = hex_value(src[i + 1]);
            const int low = hex_value(src[i + 2]);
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

std::string uuid_gen() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    return std::string(text, 36);
}

std::string status2str(const base::Status& status) {
    return "{ errcode: " + std::to_string(status.error_code()) + ", errmsg: " + status.error_cstr() +
           " }";
}

logging::LogStream& operator<<(logging::LogStream& os, const base::Status& status) {
    os << status2str(status);
    return os;
}

}  // namespace tovrafs
