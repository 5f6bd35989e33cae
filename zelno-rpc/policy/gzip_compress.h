// Gzip (RFC 1952) and zlib (RFC 1950) compression of messages and buffers, the handlers of
// compress types 2 and 3.
//
// Every function returns true on success, appends its output to `out` (never clearing it) and
// keeps no state: any number of threads may call them at once. A failing function may already have
// appended bytes. Decompression succeeds only on complete data: input that is cut short, corrupt,
// or followed by bytes that are not another complete gzip member fails.

#pragma once

#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/message.h>

#include "base/iobuf.h"

namespace zelno {
namespace rpc {
namespace policy {

// Message forms (the registered handlers).
bool GzipCompress(const google::protobuf::Message& message, base::IOBuf* out);
bool GzipDecompress(const base::IOBuf& in, google::protobuf::Message* message);
bool ZlibCompress(const google::protobuf::Message& message, base::IOBuf* out);
bool ZlibDecompress(const base::IOBuf& in, google::protobuf::Message* message);

// Buffer forms. `options` null means gzip format, 64 KiB stream buffer, zlib's default level and
// strategy; zlib data is made with options of format ZLIB.
bool GzipCompress(const base::IOBuf& in, base::IOBuf* out,
                  const google::protobuf::io::GzipOutputStream::Options* options);
bool GzipDecompress(const base::IOBuf& in, base::IOBuf* out);
bool ZlibDecompress(const base::IOBuf& in, base::IOBuf* out);
bool GzipDecompressBase(const base::IOBuf& in, base::IOBuf* out,
                        google::protobuf::io::GzipOutputStream::Format format);

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
