#include "base/iobuf_snappy.h"

#include <limits.h>

#include "base/logging.h"

namespace base {

namespace {
// Longer requests are served from the caller's scratch: a block's free space is rarely that big.
const size_t kMaxWindowRequest = 8000;
}  // namespace

IOBufAsSnappySink::IOBufAsSnappySink(IOBuf& buf)
    : _cur_buf(nullptr), _cur_len(0), _buf(&buf), _buf_stream(&buf) {}

IOBufAsSnappySink::~IOBufAsSnappySink() { _give_back_window(); }

void IOBufAsSnappySink::_give_back_window() {
    if (_cur_buf != nullptr) {
        _buf_stream.BackUp(_cur_len);
        _cur_buf = nullptr;
        _cur_len = 0;
    }
}

char* IOBufAsSnappySink::GetAppendBuffer(size_t length, char* scratch) {
    _give_back_window();
    if (length > kMaxWindowRequest) {
        return scratch;
    }
    void* data = nullptr;
    int size = 0;
    if (!_buf_stream.Next(&data, &size)) {
        LOG(FATAL) << "Fail to alloc buffer";
        return scratch;
    }
    if (static_cast<size_t>(size) < length) {
        _buf_stream.BackUp(size);
        return scratch;
    }
    _cur_buf = static_cast<char*>(data);
    _cur_len = size;
    return _cur_buf;
}

void IOBufAsSnappySink::Append(const char* bytes, size_t n) {
    if (_cur_buf != nullptr && bytes == _cur_buf && n <= static_cast<size_t>(_cur_len)) {
        // The bytes are already in place: keep them, give back the rest of the window.
        const int unused = _cur_len - static_cast<int>(n);
        _cur_buf = nullptr;
        _cur_len = 0;
        if (unused > 0) {
            _buf_stream.BackUp(unused);
        }
        return;
    }
    // snappy may append memory of its own while a window is out (its default
    // GetAppendBufferVariable asks for a 1-byte window, then appends whole fragments): the
    // window goes back untouched and the bytes are copied.
    _give_back_window();
    _buf->append(bytes, n);
}

size_t IOBufAsSnappySource::Available() const {
    return _buf->length() - static_cast<size_t>(_stream.ByteCount());
}

const char* IOBufAsSnappySource::Peek(size_t* len) {
    const void* data = nullptr;
    int size = 0;
    if (_stream.Next(&data, &size)) {
        _stream.BackUp(size);
        *len = static_cast<size_t>(size);
        return static_cast<const char*>(data);
    }
    *len = 0;
    return nullptr;
}

void IOBufAsSnappySource::Skip(size_t n) {
    while (n > 0) {
        const int step = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
        if (!_stream.Skip(step)) {
            return;
        }
        n -= static_cast<size_t>(step);
    }
}

}  // namespace base
