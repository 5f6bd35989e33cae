// base::IOBufBytesIterator: walks the bytes of a buffer one at a time or in runs, for parsers and
// header decoders that must not care where one block ends and the next begins.
//
// The iterator reads the buffer without changing it; the buffer must outlive it and must not
// change while it is in use. One thread at a time.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/iobuf.h"

namespace base {

class IOBufBytesIterator {
public:
    explicit IOBufBytesIterator(const IOBuf& buf);
    IOBufBytesIterator(const IOBufBytesIterator& other) = default;
    // A copy that sees at most bytes_left of the bytes other has left.
    IOBufBytesIterator(const IOBufBytesIterator& other, size_t bytes_left);
    IOBufBytesIterator& operator=(const IOBufBytesIterator& other) = default;

    // The current byte; only while bytes_left() > 0.
    char operator*() const { return *_block_begin; }
    // Advances one byte; only while bytes_left() > 0.
    IOBufBytesIterator& operator++() {
        ++_block_begin;
        --_bytes_left;
        if (_block_begin == _block_end) {
            try_next_block();
        }
        return *this;
    }
    size_t bytes_left() const { return _bytes_left; }

    // Each advances by up to n bytes and returns how many it advanced.
    size_t forward(size_t n);
    size_t copy_and_forward(void* buf, size_t n);
    size_t copy_and_forward(std::string* s, size_t n);
    // Shares the bytes passed over with buf, one reference per block.
    size_t append_and_forward(IOBuf* buf, size_t n);
    // The rest of the current block, and advances past it; false when no bytes are left.
    bool forward_one_block(const void** data, size_t* size);

private:
    // Loads the next reference as the window unless no bytes are left.
    void try_next_block();

    const char* _block_begin;
    const char* _block_end;
    uint32_t _block_count;  // references loaded so far
    size_t _bytes_left;     // the current window included
    const IOBuf* _buf;
};

}  // namespace base
