// The one way both converters add a text to an error string.

#pragma once

#include <string>

namespace protobuf_json {

// Nothing when error is null; otherwise ", " first when *error already holds text, then the
// formatted text. Earlier content is kept.
void AppendErrorText(std::string* error, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace protobuf_json
