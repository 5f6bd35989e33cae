// The SDK's body streams over a base::IOBuf: a request body read from the caller's buffer and a
// response body appended to the caller's buffer. Both borrow the buffer; bytes are copied only
// when the transport reads or writes them. A stream belongs to one call at a time.

#pragma once

#include <stdint.h>

#include "base/iobuf.h"
#include "cppsdk/include/zcesdk/io/stream.h"

namespace tovrafs {

// Reads the caller's buffer from its start. The buffer must outlive the stream and must not
// change while the stream lives; the stream reads a copy that shares its blocks.
class IOBufInputStream : public zelno::zobs::cppsdk::InputStream {
public:
    explicit IOBufInputStream(const base::IOBuf* data);
    ~IOBufInputStream() override;

    // Bytes copied into buffer (at most size), 0 at the end.
    int64_t read(char* buffer, int64_t size) override;
    // pos in 0 to the size: the next read starts there and pos is returned; else -1, no move.
    int64_t seek(int64_t pos) override;
    int64_t tell() override { return _pos; }
    int64_t get_size() override { return _size; }

private:
    const base::IOBuf* _data;
    base::IOBuf _cut_data;  // what is left to read
    int64_t _size;
    int64_t _pos = 0;
};

// Appends to the caller's buffer, which must outlive the stream.
class IOBufOutputStream : public zelno::zobs::cppsdk::OutputStream {
public:
    explicit IOBufOutputStream(base::IOBuf* data) : _data(data) {}
    ~IOBufOutputStream() override {}

    // Appends size bytes and returns size; a failed append returns -1.
    int64_t write(const char* buffer, int64_t size) override;
    int64_t reserve(int64_t size) override { return 0; }
    // Makes the buffer pos bytes long (cutting its end, or padding it with zero bytes) and
    // returns pos; -1 for a negative pos. The transport seeks to 0 before it repeats a request,
    // which drops what an earlier attempt wrote.
    int64_t seek(int64_t pos) override;
    int64_t tell() override { return _pos; }

private:
    base::IOBuf* _data;
    int64_t _pos = 0;
};

}  // namespace tovrafs
