// base::IOBufAppender: fast appends of small pieces into a buffer of its own.
//
// Bytes are copied into a window of free block space obtained through a zero-copy output stream,
// so a run of tiny appends costs a memcpy each rather than a buffer operation each. Used by one
// thread at a time; its blocks come from that thread's block cache.

#pragma once

#include <stddef.h>

#include "base/iobuf.h"
#include "base/iobuf_zero_copy_stream.h"
#include "base/strings/string_piece.h"

namespace base {

class IOBufAppender {
public:
    IOBufAppender() : _data(nullptr), _data_end(nullptr), _zc_stream(&_buf) {}

    // 0, or -1 when no block can be had (bytes placed before stay).
    int append(const void* data, size_t n);
    int append(const base::StringPiece& text) { return append(text.data(), text.size()); }
    int push_back(char c) {
        if (_data == _data_end && add_block() != 0) {
            return -1;
        }
        *_data++ = c;
        return 0;
    }

    // The bytes appended so far (the unwritten window is given back first).
    IOBuf& buf() {
        shrink();
        return _buf;
    }
    // Gives the unwritten part of the window back to the buffer's block.
    void shrink();
    // Replaces target's contents with the bytes appended; the appender ends empty.
    void move_to(IOBuf& target);

private:
    // Takes the next window; -1 (window cleared) when none is available.
    int add_block();

    char* _data;
    char* _data_end;
    IOBuf _buf;
    IOBufAsZeroCopyOutputStream _zc_stream;
};

}  // namespace base
