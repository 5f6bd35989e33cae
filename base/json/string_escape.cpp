#include "base/json/string_escape.h"

#include <stdint.h>

#include "base/debug/fatal_check.h"
#include "base/strings/string_printf.h"
#include "base/strings/utf_string_conversion_utils.h"

namespace base {
namespace {

const char kU16EscapeFormat[] = "\\u%04X";
const uint32_t kReplacementCodePoint = 0xFFFD;
const size_t kint32max = 0x7FFFFFFF;

// Appends the short escape of code_point; false when it has none.
bool EscapeSpecialCodePoint(uint32_t code_point, std::string* dest) {
    switch (code_point) {
        case '\b': dest->append("\\b"); break;
        case '\f': dest->append("\\f"); break;
        case '\n': dest->append("\\n"); break;
        case '\r': dest->append("\\r"); break;
        case '\t': dest->append("\\t"); break;
        case '\\': dest->append("\\\\"); break;
        case '"': dest->append("\\\""); break;
        case '<': dest->append("\\u003C"); break;
        default: return false;
    }
    return true;
}

// Longer texts would overflow the 32-bit positions of the callers' formats.
template <typename STR>
void CheckLength(const STR& str) {
    FATAL_CHECK(str.length() <= static_cast<size_t>(kint32max));
}

template <typename CHAR>
bool EscapeJSONStringImpl(const CHAR* data, size_t length, bool put_in_quotes, std::string* dest) {
    bool did_replacement = false;
    if (put_in_quotes) {
        dest->push_back('"');
    }
    for (size_t i = 0; i < length; ++i) {
        uint32_t code_point;
        if (!ReadUnicodeCharacter(data, length, &i, &code_point)) {
            code_point = kReplacementCodePoint;
            did_replacement = true;
        }
        if (EscapeSpecialCodePoint(code_point, dest)) {
            continue;
        }
        if (code_point < 32) {
            StringAppendF(dest, kU16EscapeFormat, code_point);
        } else {
            WriteUnicodeCharacter(code_point, dest);
        }
    }
    if (put_in_quotes) {
        dest->push_back('"');
    }
    return !did_replacement;
}

}  // namespace

bool EscapeJSONString(const StringPiece& str, bool put_in_quotes, std::string* dest) {
    CheckLength(str);
    return EscapeJSONStringImpl(str.data(), str.length(), put_in_quotes, dest);
}

bool EscapeJSONString(const StringPiece16& str, bool put_in_quotes, std::string* dest) {
    CheckLength(str);
    return EscapeJSONStringImpl(str.data(), str.length(), put_in_quotes, dest);
}

std::string GetQuotedJSONString(const StringPiece& str) {
    std::string dest;
    EscapeJSONString(str, true, &dest);
    return dest;
}

std::string GetQuotedJSONString(const StringPiece16& str) {
    std::string dest;
    EscapeJSONString(str, true, &dest);
    return dest;
}

std::string EscapeBytesAsInvalidJSONString(const StringPiece& str, bool put_in_quotes) {
    std::string dest;
    if (put_in_quotes) {
        dest.push_back('"');
    }
    for (size_t i = 0; i < str.length(); ++i) {
        const unsigned char c = static_cast<unsigned char>(str[i]);
        if (EscapeSpecialCodePoint(c, &dest)) {
            continue;
        }
        if (c < 32 || c > 126) {
            StringAppendF(&dest, kU16EscapeFormat, static_cast<unsigned int>(c));
        } else {
            dest.push_back(static_cast<char>(c));
        }
    }
    if (put_in_quotes) {
        dest.push_back('"');
    }
    return dest;
}

}  // namespace base
