// Body streams: requests read their body from an InputStream, responses write theirs into an
// OutputStream. Positions are relative to the start of the stream's range. A stream is used by one
// transfer at a time and locks nothing; nothing here throws.
//
// The sender seeks a request's stream back to 0 before each repeat of the request, and a
// response's stream back to 0 before each repeat of its reply.

#pragma once

#include <stdint.h>

#include <string>

namespace zelno {
namespace zobs {
namespace cppsdk {

class Stream {
public:
    virtual ~Stream() {}
    // The errno of the stream's last failure, 0 when none or when the stream keeps none.
    virtual int last_error() const { return 0; }
    virtual std::string last_error_msg() const { return std::string(); }
    // The new position, or a negative value when the position is refused.
    virtual int64_t seek(int64_t position) = 0;
    virtual int64_t tell() = 0;
};

class InputStream : public Stream {
public:
    // Bytes read into buffer (at most size), 0 at the end, negative on failure.
    virtual int64_t read(char* buffer, int64_t size) = 0;
    // The number of bytes the stream delivers from position 0; negative when unknown.
    virtual int64_t get_size() = 0;
};

class OutputStream : public Stream {
public:
    // Bytes taken; fewer than size, or negative, on failure.
    virtual int64_t write(const char* data, int64_t size) = 0;
    // Announces that size more bytes will come: 0, or non-zero when the sink cannot take them.
    virtual int64_t reserve(int64_t size) = 0;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
