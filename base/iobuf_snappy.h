// snappy Sink and Source over base::IOBuf: compression and decompression read from a buffer's
// blocks and write into new blocks without an intermediate flat copy.
//
//   base::IOBufAsSnappySource source(compressed);
//   base::IOBufAsSnappySink sink(plain);
//   snappy::Uncompress(&source, &sink);
//
// The buffer must outlive the adapter; one thread at a time.

#pragma once

#include <stddef.h>

#include <snappy-sinksource.h>

#include "base/iobuf.h"
#include "base/iobuf_zero_copy_stream.h"

namespace base {

class IOBufAsSnappySink : public snappy::Sink {
public:
    explicit IOBufAsSnappySink(IOBuf& buf);
    // Gives back a window that was never appended.
    ~IOBufAsSnappySink() override;

    // Keeps n bytes of the window last returned when bytes is that window, else copies the bytes.
    void Append(const char* bytes, size_t n) override;
    // A window of free block space of at least length bytes when the buffer's next block offers
    // one (length up to 8000), else scratch.
    char* GetAppendBuffer(size_t length, char* scratch) override;

private:
    // Gives the remembered window back to the buffer and forgets it.
    void _give_back_window();

    char* _cur_buf;  // window last returned by GetAppendBuffer(), null when none
    int _cur_len;
    IOBuf* _buf;
    IOBufAsZeroCopyOutputStream _buf_stream;
};

class IOBufAsSnappySource : public snappy::Source {
public:
    explicit IOBufAsSnappySource(const IOBuf& buf) : _buf(&buf), _stream(buf) {}

    size_t Available() const override;
    // The next contiguous piece without consuming it; null with length 0 at the end.
    const char* Peek(size_t* len) override;
    void Skip(size_t n) override;

private:
    const IOBuf* _buf;
    IOBufAsZeroCopyInputStream _stream;
};

}  // namespace base
