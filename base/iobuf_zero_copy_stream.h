// protobuf zero-copy streams over base::IOBuf: messages parse straight from a buffer's blocks and
// serialise straight into new blocks, without an intermediate copy.
//
// Each stream is used by one thread at a time, together with the buffer it wraps; the buffer must
// outlive the stream.

#pragma once

#include <stdint.h>

#include <google/protobuf/io/zero_copy_stream.h>

#include "base/iobuf.h"

namespace base {

// Hands out the buffer's references one by one; never modifies the buffer.
class IOBufAsZeroCopyInputStream : public google::protobuf::io::ZeroCopyInputStream {
public:
    explicit IOBufAsZeroCopyInputStream(const IOBuf& buf)
        : _ref_index(0), _add_offset(0), _byte_count(0), _buf(&buf) {}

    // The rest of the next reference; false when all were handed out.
    bool Next(const void** data, int* size) override;
    // Right after Next(): gives back the last count bytes of what it handed out. Misuse is logged
    // at FATAL severity.
    void BackUp(int count) override;
    // True when the skip ends inside the buffer; false when the bytes run out, including a skip
    // that ends exactly at the end (the stream is then at its end).
    bool Skip(int count) override;
    int64_t ByteCount() const override { return _byte_count; }

private:
    int _ref_index;     // next reference to hand out
    int _add_offset;    // bytes of that reference already consumed after a BackUp()
    int64_t _byte_count;
    const IOBuf* _buf;
};

// Appends blocks to the buffer and hands out their free space. With block size 0 the blocks come
// from (and partly used ones go back to) the calling thread's block cache; otherwise each block is
// allocated with block_size bytes in all.
class IOBufAsZeroCopyOutputStream : public google::protobuf::io::ZeroCopyOutputStream {
public:
    explicit IOBufAsZeroCopyOutputStream(IOBuf* buf);
    // Throws std::invalid_argument("block_size is too small") when block_size <= 32.
    IOBufAsZeroCopyOutputStream(IOBuf* buf, uint32_t block_size);
    ~IOBufAsZeroCopyOutputStream() override;

    // The whole free space of the current block, or of a new one; false when no block can be had.
    bool Next(void** data, int* size) override;
    // Gives back the unwritten tail of what Next() handed out, across several Next() calls if
    // needed. Misuse is logged at FATAL severity.
    void BackUp(int count) override;
    int64_t ByteCount() const override { return _byte_count; }

private:
    void _release_block();

    IOBuf* _buf;
    uint32_t _block_size;
    IOBuf::Block* _cur_block;  // owned count
    int64_t _byte_count;
};

}  // namespace base
