#include "raft/buffered_file_adaptor.h"

#include <errno.h>

#include <algorithm>
#include <limits>

#include "base/logging.h"

namespace raft {

ssize_t BufferedSequentialReadFileAdaptor::write(const base::IOBuf& data, off_t offset) {
    CHECK(false);
    return -1;
}

ssize_t BufferedSequentialReadFileAdaptor::read(base::IOPortal* portal, off_t offset,
                                                size_t size) {
    if (_error != 0) {
        errno = _error;
        return -1;
    }
    VLOG(89) << "begin read offset " << offset << " count " << size << ", buffer_offset "
             << _buffer_offset << " buffer_size " << _buffer_size;
    if (offset < _buffer_offset || offset > static_cast<off_t>(_buffer_offset + _buffer_size)) {
        LOG(WARNING) << "Fail to read from buffered file adaptor with invalid range"
                     << ", buffer_offset: " << _buffer_offset << ", buffer_size: " << _buffer_size
                     << ", read offset: " << offset << ", read size: " << size;
        errno = EINVAL;
        return -1;
    }
    if (offset > _buffer_offset) {
        const size_t skipped = offset - _buffer_offset;
        _buffer.pop_front(std::min(skipped, _buffer.size()));
        _buffer_size -= skipped;
        _buffer_offset = offset;
    }
    if (!_reach_file_eof && static_cast<off_t>(_buffer_offset + _buffer_size) <
                                static_cast<off_t>(offset + size)) {
        const size_t need = offset + size - _buffer_offset - _buffer_size;
        base::IOPortal fetched;
        size_t nread = 0;
        if (do_read(&fetched, need, &nread) != 0) {
            _error = (errno != 0) ? errno : EIO;
            errno = _error;
            return -1;
        }
        _reach_file_eof = nread < need;
        if (!fetched.empty()) {
            // Bytes the source counted without delivering read as zeros.
            _buffer.resize(_buffer_size);
            _buffer.append(fetched);
        }
        _buffer_size += nread;
    }
    const size_t n = std::min(size, _buffer_size);
    if (!_buffer.empty()) {
        _buffer.append_to(portal, std::min(n, _buffer.size()));
    }
    return n;
}

ssize_t BufferedSequentialReadFileAdaptor::size() {
    if (_reach_file_eof) {
        return _buffer_offset + _buffer_size;
    }
    return std::numeric_limits<int64_t>::max();
}

bool BufferedSequentialReadFileAdaptor::sync() {
    CHECK(false);
    return false;
}

ssize_t BufferedSequentialWriteFileAdaptor::write(const base::IOBuf& data, off_t offset) {
    if (_error != 0) {
        errno = _error;
        return -1;
    }
    VLOG(89) << "begin write offset " << offset << ", data_size " << data.size()
             << ", buffer_offset " << _buffer_offset << ", buffer_size " << _buffer_size;
    const uint64_t end = static_cast<uint64_t>(_buffer_offset) + _buffer_size;
    if (static_cast<uint64_t>(offset) < end) {
        LOG(WARNING) << "Fail to write into buffered file adaptor with invalid range"
                     << ", offset: " << offset << ", data_size: " << data.size()
                     << ", buffer_offset: " << _buffer_offset << ", buffer_size: " << _buffer_size;
        errno = EINVAL;
        return -1;
    }
    if (static_cast<uint64_t>(offset) > end) {
        // Bytes still held back belong before the hole; writing them at the new offset would
        // put them in the wrong place.
        if (_buffer_size != 0) {
            CHECK(_buffer_size == 0);
            errno = EINVAL;
            return -1;
        }
        VLOG(89) << "seek to new offset " << offset << " as there is hole";
        seek(offset);
    }
    _buffer.append(data);
    _buffer_size = _buffer.size();
    if (_buffer_size == 0) {
        return data.size();
    }
    size_t nwrite = 0;
    if (do_write(_buffer, &nwrite) < 0) {
        _error = (errno != 0) ? errno : EIO;
        errno = _error;
        return -1;
    }
    _buffer_offset += nwrite;
    _buffer_size -= nwrite;
    _buffer.pop_front(nwrite);
    CHECK_EQ(_buffer_size, _buffer.size());
    return data.size();
}

ssize_t BufferedSequentialWriteFileAdaptor::read(base::IOPortal* portal, off_t offset,
                                                 size_t size) {
    CHECK(false);
    return -1;
}

ssize_t BufferedSequentialWriteFileAdaptor::size() {
    CHECK(false);
    return -1;
}

bool BufferedSequentialWriteFileAdaptor::sync() {
    CHECK(false);
    return false;
}

}  // namespace raft
