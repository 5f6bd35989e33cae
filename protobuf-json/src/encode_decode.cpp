#include "protobuf-json/src/encode_decode.h"

#include <stddef.h>

namespace protobuf_json {

namespace {

constexpr size_t kEscapeLength = 6;  // "_Z", three digits, "_"

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool NeedsEscape(char c, bool is_first) {
    if (IsAsciiLetter(c) || c == '_') {
        return false;
    }
    return !IsAsciiDigit(c) || is_first;
}

void AppendEscape(unsigned char byte, std::string* output) {
    const char escape[kEscapeLength] = {'_',
                                        'Z',
                                        static_cast<char>('0' + byte / 100),
                                        static_cast<char>('0' + byte / 10 % 10),
                                        static_cast<char>('0' + byte % 10),
                                        '_'};
    output->append(escape, kEscapeLength);
}

// The byte value of the escape at content[i], or -1 when no valid escape starts there.
int EscapeAt(const std::string& content, size_t i) {
    if (content.size() - i < kEscapeLength || content[i] != '_' || content[i + 1] != 'Z' ||
        content[i + 5] != '_' || !IsAsciiDigit(content[i + 2]) || !IsAsciiDigit(content[i + 3]) ||
        !IsAsciiDigit(content[i + 4])) {
        return -1;
    }
    const int value =
        (content[i + 2] - '0') * 100 + (content[i + 3] - '0') * 10 + (content[i + 4] - '0');
    return value <= 255 ? value : -1;
}

}  // namespace

bool encode_name(const std::string& content, std::string& encoded_content) {
    bool has_escape = false;
    size_t begin = 0;
    for (size_t i = 0; i < content.size(); ++i) {
        if (!NeedsEscape(content[i], i == 0)) {
            continue;
        }
        if (!has_escape) {
            has_escape = true;
            encoded_content.clear();
            encoded_content.reserve(content.size() * 2);
        }
        encoded_content.append(content, begin, i - begin);
        AppendEscape(static_cast<unsigned char>(content[i]), &encoded_content);
        begin = i + 1;
    }
    if (has_escape) {
        encoded_content.append(content, begin, std::string::npos);
    }
    return has_escape;
}

bool decode_name(const std::string& content, std::string& decoded_content) {
    // Every member name of every message passes here; most hold no escape at all.
    if (content.find("_Z") == std::string::npos) {
        return false;
    }
    bool has_escape = false;
    size_t begin = 0;
    size_t i = 0;
    while (i < content.size()) {
        const int value = EscapeAt(content, i);
        if (value < 0) {
            ++i;
            continue;
        }
        if (!has_escape) {
            has_escape = true;
            decoded_content.clear();
            decoded_content.reserve(content.size());
        }
        decoded_content.append(content, begin, i - begin);
        decoded_content.push_back(static_cast<char>(value));
        i += kEscapeLength;
        begin = i;
    }
    if (has_escape) {
        decoded_content.append(content, begin, std::string::npos);
    }
    return has_escape;
}

}  // namespace protobuf_json
