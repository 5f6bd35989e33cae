#include "cppsdk/include/zcesdk/io/memory_stream.h"

#include <string.h>

#include <algorithm>
#include <new>
#include <stdexcept>

namespace zelno {
namespace zobs {
namespace cppsdk {

int64_t BufferInputStream::seek(int64_t position) {
    if (position < 0 || position > _size) {
        return -1;
    }
    _pos = position;
    return _pos;
}

int64_t BufferInputStream::read(char* buffer, int64_t size) {
    int64_t count = std::min(size, _size - _pos);
    if (count <= 0) {
        return 0;
    }
    memcpy(buffer, _buffer + _pos, static_cast<size_t>(count));
    _pos += count;
    return count;
}

int64_t BufferInputStream::read(int64_t size, std::string* out) {
    int64_t count = std::max<int64_t>(std::min(size, _size - _pos), 0);
    out->assign(_buffer + _pos, static_cast<size_t>(count));
    _pos += count;
    return count;
}

MemoryInputStream::MemoryInputStream(const void* data, int64_t size)
    : BufferInputStream(data, size),
      _as_long_as_stream_lives(static_cast<const char*>(data), static_cast<size_t>(size)) {
    set_buffer(_as_long_as_stream_lives.data());
}

int64_t StringOutputStream::seek(int64_t position) {
    if (position < 0) {
        return -1;
    }
    if (static_cast<size_t>(position) > _buffer->size()) {
        _buffer->resize(static_cast<size_t>(position), '\0');
    }
    _pos = position;
    return _pos;
}

int64_t StringOutputStream::write(const char* data, int64_t size) {
    if (size <= 0) {
        return 0;
    }
    size_t position = static_cast<size_t>(_pos);
    size_t count = static_cast<size_t>(size);
    if (position >= _buffer->size()) {
        _buffer->append(data, count);
    } else {
        size_t inside = std::min(count, _buffer->size() - position);
        _buffer->replace(position, inside, data, inside);
        _buffer->append(data + inside, count - inside);
    }
    _pos += size;
    return size;
}

int64_t StringOutputStream::write(const std::string& data) {
    return write(data.data(), static_cast<int64_t>(data.size()));
}

int64_t StringOutputStream::reserve(int64_t size) {
    // The size comes from the store's Content-Length: a value no memory can hold is refused
    // instead of ending the process.
    try {
        if (size < 0 || static_cast<uint64_t>(size) > _buffer->max_size() - _pos) {
            return -1;
        }
        _buffer->reserve(static_cast<size_t>(_pos + size));
    } catch (const std::bad_alloc&) {
        return -1;
    } catch (const std::length_error&) {
        return -1;
    }
    return 0;
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
