#include "base/iobuf_appender.h"

#include <string.h>

namespace base {

int IOBufAppender::append(const void* data, size_t n) {
    const char* src = static_cast<const char*>(data);
    while (n > 0) {
        if (_data == _data_end && add_block() != 0) {
            return -1;
        }
        const size_t room = static_cast<size_t>(_data_end - _data);
        const size_t nc = n < room ? n : room;
        memcpy(_data, src, nc);
        _data += nc;
        src += nc;
        n -= nc;
    }
    return 0;
}

int IOBufAppender::add_block() {
    void* data = nullptr;
    int size = 0;
    if (!_zc_stream.Next(&data, &size)) {
        _data = nullptr;
        _data_end = nullptr;
        return -1;
    }
    _data = static_cast<char*>(data);
    _data_end = _data + size;
    return 0;
}

void IOBufAppender::shrink() {
    const size_t unused = static_cast<size_t>(_data_end - _data);
    if (unused > 0) {
        _zc_stream.BackUp(static_cast<int>(unused));
    }
    _data = nullptr;
    _data_end = nullptr;
}

void IOBufAppender::move_to(IOBuf& target) {
    shrink();
    target.clear();
    target.append(_buf.movable());
}

}  // namespace base
