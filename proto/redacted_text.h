// The one printer for product messages in log lines.
//
// Messages such as `ZobsConfig` and `UpdateNamespaceRequest` carry credentials. Every log line that
// shows a message uses this printer, never `ShortDebugString`, so that no secret reaches a log.

#pragma once

#include <string>

#include <google/protobuf/message.h>

namespace tovrafs {

// The short one-line text form of `message` (as ShortDebugString gives it: field names, enum
// values by name, unknown fields by number) in which the value of every non-empty string or bytes
// field named "access_key_secret" or "sts_token", in any message type and at any depth, reads
// "<redacted>". Thread-safe.
std::string redacted_short_text(const google::protobuf::Message& message);

}  // namespace tovrafs
