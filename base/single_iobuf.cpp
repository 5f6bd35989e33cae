#include "base/single_iobuf.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include "base/iobuf_block.h"
#include "base/logging.h"

namespace base {

namespace {
const size_t kMaxUserDataSize = 0xFFFFFFFFULL - 100;
}  // namespace

SingleIOBuf::SingleIOBuf() : _cur_block(nullptr), _block_size(0), _cur_ref{0, 0, nullptr} {}

SingleIOBuf::SingleIOBuf(const SingleIOBuf& other)
    : _cur_block(nullptr), _block_size(0), _cur_ref(other._cur_ref) {
    if (_cur_ref.block != nullptr) {
        _cur_ref.block->inc_ref();
    }
}

SingleIOBuf& SingleIOBuf::operator=(const SingleIOBuf& other) {
    if (this != &other) {
        if (other._cur_ref.block != nullptr) {
            other._cur_ref.block->inc_ref();
        }
        if (_cur_ref.block != nullptr) {
            _cur_ref.block->dec_ref();
        }
        _cur_ref = other._cur_ref;
    }
    return *this;
}

void SingleIOBuf::_release_cur_block() {
    if (_cur_block == nullptr) {
        return;
    }
    if (_block_size != 0) {
        _cur_block->dec_ref();
    } else {
        iobuf::release_tls_block(_cur_block);
    }
    _cur_block = nullptr;
    _block_size = 0;
}

IOBuf::Block* SingleIOBuf::_alloc_block(uint32_t size) {
    if (_cur_block != nullptr && _cur_block->left_space() >= size) {
        return _cur_block;
    }
    _release_cur_block();
    const uint64_t total = static_cast<uint64_t>(size) + sizeof(IOBuf::Block);
    IOBuf::Block* b = nullptr;
    if (total > IOBuf::DEFAULT_BLOCK_SIZE) {
        b = iobuf::create_block(total);
        if (b != nullptr) {
            _block_size = static_cast<uint32_t>(total);
        }
    } else {
        b = iobuf::acquire_tls_block();
        if (b != nullptr && b->left_space() < size) {
            iobuf::release_tls_block(b);
            b = iobuf::create_block();
        }
    }
    if (b == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    _cur_block = b;
    return b;
}

void* SingleIOBuf::_take_region(uint32_t size) {
    IOBuf::Block* b = _cur_block;
    _cur_ref = IOBuf::BlockRef{b->size, size, b};
    b->size += size;
    b->inc_ref();
    return b->data + _cur_ref.offset;
}

void* SingleIOBuf::alloc(uint32_t size) {
    if (_alloc_block(size) == nullptr) {
        return nullptr;
    }
    if (_cur_ref.block != nullptr) {
        _cur_ref.block->dec_ref();
    }
    return _take_region(size);
}

void* SingleIOBuf::reallocate_downward(uint32_t new_size, uint32_t in_use_back,
                                       uint32_t in_use_front) {
    if (new_size <= _cur_ref.length) {
        LOG(ERROR) << "invaild new size:" << new_size;
        errno = EINVAL;
        return nullptr;
    }
    if (_cur_ref.block == nullptr) {
        LOG(ERROR) << "SingleIOBuf reallocate_downward failed. Block cannot be null!";
        errno = EINVAL;
        return nullptr;
    }
    if (in_use_back > _cur_ref.length || in_use_front > _cur_ref.length) {
        LOG(ERROR) << "SingleIOBuf reallocate_downward failed. in_use_back=" << in_use_back
                   << " in_use_front=" << in_use_front << " exceed the region of "
                   << _cur_ref.length << " bytes";
        errno = EINVAL;
        return nullptr;
    }
    // The old region keeps its own count, so its bytes stay valid while the block changes.
    const IOBuf::BlockRef old = _cur_ref;
    if (_alloc_block(new_size) == nullptr) {
        return nullptr;
    }
    char* dest = static_cast<char*>(_take_region(new_size));
    const char* src = old.block->data + old.offset;
    memcpy(dest + new_size - in_use_back, src + old.length - in_use_back, in_use_back);
    memcpy(dest, src, in_use_front);
    old.block->dec_ref();
    return dest;
}

bool SingleIOBuf::assign(const IOBuf& buf, uint32_t msg_size) {
    if (buf.length() < msg_size) {
        LOG(ERROR) << "Fail to dump_mult_iobuf msg_size:" << msg_size
                   << " from source iobuf of size:" << buf.length();
        return false;
    }
    reset();
    if (msg_size == 0) {
        return true;
    }
    const IOBuf::BlockRef& first = buf._front_ref();
    if (first.length >= msg_size) {
        _cur_ref = IOBuf::BlockRef{first.offset, msg_size, first.block};
        first.block->inc_ref();
        return true;
    }
    void* p = alloc(msg_size);
    if (p == nullptr) {
        return false;
    }
    buf.copy_to(p, msg_size);
    return true;
}

int SingleIOBuf::assign_user_data(void* data, size_t size, void (*deleter)(void*)) {
    if (size > kMaxUserDataSize) {
        LOG(FATAL) << "data_size=" << size << " is too large";
        return -1;
    }
    reset();
    IOBuf::Block* b = iobuf::create_user_data_block(data, static_cast<uint32_t>(size), deleter);
    if (b == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    _cur_ref = IOBuf::BlockRef{0, static_cast<uint32_t>(size), b};
    return 0;
}

void SingleIOBuf::append_to(IOBuf* buf) const {
    if (_cur_ref.block != nullptr && _cur_ref.length > 0) {
        buf->_push_back_ref(_cur_ref);
    }
}

const void* SingleIOBuf::get_begin() const {
    return _cur_ref.block != nullptr ? _cur_ref.block->data + _cur_ref.offset : nullptr;
}

void SingleIOBuf::deallocate(void* p) {
    if (p != nullptr && p == get_begin()) {
        reset();
    }
}

void SingleIOBuf::reset() {
    _release_cur_block();
    if (_cur_ref.block != nullptr) {
        _cur_ref.block->dec_ref();
        _cur_ref = IOBuf::BlockRef{0, 0, nullptr};
    }
}

void SingleIOBuf::swap(SingleIOBuf& other) {
    std::swap(_cur_block, other._cur_block);
    std::swap(_block_size, other._block_size);
    std::swap(_cur_ref, other._cur_ref);
}

void SingleIOBuf::target_block_inc_ref(void* b) { static_cast<IOBuf::Block*>(b)->inc_ref(); }
void SingleIOBuf::target_block_dec_ref(void* b) { static_cast<IOBuf::Block*>(b)->dec_ref(); }

}  // namespace base
