// printf-style formatting into std::string that reports failure, for code that must know whether
// its text was produced: string_printf, string_appendf and their va_list forms.
//
// The text is formatted straight into the string's spare capacity when it fits, so appending to a
// string with room costs one vsnprintf. Every function is reentrant.

#pragma once

#include <stdarg.h>

#include <string>

namespace base {

// The formatted text; empty on a formatting error.
std::string string_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Replace *output with the formatted text. Return 0, or -1 on a formatting error with *output
// left empty.
int string_printf(std::string* output, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int string_vprintf(std::string* output, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// Append the formatted text to *output. Return 0, or -1 on a formatting error with *output back
// at its previous contents.
int string_appendf(std::string* output, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int string_vappendf(std::string* output, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

}  // namespace base
