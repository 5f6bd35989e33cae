// Helpers of the velpack tests: documents written through a Serializer into bytes, bytes shown
// and given as hexadecimal, and readers over inputs cut into small chunks.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "base/iobuf.h"
#include "base/iobuf_zero_copy_stream.h"
#include "velpack2pb/velpack/parser.h"
#include "velpack2pb/velpack/serializer.h"

namespace velpack {
namespace testing {

// "10 00 16" -> the three bytes; spaces are ignored.
inline std::string Bytes(const std::string& hex) {
    std::string out;
    int high = -1;
    for (char c : hex) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            continue;
        }
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<char>(high * 16 + digit));
            high = -1;
        }
    }
    return out;
}

// The bytes as upper-case hexadecimal pairs separated by spaces.
inline std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) {
            out.push_back(' ');
        }
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

struct Written {
    std::string bytes;
    bool good;
    size_t pushed_bytes;
};

// Runs body on a serializer over an IOBuf whose blocks hold chunk_size bytes each (0: the
// ordinary blocks), then finishes the stream as a document's writer does.
inline Written Write(const std::function<void(Serializer&)>& body, uint32_t chunk_size = 0) {
    base::IOBuf buf;
    Written written;
    {
        std::unique_ptr<base::IOBufAsZeroCopyOutputStream> destination(
            chunk_size == 0 ? new base::IOBufAsZeroCopyOutputStream(&buf)
                            : new base::IOBufAsZeroCopyOutputStream(&buf, chunk_size + 32));
        OutputStream stream(destination.get());
        {
            Serializer serializer(&stream);
            body(serializer);
        }
        if (stream.good()) {
            stream.done();
        }
        written.good = stream.good();
        written.pushed_bytes = stream.pushed_bytes();
    }
    written.bytes = buf.to_string();
    return written;
}

// An input handing out the bytes in chunks of chunk_size (0: all at once).
class ChunkedInput {
public:
    explicit ChunkedInput(const std::string& bytes, int chunk_size = 0)
        : _bytes(bytes),
          _source(_bytes.data(), static_cast<int>(_bytes.size()),
                  chunk_size == 0 ? -1 : chunk_size),
          _stream(&_source) {}
    InputStream* stream() { return &_stream; }
    google::protobuf::io::ZeroCopyInputStream* source() { return &_source; }

private:
    std::string _bytes;
    google::protobuf::io::ArrayInputStream _source;
    InputStream _stream;
};

}  // namespace testing
}  // namespace velpack
