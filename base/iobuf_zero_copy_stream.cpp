#include "base/iobuf_zero_copy_stream.h"

#include <stdexcept>

#include "base/iobuf_block.h"
#include "base/logging.h"

namespace base {

bool IOBufAsZeroCopyInputStream::Next(const void** data, int* size) {
    const IOBuf::BlockRef* r = _buf->_pref_at(_ref_index);
    if (r == nullptr) {
        return false;
    }
    *data = r->block->data + r->offset + _add_offset;
    *size = static_cast<int>(r->length - _add_offset);
    _byte_count += *size;
    _add_offset = 0;
    ++_ref_index;
    return true;
}

void IOBufAsZeroCopyInputStream::BackUp(int count) {
    if (_ref_index <= 0) {
        LOG(FATAL) << "BackUp an empty ZeroCopyInputStream";
        return;
    }
    const IOBuf::BlockRef* r = _buf->_pref_at(--_ref_index);
    CHECK(_add_offset == 0 && r->length >= (uint32_t)count) << "BackUp() is not after a Next()";
    _add_offset = static_cast<int>(r->length - count);
    _byte_count -= count;
}

bool IOBufAsZeroCopyInputStream::Skip(int count) {
    const IOBuf::BlockRef* r = _buf->_pref_at(_ref_index);
    while (r != nullptr) {
        const int left = static_cast<int>(r->length - _add_offset);
        if (count < left) {
            _add_offset += count;
            _byte_count += count;
            return true;
        }
        count -= left;
        _add_offset = 0;
        _byte_count += left;
        r = _buf->_pref_at(++_ref_index);
    }
    return false;
}

IOBufAsZeroCopyOutputStream::IOBufAsZeroCopyOutputStream(IOBuf* buf)
    : _buf(buf), _block_size(0), _cur_block(nullptr), _byte_count(0) {}

IOBufAsZeroCopyOutputStream::IOBufAsZeroCopyOutputStream(IOBuf* buf, uint32_t block_size)
    : _buf(buf), _block_size(block_size), _cur_block(nullptr), _byte_count(0) {
    if (_block_size <= sizeof(IOBuf::Block)) {
        throw std::invalid_argument("block_size is too small");
    }
}

IOBufAsZeroCopyOutputStream::~IOBufAsZeroCopyOutputStream() { _release_block(); }

void IOBufAsZeroCopyOutputStream::_release_block() {
    if (_cur_block == nullptr) {
        return;
    }
    if (_block_size == 0) {
        iobuf::release_tls_block(_cur_block);
    } else {
        _cur_block->dec_ref();
    }
    _cur_block = nullptr;
}

bool IOBufAsZeroCopyOutputStream::Next(void** data, int* size) {
    if (_cur_block == nullptr || _cur_block->full()) {
        _release_block();
        _cur_block = _block_size == 0 ? iobuf::acquire_tls_block() : iobuf::create_block(_block_size);
        if (_cur_block == nullptr) {
            return false;
        }
    }
    const IOBuf::BlockRef r = {_cur_block->size, static_cast<uint32_t>(_cur_block->left_space()),
                               _cur_block};
    *data = _cur_block->data + r.offset;
    *size = static_cast<int>(r.length);
    _cur_block->size = _cur_block->cap;
    _buf->_push_back_ref(r);
    _byte_count += r.length;
    return true;
}

void IOBufAsZeroCopyOutputStream::BackUp(int count) {
    while (!_buf->empty()) {
        IOBuf::BlockRef& r = _buf->_back_ref();
        if (_cur_block != nullptr) {
            if (r.block != _cur_block) {
                LOG(FATAL) << "r.block=" << r.block << " does not match _cur_block=" << _cur_block;
                return;
            }
            if (r.offset + r.length != _cur_block->size) {
                LOG(FATAL) << "r.offset(" << r.offset << ") + r.length(" << r.length
                           << ") != _cur_block->size(" << _cur_block->size << ")";
                return;
            }
        } else {
            // The tail lies in a block handed out by an earlier Next().
            if (r.block->ref_count() == 1) {
                if (r.offset + r.length != r.block->size) {
                    LOG(FATAL) << "r.offset(" << r.offset << ") + r.length(" << r.length
                               << ") != r.block->size(" << r.block->size << ")";
                    return;
                }
            } else if (r.offset + r.length != r.block->size) {
                // Bytes behind r belong to someone else now: the block cannot take ours back.
                _byte_count -= _buf->pop_back(count);
                return;
            }
            _cur_block = r.block;
            _cur_block->inc_ref();
        }
        if (r.length > static_cast<uint32_t>(count)) {
            _buf->_shrink_back_ref(r, count);
            _cur_block->size -= count;
            _byte_count -= count;
            if (_block_size == 0) {
                // Lets the next small append of this thread use the space given back.
                iobuf::release_tls_block(_cur_block);
                _cur_block = nullptr;
            }
            return;
        }
        _cur_block->size -= r.length;
        _byte_count -= r.length;
        count -= static_cast<int>(r.length);
        _buf->_pop_back_ref();
        _release_block();
        if (count == 0) {
            return;
        }
    }
    if (count > 0) {
        LOG(FATAL) << "BackUp an empty IOBuf";
    }
}

}  // namespace base
