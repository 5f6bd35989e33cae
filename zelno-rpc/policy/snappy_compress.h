// Snappy compression (the library's raw format: the length as a varint, then the elements) of
// messages and buffers, the handler of compress type 1. Same contract as gzip_compress.h:
// true on success, output appended, no state, complete input only.

#pragma once

#include <google/protobuf/message.h>

#include "base/iobuf.h"

namespace zelno {
namespace rpc {
namespace policy {

bool SnappyCompress(const google::protobuf::Message& message, base::IOBuf* out);
bool SnappyDecompress(const base::IOBuf& in, google::protobuf::Message* message);
bool SnappyCompress(const base::IOBuf& in, base::IOBuf* out);
bool SnappyDecompress(const base::IOBuf& in, base::IOBuf* out);

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
