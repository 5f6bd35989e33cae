#include "common/objectstore/iobuf_streams.h"

#include "base/logging.h"

namespace tovrafs {

IOBufInputStream::IOBufInputStream(const base::IOBuf* data)
    : _data(data), _cut_data(*data), _size(static_cast<int64_t>(data->length())) {}

IOBufInputStream::~IOBufInputStream() { _cut_data.clear(); }

int64_t IOBufInputStream::read(char* buffer, int64_t size) {
    if (size <= 0) {
        return 0;
    }
    const size_t cut = _cut_data.cutn(buffer, static_cast<size_t>(size));
    _pos += static_cast<int64_t>(cut);
    return static_cast<int64_t>(cut);
}

int64_t IOBufInputStream::seek(int64_t pos) {
    if (pos < 0 || pos > _size) {
        return -1;
    }
    _cut_data = *_data;
    const size_t dropped = _cut_data.pop_front(static_cast<size_t>(pos));
    CHECK_EQ(static_cast<size_t>(pos), dropped) << "the body changed under its stream";
    _pos = pos;
    return pos;
}

int64_t IOBufOutputStream::write(const char* buffer, int64_t size) {
    if (size <= 0) {
        return 0;
    }
    if (_data->append(buffer, static_cast<size_t>(size)) != 0) {
        LOG(ERROR) << "Fail to append " << size << " bytes of a response body";
        return -1;
    }
    _pos += size;
    return size;
}

int64_t IOBufOutputStream::seek(int64_t pos) {
    if (pos < 0) {
        return -1;
    }
    const size_t length = _data->length();
    if (static_cast<size_t>(pos) > length) {
        _data->resize(static_cast<size_t>(pos), '\0');
    } else {
        _data->pop_back(length - static_cast<size_t>(pos));
    }
    _pos = pos;
    return pos;
}

}  // namespace tovrafs
