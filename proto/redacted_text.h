// The one printer for product messages in log lines.
//
// Messages such as `ZobsConfig` and `UpdateNamespaceRequest` carry credentials. Every log line that
// shows a message uses this printer, never `ShortDebugString`, so that no secret reaches a log:
//
//   LOG(WARNING) << "namespace query failed, request: " << request;
//
// writes the request's redacted short text. The stream operator below is what makes that line
// compile; common/utils.h includes this header, so product code that logs messages finds it.

#pragma once

#include <ostream>
#include <string>

#include <google/protobuf/message.h>

namespace tovrafs {

// The short one-line text form of `message` (as ShortDebugString gives it: field names, enum
// values by name, unknown fields by number) in which the value of every non-empty string or bytes
// field named "access_key_secret" or "sts_token", in any message type and at any depth, reads
// "<redacted>". Thread-safe.
std::string redacted_short_text(const google::protobuf::Message& message);

}  // namespace tovrafs

namespace google {
namespace protobuf {

// Writes redacted_short_text(message). It lives in the namespace of the messages' base class so
// that argument-dependent lookup finds it for every message type, also after a value of another
// type in the same statement has turned a log stream into a plain std::ostream.
std::ostream& operator<<(std::ostream& os, const Message& message);

}  // namespace protobuf
}  // namespace google
