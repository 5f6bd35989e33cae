// Body streams over memory: a request body in the caller's bytes or in the stream's own copy,
// and a response body written into a caller's text.

#pragma once

#include <string>

#include "cppsdk/include/zcesdk/io/stream.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

// Reads bytes the caller keeps alive for the stream's life, without copying them.
class BufferInputStream : public InputStream {
public:
    BufferInputStream(const void* data, int64_t size)
        : _buffer(static_cast<const char*>(data)), _size(size) {}

    // Accepts 0 to the size and returns the position; -1 (and no move) outside.
    int64_t seek(int64_t position) override;
    int64_t tell() override { return _pos; }
    int64_t read(char* buffer, int64_t size) override;
    int64_t get_size() override { return _size; }
    // Reads up to size bytes and replaces *out with them.
    virtual int64_t read(int64_t size, std::string* out);

protected:
    // Points the stream at other bytes (of the same size) before any read.
    void set_buffer(const char* buffer) { _buffer = buffer; }

private:
    const char* _buffer;
    int64_t _size;
    int64_t _pos = 0;
};

// Reads its own copy of the bytes given at construction.
class MemoryInputStream : public BufferInputStream {
public:
    MemoryInputStream(const void* data, int64_t size);

private:
    std::string _as_long_as_stream_lives;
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
