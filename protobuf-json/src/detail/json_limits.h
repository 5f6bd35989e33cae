// Bounds that both directions of the protobuf-JSON conversion enforce, so that hostile or broken
// input cannot exhaust the stack or make a length wrap around.

#pragma once

#include <stddef.h>

namespace protobuf_json {

// Deepest nesting of JSON objects and arrays that is read or written (the root object is level
// 1). Parsing and writing recurse once per level, so this bounds their stack use.
constexpr int kMaxJsonDepth = 100;

// The text of every refusal of a deeper nesting.
constexpr const char kJsonTooDeepText[] = "json too deep";

// Longest JSON string (a value or a member name) that is read or written: RapidJSON counts
// string lengths in 32 bits, and a longer string would be cut without notice.
constexpr size_t kMaxJsonStringBytes = size_t(1) << 30;

// Largest std::string that the string forms of ProtoMessageToJson grow, what it held before the
// call included; a longer text fails the call.
constexpr size_t kMaxJsonOutputStringBytes = size_t(1) << 30;

}  // namespace protobuf_json
