// The extensions that a message type's pool knows for it, in the order both converters walk them.

#pragma once

#include <vector>

#include <google/protobuf/descriptor.h>

namespace protobuf_json {

// Appends to *fields every extension of descriptor known to its descriptor pool, set or not:
// extension range by extension range in declaration order, ascending numbers within a range.
// Cost follows the number of known extensions, not the width of the ranges, so a type declaring
// "extensions 1000 to max" stays cheap.
void AppendKnownExtensions(const google::protobuf::Descriptor* descriptor,
                           std::vector<const google::protobuf::FieldDescriptor*>* fields);

}  // namespace protobuf_json
