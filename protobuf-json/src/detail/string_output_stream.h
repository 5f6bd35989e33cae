// protobuf_json::CappedStringOutputStream: a zero-copy output stream that appends to a
// std::string and refuses to grow it beyond a size, so that a text too long for the string fails
// instead of growing without bound.
//
// Owned by the caller, used by one thread; the string must outlive the stream.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <google/protobuf/io/zero_copy_stream.h>

namespace protobuf_json {

class CappedStringOutputStream : public google::protobuf::io::ZeroCopyOutputStream {
public:
    // Appends after what *target holds; the string never grows beyond max_size_bytes.
    CappedStringOutputStream(std::string* target, size_t max_size_bytes);

    // The spare room of the string, grown (at least doubled) when it is full; false once the
    // string holds max_size_bytes.
    bool Next(void** data, int* size) override;
    // Cuts the last count bytes handed out; count must not exceed the last buffer's size.
    void BackUp(int count) override;
    int64_t ByteCount() const override;

private:
    std::string* _target;
    size_t _max_size_bytes;
    size_t _initial_size;
};

}  // namespace protobuf_json
