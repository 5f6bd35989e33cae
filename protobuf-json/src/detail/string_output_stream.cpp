#include "protobuf-json/src/detail/string_output_stream.h"

#include <algorithm>
#include <limits>

namespace protobuf_json {

namespace {

constexpr size_t kMinimumBufferBytes = 256;

}  // namespace

CappedStringOutputStream::CappedStringOutputStream(std::string* target, size_t max_size_bytes)
    : _target(target), _max_size_bytes(max_size_bytes), _initial_size(target->size()) {}

bool CappedStringOutputStream::Next(void** data, int* size) {
    const size_t old_size = _target->size();
    if (old_size >= _max_size_bytes) {
        return false;
    }
    size_t new_size = std::max(_target->capacity(), old_size * 2);
    new_size = std::max(new_size, old_size + kMinimumBufferBytes);
    new_size = std::min(new_size, _max_size_bytes);
    new_size = std::min(new_size, old_size + static_cast<size_t>(std::numeric_limits<int>::max()));
    _target->resize(new_size);
    *data = &(*_target)[old_size];
    *size = static_cast<int>(new_size - old_size);
    return true;
}

void CappedStringOutputStream::BackUp(int count) {
    _target->resize(_target->size() - static_cast<size_t>(count));
}

int64_t CappedStringOutputStream::ByteCount() const {
    return static_cast<int64_t>(_target->size() - _initial_size);
}

}  // namespace protobuf_json
