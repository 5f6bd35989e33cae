#include "base/strings/sys_string_conversions.h"

#include <string.h>
#include <wchar.h>

#include "base/strings/utf_string_conversions.h"

namespace base {

std::string SysWideToUTF8(const std::wstring& wide) { return WideToUTF8(wide); }

std::wstring SysUTF8ToWide(const StringPiece& utf8) { return UTF8ToWide(utf8); }

std::string SysWideToNativeMB(const std::wstring& wide) {
    mbstate_t state;
    memset(&state, 0, sizeof(state));
    size_t byte_count = 0;
    for (wchar_t c : wide) {
        if (c == 0) {
            ++byte_count;
            continue;
        }
        char scratch[16];
        const size_t written = wcrtomb(scratch, c, &state);
        if (written == static_cast<size_t>(-1)) {
            return std::string();
        }
        byte_count += written == 0 ? 1 : written;
    }
    if (byte_count == 0) {
        return std::string();
    }

    std::string result(byte_count, '\0');
    memset(&state, 0, sizeof(state));
    size_t position = 0;
    for (wchar_t c : wide) {
        if (c == 0) {
            result[position++] = '\0';
            continue;
        }
        // Through a scratch buffer: a locale changed by another thread between the passes must
        // not make us write past the end.
        char scratch[16];
        const size_t written = wcrtomb(scratch, c, &state);
        if (written == static_cast<size_t>(-1) || written > byte_count - position) {
            return std::string();
        }
        if (written == 0) {
            ++position;
        } else {
            memcpy(&result[position], scratch, written);
            position += written;
        }
    }
    return result;
}

std::wstring SysNativeMBToWide(const StringPiece& native_mb) {
    mbstate_t state;
    memset(&state, 0, sizeof(state));
    size_t char_count = 0;
    for (size_t i = 0; i < native_mb.size();) {
        const size_t consumed = mbrtowc(nullptr, native_mb.data() + i, native_mb.size() - i, &state);
        if (consumed == static_cast<size_t>(-1) || consumed == static_cast<size_t>(-2)) {
            return std::wstring();
        }
        i += consumed == 0 ? 1 : consumed;
        ++char_count;
    }
    if (char_count == 0) {
        return std::wstring();
    }

    std::wstring result(char_count, L'\0');
    memset(&state, 0, sizeof(state));
    size_t position = 0;
    for (size_t i = 0; i < native_mb.size(); ++position) {
        if (position == char_count) {
            return std::wstring();  // the locale changed between the passes
        }
        const size_t consumed =
            mbrtowc(&result[position], native_mb.data() + i, native_mb.size() - i, &state);
        if (consumed == static_cast<size_t>(-1) || consumed == static_cast<size_t>(-2)) {
            return std::wstring();
        }
        if (consumed == 0) {
            result[position] = L'\0';
        }
        i += consumed == 0 ? 1 : consumed;
    }
    return result;
}

}  // namespace base
