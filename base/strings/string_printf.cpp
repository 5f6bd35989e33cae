#include "base/strings/string_printf.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <vector>

namespace base {
namespace {

// Formatting reports its failures through errno; the caller's value survives a call that
// succeeds.
class ScopedClearErrno {
public:
    ScopedClearErrno() : old_errno_(errno) { errno = 0; }
    ~ScopedClearErrno() {
        if (errno == 0) {
            errno = old_errno_;
        }
    }
    ScopedClearErrno(const ScopedClearErrno&) = delete;
    ScopedClearErrno& operator=(const ScopedClearErrno&) = delete;

private:
    const int old_errno_;
};

const size_t kStackBufferSize = 1024;
const size_t kMaxBufferSize = 32 * 1024 * 1024;

inline int FormatV(char* buffer, size_t size, const char* format, va_list ap) {
    return vsnprintf(buffer, size, format, ap);
}
// Returns a negative value, not the needed length, when the text does not fit.
inline int FormatV(wchar_t* buffer, size_t size, const wchar_t* format, va_list ap) {
    return vswprintf(buffer, size, format, ap);
}

template <typename STRING>
void StringAppendVT(STRING* dst, const typename STRING::value_type* format, va_list ap) {
    typedef typename STRING::value_type CharT;
    ScopedClearErrno clear_errno;

    CharT stack_buffer[kStackBufferSize];
    va_list ap_copy;
    va_copy(ap_copy, ap);
    int result = FormatV(stack_buffer, kStackBufferSize, format, ap_copy);
    va_end(ap_copy);
    if (result >= 0 && static_cast<size_t>(result) < kStackBufferSize) {
        dst->append(stack_buffer, result);
        return;
    }

    size_t buffer_size = kStackBufferSize;
    while (true) {
        if (result < 0) {
            if (errno != 0 && errno != EOVERFLOW) {
                return;
            }
            buffer_size *= 2;
        } else {
            buffer_size = static_cast<size_t>(result) + 1;
        }
        if (buffer_size > kMaxBufferSize) {
            return;
        }
        std::vector<CharT> heap_buffer(buffer_size);
        va_copy(ap_copy, ap);
        result = FormatV(&heap_buffer[0], buffer_size, format, ap_copy);
        va_end(ap_copy);
        if (result >= 0 && static_cast<size_t>(result) < buffer_size) {
            dst->append(&heap_buffer[0], result);
            return;
        }
    }
}

}  // namespace

void StringAppendV(std::string* dst, const char* format, va_list ap) {
    StringAppendVT(dst, format, ap);
}

void StringAppendV(std::wstring* dst, const wchar_t* format, va_list ap) {
    StringAppendVT(dst, format, ap);
}

std::string StringPrintV(const char* format, va_list ap) {
    std::string result;
    StringAppendV(&result, format, ap);
    return result;
}

std::string StringPrintf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string result;
    StringAppendV(&result, format, ap);
    va_end(ap);
    return result;
}

std::wstring StringPrintf(const wchar_t* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::wstring result;
    StringAppendV(&result, format, ap);
    va_end(ap);
    return result;
}

const std::string& SStringPrintf(std::string* dst, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    dst->clear();
    StringAppendV(dst, format, ap);
    va_end(ap);
    return *dst;
}

const std::wstring& SStringPrintf(std::wstring* dst, const wchar_t* format, ...) {
    va_list ap;
    va_start(ap, format);
    dst->clear();
    StringAppendV(dst, format, ap);
    va_end(ap);
    return *dst;
}

void StringAppendF(std::string* dst, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    StringAppendV(dst, format, ap);
    va_end(ap);
}

void StringAppendF(std::wstring* dst, const wchar_t* format, ...) {
    va_list ap;
    va_start(ap, format);
    StringAppendV(dst, format, ap);
    va_end(ap);
}

int snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int result = vsnprintf(buffer, size, format, ap);
    va_end(ap);
    return result;
}

bool IsWprintfFormatPortable(const wchar_t* format) {
    for (const wchar_t* position = format; *position != L'\0'; ++position) {
        if (*position != L'%') {
            continue;
        }
        bool modifier_l = false;
        while (true) {
            ++position;
            if (*position == L'\0') {
                return true;
            }
            if (*position == L'l') {
                modifier_l = true;
            } else if ((*position == L's' || *position == L'c') && !modifier_l) {
                return false;
            } else if (wcschr(L"SCFDOU", *position) != nullptr) {
                return false;
            }
            if (wcschr(L"diouxXeEfgGaAcspn%", *position) != nullptr) {
                break;
            }
        }
    }
    return true;
}

}  // namespace base
