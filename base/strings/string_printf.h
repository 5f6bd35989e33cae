// printf-style formatting into standard strings, in 8-bit (vsnprintf) and wide (vswprintf) forms.
//
// The buffer grows as far as the text needs, up to 33,554,431 characters. A text that cannot be
// formatted (a format error, or a longer text) is simply not appended; nothing throws and no
// result reports it. errno is left as the caller had it, unless formatting itself set it.
// Every function is reentrant and thread-safe.

#pragma once

#include <stdarg.h>
#include <stddef.h>

#include <string>

namespace base {

// The formatted text; empty when formatting fails.
std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::wstring StringPrintf(const wchar_t* format, ...);
std::string StringPrintV(const char* format, va_list ap) __attribute__((format(printf, 1, 0)));

// Replaces *dst with the formatted text (empty when formatting fails) and returns *dst.
const std::string& SStringPrintf(std::string* dst, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
const std::wstring& SStringPrintf(std::wstring* dst, const wchar_t* format, ...);

// Appends the formatted text to *dst; on failure *dst is unchanged.
void StringAppendF(std::string* dst, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void StringAppendF(std::wstring* dst, const wchar_t* format, ...);
// The caller's ap is not consumed.
void StringAppendV(std::string* dst, const char* format, va_list ap)
    __attribute__((format(printf, 2, 0)));
void StringAppendV(std::wstring* dst, const wchar_t* format, va_list ap);

// Exactly the C library's vsnprintf into buffer of size bytes, and its result.
int snprintf(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// True when a wide format uses only conversions that behave alike on every platform: %s and %c
// only with the l modifier, and none of %S, %C, %F, %D, %O, %U.
bool IsWprintfFormatPortable(const wchar_t* format);

}  // namespace base
