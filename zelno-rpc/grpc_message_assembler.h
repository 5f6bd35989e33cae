// GrpcMessageAssembler: cuts the length-prefixed messages of a gRPC stream (a 1-byte compressed
// flag and a 4-byte big-endian length, then the message) out of the payloads of DATA frames, which
// may end anywhere: inside the prefix, inside a message, or after several messages.
//
// One per stream, owned by whoever reads the stream; not thread-safe.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "base/iobuf.h"

namespace zelno {
namespace rpc {

// Bytes of the prefix in front of every gRPC message.
const size_t GRPC_MESSAGE_PREFIX_SIZE = 5;

class GrpcMessageAssembler {
public:
    // Messages longer than `max_message_size` bytes are refused (see Append), so that a peer
    // cannot make this side buffer without bound.
    explicit GrpcMessageAssembler(uint32_t max_message_size)
        : _max_message_size(max_message_size), _message_size(0), _has_prefix(false),
          _is_failed(false) {}

    // Takes all of *data (left empty) and appends every message it completes to *messages, in
    // order, without its prefix. 0, or -1 when a prefix announces a message longer than the
    // limit (logged at ERROR); every later call gives -1 too.
    int Append(base::IOBuf* data, std::vector<base::IOBuf>* messages);

    // Whether bytes of an unfinished message (or prefix) are held: a stream that ends now ends
    // inside a message.
    bool has_partial_message() const { return !_pending.empty() || _has_prefix; }

private:
    const uint32_t _max_message_size;
    // Bytes received and not yet cut into a message: a partial prefix or, once _has_prefix, a
    // partial message.
    base::IOBuf _pending;
    uint32_t _message_size;  // valid when _has_prefix
    bool _has_prefix;
    bool _is_failed;
};

}  // namespace rpc
}  // namespace zelno
