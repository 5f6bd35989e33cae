// Protobuf parsing and serialisation over IOBufs that report failures as a base::Status with code
// 22 (EINVAL) and the message's full type name. Reentrant.

#pragma once

#include <stddef.h>

#include <google/protobuf/message.h>

#include "base/iobuf.h"
#include "base/status.h"

namespace tovrafs {

// Parses all of buf into msg; false (and, when st is given, 22 "Fail to parse message=<type>") on
// failure, missing required fields included.
bool parse_message_from_iobuf(google::protobuf::Message* msg, const base::IOBuf& buf,
                              base::Status* st);
bool parse_message_from_array(google::protobuf::Message* msg, const char* data, size_t size,
                              base::Status* st);

// Appends msg to out. False, with 22 "Missing required fields in message=<type>: <fields>" for a
// message with unset required fields (nothing is appended) or 22 "Fail to serialize
// message=<type>".
bool serialize_message_to_iobuf(const google::protobuf::Message* msg, base::IOBuf* out,
                                base::Status* st);

}  // namespace tovrafs
