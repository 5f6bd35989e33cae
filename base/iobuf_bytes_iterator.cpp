#include "base/iobuf_bytes_iterator.h"

#include <string.h>

#include <algorithm>

#include "base/iobuf_block.h"

namespace base {

IOBufBytesIterator::IOBufBytesIterator(const IOBuf& buf)
    : _block_begin(nullptr), _block_end(nullptr), _block_count(0), _bytes_left(buf.length()),
      _buf(&buf) {
    try_next_block();
}

IOBufBytesIterator::IOBufBytesIterator(const IOBufBytesIterator& other, size_t bytes_left)
    : _block_begin(other._block_begin), _block_end(other._block_end),
      _block_count(other._block_count), _bytes_left(std::min(bytes_left, other._bytes_left)),
      _buf(other._buf) {
    if (static_cast<size_t>(_block_end - _block_begin) > _bytes_left) {
        _block_end = _block_begin + _bytes_left;
    }
}

void IOBufBytesIterator::try_next_block() {
    if (_bytes_left == 0) {
        return;
    }
    const IOBuf::BlockRef* r = _buf->_pref_at(_block_count);
    if (r == nullptr) {
        return;
    }
    ++_block_count;
    _block_begin = r->block->data + r->offset;
    _block_end = _block_begin + std::min<size_t>(r->length, _bytes_left);
}

size_t IOBufBytesIterator::forward(size_t n) {
    size_t done = 0;
    while (done < n && _bytes_left > 0) {
        const size_t nc = std::min<size_t>(n - done, _block_end - _block_begin);
        _block_begin += nc;
        _bytes_left -= nc;
        done += nc;
        if (_block_begin == _block_end) {
            try_next_block();
        }
    }
    return done;
}

size_t IOBufBytesIterator::copy_and_forward(void* buf, size_t n) {
    char* dest = static_cast<char*>(buf);
    size_t done = 0;
    while (done < n && _bytes_left > 0) {
        const size_t nc = std::min<size_t>(n - done, _block_end - _block_begin);
        memcpy(dest + done, _block_begin, nc);
        _block_begin += nc;
        _bytes_left -= nc;
        done += nc;
        if (_block_begin == _block_end) {
            try_next_block();
        }
    }
    return done;
}

size_t IOBufBytesIterator::copy_and_forward(std::string* s, size_t n) {
    const size_t count = std::min(n, _bytes_left);
    s->resize(count);
    return count == 0 ? 0 : copy_and_forward(&(*s)[0], count);
}

size_t IOBufBytesIterator::append_and_forward(IOBuf* buf, size_t n) {
    size_t done = 0;
    while (done < n && _bytes_left > 0) {
        const IOBuf::BlockRef& r = *_buf->_pref_at(_block_count - 1);
        const size_t nc = std::min<size_t>(n - done, _block_end - _block_begin);
        const IOBuf::BlockRef part = {
            static_cast<uint32_t>(_block_begin - r.block->data), static_cast<uint32_t>(nc), r.block};
        buf->_push_back_ref(part);
        _block_begin += nc;
        _bytes_left -= nc;
        done += nc;
        if (_block_begin == _block_end) {
            try_next_block();
        }
    }
    return done;
}

bool IOBufBytesIterator::forward_one_block(const void** data, size_t* size) {
    if (_bytes_left == 0) {
        return false;
    }
    const size_t n = static_cast<size_t>(_block_end - _block_begin);
    *data = _block_begin;
    *size = n;
    _block_begin = _block_end;
    _bytes_left -= n;
    try_next_block();
    return true;
}

}  // namespace base
