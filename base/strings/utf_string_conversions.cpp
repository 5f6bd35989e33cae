#include "base/strings/utf_string_conversions.h"

#include "base/strings/utf_string_conversion_utils.h"

namespace base {
namespace {

const uint32_t kReplacementCharacter = 0xFFFD;

template <typename SRC_CHAR, typename DEST_STRING>
bool ConvertUnicode(const SRC_CHAR* src, size_t src_len, DEST_STRING* output) {
    bool success = true;
    for (size_t i = 0; i < src_len; ++i) {
        uint32_t code_point;
        if (ReadUnicodeCharacter(src, src_len, &i, &code_point)) {
            WriteUnicodeCharacter(code_point, output);
        } else {
            WriteUnicodeCharacter(kReplacementCharacter, output);
            success = false;
        }
    }
    return success;
}

}  // namespace

bool WideToUTF8(const wchar_t* src, size_t src_len, std::string* output) {
    PrepareForUTF8Output(src, src_len, output);
    return ConvertUnicode(src, src_len, output);
}

std::string WideToUTF8(const std::wstring& wide) {
    std::string result;
    WideToUTF8(wide.data(), wide.size(), &result);
    return result;
}

bool UTF8ToWide(const char* src, size_t src_len, std::wstring* output) {
    PrepareForUTF16Or32Output(src, src_len, output);
    return ConvertUnicode(src, src_len, output);
}

std::wstring UTF8ToWide(const StringPiece& utf8) {
    std::wstring result;
    UTF8ToWide(utf8.data(), utf8.size(), &result);
    return result;
}

bool WideToUTF16(const wchar_t* src, size_t src_len, string16* output) {
    output->clear();
    output->reserve(src_len);
    return ConvertUnicode(src, src_len, output);
}

string16 WideToUTF16(const std::wstring& wide) {
    string16 result;
    WideToUTF16(wide.data(), wide.size(), &result);
    return result;
}

bool UTF16ToWide(const char16* src, size_t src_len, std::wstring* output) {
    output->clear();
    output->reserve(src_len);
    return ConvertUnicode(src, src_len, output);
}

std::wstring UTF16ToWide(const string16& utf16) {
    std::wstring result;
    UTF16ToWide(utf16.data(), utf16.size(), &result);
    return result;
}

bool UTF8ToUTF16(const char* src, size_t src_len, string16* output) {
    PrepareForUTF16Or32Output(src, src_len, output);
    return ConvertUnicode(src, src_len, output);
}

string16 UTF8ToUTF16(const StringPiece& utf8) {
    string16 result;
    UTF8ToUTF16(utf8.data(), utf8.size(), &result);
    return result;
}

bool UTF16ToUTF8(const char16* src, size_t src_len, std::string* output) {
    PrepareForUTF8Output(src, src_len, output);
    return ConvertUnicode(src, src_len, output);
}

std::string UTF16ToUTF8(const string16& utf16) {
    std::string result;
    UTF16ToUTF8(utf16.data(), utf16.size(), &result);
    return result;
}

std::wstring ASCIIToWide(const StringPiece& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

string16 ASCIIToUTF16(const StringPiece& ascii) { return string16(ascii.begin(), ascii.end()); }

std::string UTF16ToASCII(const string16& utf16) { return std::string(utf16.begin(), utf16.end()); }

}  // namespace base
