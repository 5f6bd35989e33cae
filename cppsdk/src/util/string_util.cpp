#include "cppsdk/include/zcesdk/util/string_util.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "base/strings/percent_encoding.h"
#include "cppsdk/include/zcesdk/util/digest.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

const char* const StringUtil::EMPTY_CHARS = " \n\t\r\v\f";
const char* const StringUtil::BASE64_CHARS =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

namespace {

const char kLowerHexDigits[] = "0123456789abcdef";

}  // namespace

std::string StringUtil::hex(const char* data, int size) {
    std::string out;
    if (size <= 0) {
        return out;
    }
    out.resize(static_cast<size_t>(size) * 2);
    for (int i = 0; i < size; ++i) {
        unsigned char byte = static_cast<unsigned char>(data[i]);
        out[2 * i] = kLowerHexDigits[byte >> 4];
        out[2 * i + 1] = kLowerHexDigits[byte & 0x0F];
    }
    return out;
}

std::string StringUtil::hex(const std::string& data) {
    return hex(data.data(), static_cast<int>(data.size()));
}

std::string StringUtil::hmac_sha256_hex(const std::string& key, const std::string& data) {
    return hex(hmac_sha256(key, data));
}

std::string StringUtil::trim(const std::string& text, const char* chars) {
    size_t first = text.find_first_not_of(chars);
    if (first == std::string::npos) {
        return std::string();
    }
    size_t last = text.find_last_not_of(chars);
    return text.substr(first, last - first + 1);
}

std::string StringUtil::lower(const std::string& text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

bool StringUtil::str2int(const std::string& text, int* value, int base) {
    const char* begin = text.c_str();
    char* end = nullptr;
    long number = strtol(begin, &end, base);
    *value = static_cast<int>(number);
    return end == begin + text.size();
}

bool StringUtil::str2uint64(const std::string& text, uint64_t* value, int base) {
    // strtoull() takes a minus sign and wraps the number around; no offset or size is negative.
    if (text.find('-') != std::string::npos) {
        *value = 0;
        return false;
    }
    const char* begin = text.c_str();
    char* end = nullptr;
    unsigned long long number = strtoull(begin, &end, base);
    *value = number;
    return end == begin + text.size();
}

int64_t StringUtil::leading_int64(const std::string& text) {
    return strtoll(text.c_str(), nullptr, 10);
}

int StringUtil::hexchar2int(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    return -1;
}

std::string StringUtil::base64_encode(const std::string& data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data.data());
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out.push_back(BASE64_CHARS[(group >> 18) & 0x3F]);
        out.push_back(BASE64_CHARS[(group >> 12) & 0x3F]);
        out.push_back(BASE64_CHARS[(group >> 6) & 0x3F]);
        out.push_back(BASE64_CHARS[group & 0x3F]);
    }
    size_t left = data.size() - i;
    if (left == 1) {
        uint32_t group = bytes[i] << 16;
        out.push_back(BASE64_CHARS[(group >> 18) & 0x3F]);
        out.push_back(BASE64_CHARS[(group >> 12) & 0x3F]);
        out.append("==");
    } else if (left == 2) {
        uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out.push_back(BASE64_CHARS[(group >> 18) & 0x3F]);
        out.push_back(BASE64_CHARS[(group >> 12) & 0x3F]);
        out.push_back(BASE64_CHARS[(group >> 6) & 0x3F]);
        out.push_back('=');
    }
    return out;
}

unsigned char StringUtil::base64_decode_char(unsigned char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    switch (c) {
    case '+':
        return 62;
    case '/':
        return 63;
    case '=':
        return 64;
    default:
        return 255;
    }
}

std::string StringUtil::base64_decode(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        unsigned char values[4];
        for (size_t k = 0; k < 4; ++k) {
            values[k] = i + k < text.size()
                            ? base64_decode_char(static_cast<unsigned char>(text[i + k]))
                            : 64;
        }
        out.push_back(static_cast<char>(((values[0] << 2) & 0xFF) | (values[1] >> 4)));
        if (values[2] == 64) {
            break;
        }
        out.push_back(static_cast<char>(((values[1] & 0x0F) << 4) | (values[2] >> 2)));
        if (values[3] == 64) {
            break;
        }
        out.push_back(static_cast<char>(((values[2] & 0x03) << 6) | (values[3] & 0x3F)));
    }
    return out;
}

std::string StringUtil::url_encode(const std::string& text, bool encode_slash) {
    return base::PercentEncode(text, !encode_slash);
}

std::string StringUtil::url_decode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hexchar2int(text[i + 1]);
            int low = hexchar2int(text[i + 2]);
            out.push_back(static_cast<char>((high * 16 + low) & 0xFF));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool StringUtil::byteunit2double(const std::string& text, double* value) {
    size_t number_length = 0;
    while (number_length < text.size() &&
           (isdigit(static_cast<unsigned char>(text[number_length])) ||
            text[number_length] == '.')) {
        ++number_length;
    }
    const char* begin = text.c_str();
    char* end = nullptr;
    double number = strtod(begin, &end);
    if (number_length == 0 || end != begin + number_length) {
        return false;
    }
    std::string unit = text.substr(number_length);
    for (char& c : unit) {
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    if (unit.empty() || unit == "B") {
        *value = number;
    } else if (unit == "K" || unit == "KB") {
        *value = number * 1024;
    } else if (unit == "M" || unit == "MB") {
        *value = number * 1048576;
    } else {
        return false;
    }
    return true;
}

bool StringUtil::byteunit2int(const std::string& text, int64_t* value) {
    double number = 0;
    if (!byteunit2double(text, &number)) {
        return false;
    }
    *value = static_cast<int64_t>(number);
    return true;
}

void StringUtil::split(const std::string& text, std::vector<std::string>* parts,
                       const char* delimiter, int max) {
    parts->clear();
    const char separator = delimiter[0];
    size_t start = 0;
    while (max == 0 || static_cast<int>(parts->size()) < max - 1) {
        size_t found = text.find(separator, start);
        if (found == std::string::npos) {
            break;
        }
        parts->push_back(text.substr(start, found - start));
        start = found + 1;
    }
    parts->push_back(text.substr(start));
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
