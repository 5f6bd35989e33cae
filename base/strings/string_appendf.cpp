#include "base/strings/string_appendf.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace base {
namespace {

// Appends the text behind the old contents, using the spare capacity as room first.
int string_appendf_impl(std::string* output, const char* format, va_list args) {
    const size_t old_size = output->size();
    output->resize(output->capacity());
    const size_t room = output->size() - old_size;

    va_list copied;
    va_copy(copied, args);
    const int length = vsnprintf(&(*output)[0] + old_size, room, format, copied);
    va_end(copied);
    if (length < 0) {
        output->resize(old_size);
        return -1;
    }
    // vsnprintf needs room for its terminating zero as well.
    if (static_cast<size_t>(length) >= room) {
        output->resize(old_size + length + 1);
        va_copy(copied, args);
        const int again = vsnprintf(&(*output)[0] + old_size, length + 1, format, copied);
        va_end(copied);
        if (again != length) {
            output->resize(old_size);
            return -1;
        }
    }
    output->resize(old_size + length);
    return 0;
}

}  // namespace

std::string string_printf(const char* format, ...) {
    std::string text;
    text.reserve(std::max<size_t>(32, strlen(format) * 2));
    va_list args;
    va_start(args, format);
    const int rc = string_appendf_impl(&text, format, args);
    va_end(args);
    if (rc != 0) {
        text.clear();
    }
    return text;
}

int string_vprintf(std::string* output, const char* format, va_list args) {
    output->clear();
    const int rc = string_appendf_impl(output, format, args);
    if (rc != 0) {
        output->clear();
    }
    return rc;
}

int string_printf(std::string* output, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int rc = string_vprintf(output, format, args);
    va_end(args);
    return rc;
}

int string_vappendf(std::string* output, const char* format, va_list args) {
    return string_appendf_impl(output, format, args);
}

int string_appendf(std::string* output, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int rc = string_appendf_impl(output, format, args);
    va_end(args);
    return rc;
}

}  // namespace base
