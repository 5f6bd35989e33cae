#include "protobuf-json/src/detail/error_text.h"

#include <stdarg.h>

#include "base/strings/string_appendf.h"

namespace protobuf_json {

void AppendErrorText(std::string* error, const char* format, ...) {
    if (error == nullptr) {
        return;
    }
    if (!error->empty()) {
        error->append(", ");
    }
    va_list args;
    va_start(args, format);
    base::string_vappendf(error, format, args);
    va_end(args);
}

}  // namespace protobuf_json
