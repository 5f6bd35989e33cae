// Body streams over memory: a request body held in the stream's own copy of the bytes, and a
// response body written into a caller's text.

#pragma once

#include <string>

#include "cppsdk/include/zcesdk/io/stream.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

class MemoryInputStream : public InputStream {
public:
    // Copies the size bytes at data.
    MemoryInputStream(const void* data, int64_t size);

    // Accepts 0 to the size and returns the position; -1 (and no move) outside.
    int64_t seek(int64_t position) override;
    int64_t tell() override { return _pos; }
    int64_t read(char* buffer, int64_t size) override;
    int64_t get_size() override { return _size; }
    // Reads up to size bytes and replaces *out with them.
    virtual int64_t read(int64_t size, std::string* out);

private:
    std::string _as_long_as_stream_lives;
    const char* _buffer;
    int64_t _size;
    int64_t _pos = 0;
};

// Writes into *target from position 0, overwriting inside the text and appending past its end.
// The text is never shortened by the stream itself; target must outlive the stream.
class StringOutputStream : public OutputStream {
public:
    explicit StringOutputStream(std::string* target) : _buffer(target) {}

    // -1 for a negative position; a position past the end extends the text with zero bytes.
    int64_t seek(int64_t position) override;
    int64_t tell() override { return _pos; }
    int64_t write(const char* data, int64_t size) override;
    // Reserves room for size more bytes; non-zero when that much memory cannot be had.
    int64_t reserve(int64_t size) override;
    virtual int64_t write(const std::string& data);

private:
    std::string* _buffer;
    int64_t _pos = 0;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
