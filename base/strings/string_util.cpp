#include "base/strings/string_util.h"

#include <stdint.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include "base/strings/utf8_decoder.h"
#include "base/strings/utf_string_conversion_utils.h"

namespace base {

#define WHITESPACE_UNICODE                                                                      \
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001,   \
        0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, \
        0x202F, 0x205F, 0x3000

const char kWhitespaceASCII[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0};
const char16 kWhitespaceUTF16[] = {WHITESPACE_UNICODE, 0};
const wchar_t kWhitespaceWide[] = {WHITESPACE_UNICODE, 0};
const char kUtf8ByteOrderMark[] = "\xEF\xBB\xBF";

#undef WHITESPACE_UNICODE

namespace {

template <typename CHAR>
inline CHAR ToLowerASCII(CHAR c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<CHAR>(c + ('a' - 'A')) : c;
}

template <typename CHAR>
inline bool CaseInsensitiveEqual(CHAR x, CHAR y) {
    return ToLowerASCII(x) == ToLowerASCII(y);
}

template <typename STR>
TrimPositions TrimStringT(const STR& input, const BasicStringPiece<STR>& trim_chars,
                          TrimPositions positions, STR* output) {
    const BasicStringPiece<STR> text(input);
    const size_t npos = BasicStringPiece<STR>::npos;
    const size_t last_char = input.length() - 1;
    const size_t first_good_char =
        (positions & TRIM_LEADING) ? text.find_first_not_of(trim_chars) : 0;
    const size_t last_good_char =
        (positions & TRIM_TRAILING) ? text.find_last_not_of(trim_chars) : last_char;

    if (input.empty() || first_good_char == npos || last_good_char == npos) {
        const bool input_was_empty = input.empty();  // output may be the input
        output->clear();
        return input_was_empty ? TRIM_NONE : positions;
    }
    *output = input.substr(first_good_char, last_good_char - first_good_char + 1);
    return static_cast<TrimPositions>((first_good_char == 0 ? TRIM_NONE : TRIM_LEADING) |
                                      (last_good_char == last_char ? TRIM_NONE : TRIM_TRAILING));
}

inline bool IsCollapsibleWhitespace(char c) {
    // Taken as a signed value, so bytes above 0x7F never match the wider set.
    return c == 0 || c == ' ' || (c >= '\t' && c <= '\r');
}
inline bool IsCollapsibleWhitespace(char16 c) {
    return c == 0 || c16memchr(kWhitespaceUTF16, c, sizeof(kWhitespaceUTF16) / sizeof(char16) - 1);
}

template <typename STR>
STR CollapseWhitespaceT(const STR& text, bool trim_sequences_with_line_breaks) {
    STR result;
    result.resize(text.size());
    size_t chars_written = 0;
    bool in_whitespace = true;  // drops leading whitespace
    bool already_trimmed = true;
    for (typename STR::value_type c : text) {
        if (IsCollapsibleWhitespace(c)) {
            if (!in_whitespace) {
                in_whitespace = true;
                result[chars_written++] = ' ';
            }
            if (trim_sequences_with_line_breaks && !already_trimmed && (c == '\n' || c == '\r')) {
                already_trimmed = true;
                --chars_written;
            }
        } else {
            in_whitespace = false;
            already_trimmed = false;
            result[chars_written++] = c;
        }
    }
    if (in_whitespace && !already_trimmed) {
        --chars_written;  // trailing whitespace
    }
    result.resize(chars_written);
    return result;
}

// Decodes one character at bytes[*index] that must end within length bytes; *index moves past
// what was consumed. U_SENTINEL when no valid code point starts there.
inline uint32_t DecodeCharacter(const uint8_t* bytes, size_t* index, size_t length) {
    uint32_t c = bytes[(*index)++];
    if (c < 0x80) {
        return c;
    }
    if (c >= 0xC0 && c <= 0xFD) {
        return base_icu::utf8_nextCharSafeBody(bytes, index, length, c, -1);
    }
    return base_icu::U_SENTINEL;
}

template <typename CHAR>
size_t lcpyT(CHAR* dst, const CHAR* src, size_t dst_size) {
    for (size_t i = 0; i < dst_size; ++i) {
        if ((dst[i] = src[i]) == 0) {
            return i;
        }
    }
    if (dst_size != 0) {
        dst[dst_size - 1] = 0;
    }
    size_t length = dst_size;
    while (src[length]) {
        ++length;
    }
    return length;
}

}  // namespace

TrimPositions TrimWhitespace(const string16& input, TrimPositions positions, string16* output) {
    return TrimStringT(input, StringPiece16(kWhitespaceUTF16), positions, output);
}

TrimPositions TrimWhitespace(const std::string& input, TrimPositions positions,
                             std::string* output) {
    return TrimWhitespaceASCII(input, positions, output);
}

TrimPositions TrimWhitespaceASCII(const std::string& input, TrimPositions positions,
                                  std::string* output) {
    return TrimStringT(input, StringPiece(kWhitespaceASCII), positions, output);
}

bool TrimString(const string16& input, const StringPiece16& trim_chars, string16* output) {
    return TrimStringT(input, trim_chars, TRIM_ALL, output) != TRIM_NONE;
}

bool TrimString(const std::string& input, const StringPiece& trim_chars, std::string* output) {
    return TrimStringT(input, trim_chars, TRIM_ALL, output) != TRIM_NONE;
}

string16 CollapseWhitespace(const string16& text, bool trim_sequences_with_line_breaks) {
    return CollapseWhitespaceT(text, trim_sequences_with_line_breaks);
}

std::string CollapseWhitespaceASCII(const std::string& text,
                                    bool trim_sequences_with_line_breaks) {
    return CollapseWhitespaceT(text, trim_sequences_with_line_breaks);
}

bool IsStringASCII(const StringPiece& text) {
    const char* p = text.data();
    size_t remaining = text.size();
    // Eight bytes at a time: any high bit set means a non-ASCII byte.
    uint64_t high_bits = 0;
    for (; remaining >= sizeof(uint64_t); remaining -= sizeof(uint64_t), p += sizeof(uint64_t)) {
        uint64_t word;
        memcpy(&word, p, sizeof(word));
        high_bits |= word;
    }
    for (; remaining > 0; --remaining, ++p) {
        high_bits |= static_cast<unsigned char>(*p);
    }
    return (high_bits & UINT64_C(0x8080808080808080)) == 0;
}

bool IsStringASCII(const string16& text) {
    for (char16 c : text) {
        if (c > 0x7F) {
            return false;
        }
    }
    return true;
}

bool IsStringUTF8(const std::string& text) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const size_t length = text.size();
    for (size_t i = 0; i < length;) {
        if (!IsValidCharacter(DecodeCharacter(bytes, &i, length))) {
            return false;
        }
    }
    return true;
}

bool ContainsOnlyChars(const StringPiece& input, const StringPiece& characters) {
    return input.find_first_not_of(characters) == StringPiece::npos;
}

bool ContainsOnlyChars(const StringPiece16& input, const StringPiece16& characters) {
    return input.find_first_not_of(characters) == StringPiece16::npos;
}

void TruncateUTF8ToByteSize(const std::string& input, size_t byte_size, std::string* output) {
    if (byte_size > input.length()) {
        *output = input;
        return;
    }
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(input.data());
    for (size_t start = byte_size; start-- > 0;) {
        size_t end = start;
        if (IsValidCharacter(DecodeCharacter(bytes, &end, byte_size))) {
            *output = input.substr(0, end);
            return;
        }
    }
    output->clear();
}

size_t strlcpy(char* dst, const char* src, size_t dst_size) { return lcpyT(dst, src, dst_size); }

size_t wcslcpy(wchar_t* dst, const wchar_t* src, size_t dst_size) {
    return lcpyT(dst, src, dst_size);
}

namespace {

struct EmptyStrings {
    const std::string s;
    const string16 s16;
};

// Created once on first use and never destroyed, so references stay valid during exit.
const EmptyStrings& GetEmptyStrings() {
    static const EmptyStrings* const strings = new EmptyStrings();
    return *strings;
}

}  // namespace

const std::string& EmptyString() { return GetEmptyStrings().s; }

const string16& EmptyString16() { return GetEmptyStrings().s16; }

}  // namespace base

namespace {

template <typename Iter>
bool DoLowerCaseEqualsASCII(Iter a_begin, Iter a_end, const char* b) {
    for (Iter it = a_begin; it != a_end; ++it, ++b) {
        if (*b == 0 || base::ToLowerASCII(*it) != *b) {
            return false;
        }
    }
    return *b == 0;
}

}  // namespace

bool LowerCaseEqualsASCII(const std::string& a, const char* b) {
    return DoLowerCaseEqualsASCII(a.begin(), a.end(), b);
}

bool LowerCaseEqualsASCII(const base::string16& a, const char* b) {
    return DoLowerCaseEqualsASCII(a.begin(), a.end(), b);
}

bool LowerCaseEqualsASCII(std::string::const_iterator a_begin, std::string::const_iterator a_end,
                          const char* b) {
    return DoLowerCaseEqualsASCII(a_begin, a_end, b);
}

bool LowerCaseEqualsASCII(base::string16::const_iterator a_begin,
                          base::string16::const_iterator a_end, const char* b) {
    return DoLowerCaseEqualsASCII(a_begin, a_end, b);
}

bool LowerCaseEqualsASCII(const char* a_begin, const char* a_end, const char* b) {
    return DoLowerCaseEqualsASCII(a_begin, a_end, b);
}

bool LowerCaseEqualsASCII(const base::char16* a_begin, const base::char16* a_end, const char* b) {
    return DoLowerCaseEqualsASCII(a_begin, a_end, b);
}

bool EqualsASCII(const base::string16& a, const base::StringPiece& b) {
    if (a.length() != b.length()) {
        return false;
    }
    for (size_t i = 0; i < a.length(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(b[i]);
        if (byte > 0x7F || a[i] != byte) {
            return false;
        }
    }
    return true;
}

bool StartsWithASCII(const std::string& str, const std::string& search, bool case_sensitive) {
    if (case_sensitive) {
        return str.compare(0, search.length(), search) == 0;
    }
    return strncasecmp(str.c_str(), search.c_str(), search.length()) == 0;
}

bool StartsWith(const base::string16& str, const base::string16& search, bool case_sensitive) {
    if (case_sensitive) {
        return str.compare(0, search.length(), search) == 0;
    }
    if (search.length() > str.length()) {
        return false;
    }
    return std::equal(search.begin(), search.end(), str.begin(),
                      base::CaseInsensitiveEqual<base::char16>);
}

namespace {

template <typename STR>
bool EndsWithT(const STR& str, const STR& search, bool case_sensitive) {
    if (search.length() > str.length()) {
        return false;
    }
    const size_t start = str.length() - search.length();
    if (case_sensitive) {
        return str.compare(start, search.length(), search) == 0;
    }
    return std::equal(search.begin(), search.end(), str.begin() + start,
                      base::CaseInsensitiveEqual<typename STR::value_type>);
}

}  // namespace

bool EndsWith(const std::string& str, const std::string& search, bool case_sensitive) {
    return EndsWithT(str, search, case_sensitive);
}

bool EndsWith(const base::string16& str, const base::string16& search, bool case_sensitive) {
    return EndsWithT(str, search, case_sensitive);
}
