// The content types that carry protobuf messages over HTTP, and the 5-byte prefix in front of
// every gRPC message body. Pure functions; any thread.

#pragma once

#include "base/iobuf.h"
#include "base/strings/string_piece.h"

namespace zelno {
namespace rpc {
namespace policy {

enum HttpContentType {
    HTTP_CONTENT_OTHERS = 0,
    HTTP_CONTENT_JSON = 1,
    HTTP_CONTENT_PROTO = 2,
};

// Classifies a content type, exactly and case-sensitively, parameters after ';' ignored:
// application/json gives JSON; application/proto and application/x-protobuf give PROTO;
// application/grpc alone is a gRPC PROTO type, application/grpc+<subtype> a gRPC type of that
// subtype; everything else is OTHERS. *is_grpc_ct (when not null) is set to true for gRPC types
// and left untouched otherwise.
HttpContentType ParseContentType(base::StringPiece content_type, bool* is_grpc_ct);

// Puts the prefix (the compressed flag, then the body's length as big-endian 32 bits) in front
// of *body without copying the body's bytes.
void AddGrpcPrefix(base::IOBuf* body, bool compressed);

// Removes the prefix: true when it was well formed and its length is exactly what follows (one
// message per body), with *compressed set from its flag byte (any non-zero value). An empty body
// is a valid empty message, not compressed. A body of 1 to 4 bytes is refused untouched.
bool RemoveGrpcPrefix(base::IOBuf* body, bool* compressed);

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
