#include "base/strings/utf_string_conversion_utils.h"

#include "base/strings/utf8_decoder.h"

namespace base {
namespace {

template <typename Index>
bool ReadUTF8(const char* src, Index src_len, Index* char_index, uint32_t* code_point_out) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(src);
    Index i = *char_index;
    uint32_t code_point = bytes[i++];
    if (code_point >= 0x80) {
        if (code_point >= 0xC0 && code_point <= 0xFD) {
            code_point = base_icu::utf8_nextCharSafeBody(bytes, &i, src_len, code_point, -1);
        } else {
            code_point = base_icu::U_SENTINEL;
        }
    }
    *code_point_out = code_point;
    *char_index = i - 1;
    return IsValidCodepoint(code_point);
}

template <typename Index>
bool ReadUTF16(const char16* src, Index src_len, Index* char_index, uint32_t* code_point) {
    const char16 unit = src[*char_index];
    if (unit < 0xD800 || unit > 0xDFFF) {
        *code_point = unit;
        return true;
    }
    if (unit <= 0xDBFF && *char_index + 1 < src_len) {
        const char16 trail = src[*char_index + 1];
        if (trail >= 0xDC00 && trail <= 0xDFFF) {
            *code_point = 0x10000 + ((unit - 0xD800u) << 10) + (trail - 0xDC00u);
            ++*char_index;
            return true;
        }
    }
    return false;
}

template <typename Index>
bool ReadUTF32(const wchar_t* src, Index src_len, Index* char_index, uint32_t* code_point) {
    *code_point = static_cast<uint32_t>(src[*char_index]);
    return IsValidCodepoint(*code_point);
}

}  // namespace

bool ReadUnicodeCharacter(const char* src, int32_t src_len, int32_t* char_index,
                          uint32_t* code_point_out) {
    return ReadUTF8(src, src_len, char_index, code_point_out);
}
bool ReadUnicodeCharacter(const char16* src, int32_t src_len, int32_t* char_index,
                          uint32_t* code_point) {
    return ReadUTF16(src, src_len, char_index, code_point);
}
bool ReadUnicodeCharacter(const wchar_t* src, int32_t src_len, int32_t* char_index,
                          uint32_t* code_point) {
    return ReadUTF32(src, src_len, char_index, code_point);
}
bool ReadUnicodeCharacter(const char* src, size_t src_len, size_t* char_index,
                          uint32_t* code_point_out) {
    return ReadUTF8(src, src_len, char_index, code_point_out);
}
bool ReadUnicodeCharacter(const char16* src, size_t src_len, size_t* char_index,
                          uint32_t* code_point) {
    return ReadUTF16(src, src_len, char_index, code_point);
}
bool ReadUnicodeCharacter(const wchar_t* src, size_t src_len, size_t* char_index,
                          uint32_t* code_point) {
    return ReadUTF32(src, src_len, char_index, code_point);
}

size_t WriteUnicodeCharacter(uint32_t code_point, std::string* output) {
    if (code_point < 0x80) {
        output->push_back(static_cast<char>(code_point));
        return 1;
    }
    char bytes[4];
    size_t count;
    if (code_point < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | (code_point >> 6));
        count = 2;
    } else if (code_point <= 0xFFFF) {
        bytes[0] = static_cast<char>(0xE0 | (code_point >> 12));
        bytes[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        count = 3;
    } else {
        bytes[0] = static_cast<char>(0xF0 | (code_point >> 18));
        bytes[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        count = 4;
    }
    bytes[count - 1] = static_cast<char>(0x80 | (code_point & 0x3F));
    output->append(bytes, count);
    return count;
}

size_t WriteUnicodeCharacter(uint32_t code_point, string16* output) {
    if (code_point < 0x10000) {
        output->push_back(static_cast<char16>(code_point));
        return 1;
    }
    output->push_back(static_cast<char16>(0xD7C0 + (code_point >> 10)));
    output->push_back(static_cast<char16>(0xDC00 | (code_point & 0x3FF)));
    return 2;
}

size_t WriteUnicodeCharacter(uint32_t code_point, std::wstring* output) {
    output->push_back(static_cast<wchar_t>(code_point));
    return 1;
}

namespace {

template <typename CHAR>
void PrepareUTF8(const CHAR* src, size_t src_len, std::string* output) {
    output->clear();
    if (src_len == 0) {
        return;
    }
    // Only a guess at the size; a negative (signed) wchar_t counts as ASCII.
    if (src[0] < 0x80) {
        output->reserve(src_len);
    } else {
        output->reserve(src_len * 3);
    }
}

template <typename STRING>
void PrepareUTF16Or32(const char* src, size_t src_len, STRING* output) {
    output->clear();
    if (src_len == 0) {
        return;
    }
    if (static_cast<unsigned char>(src[0]) < 0x80) {
        output->reserve(src_len);
    } else {
        output->reserve(src_len / 2);
    }
}

}  // namespace

void PrepareForUTF8Output(const wchar_t* src, size_t src_len, std::string* output) {
    PrepareUTF8(src, src_len, output);
}
void PrepareForUTF8Output(const char16* src, size_t src_len, std::string* output) {
    PrepareUTF8(src, src_len, output);
}
void PrepareForUTF16Or32Output(const char* src, size_t src_len, std::wstring* output) {
    PrepareUTF16Or32(src, src_len, output);
}
void PrepareForUTF16Or32Output(const char* src, size_t src_len, string16* output) {
    PrepareUTF16Or32(src, src_len, output);
}

}  // namespace base
