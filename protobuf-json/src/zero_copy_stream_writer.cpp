#include "protobuf-json/src/zero_copy_stream_writer.h"

namespace protobuf_json {

ZeroCopyStreamWriter::~ZeroCopyStreamWriter() {
    if (_stream != nullptr && _data != nullptr) {
        _stream->BackUp(_data_size - static_cast<int>(_cursor - _data));
    }
}

void ZeroCopyStreamWriter::PutInNextBuffer(char c) {
    if (_stream == nullptr || _has_failed) {
        return;
    }
    // A stream may hand out empty buffers as long as a non-empty one follows.
    void* data = nullptr;
    int size = 0;
    do {
        if (!_stream->Next(&data, &size)) {
            // The full buffer before needs no BackUp, and none may follow a failed Next.
            _has_failed = true;
            _data = nullptr;
            _cursor = nullptr;
            _data_size = 0;
            return;
        }
    } while (size <= 0);
    _data = static_cast<char*>(data);
    _data_size = size;
    _cursor = _data;
    *_cursor++ = c;
}

}  // namespace protobuf_json
