// protobuf_json::ZeroCopyStreamReader: a protobuf zero-copy input stream as the character stream
// that RapidJSON's reader pulls from, block by block without copying.
//
// Built on the stack for one parse; the stream is not owned and must outlive the reader. Only
// Next() is ever called on the stream, and only at block boundaries; nothing is handed back, so
// the rest of the last block counts as consumed. Empty blocks are skipped, and a failing Next()
// reads as the end of the input (the stream must keep failing when asked again).

#pragma once

#include <stddef.h>

#include <google/protobuf/io/zero_copy_stream.h>

namespace protobuf_json {

class ZeroCopyStreamReader {
public:
    typedef char Ch;

    explicit ZeroCopyStreamReader(google::protobuf::io::ZeroCopyInputStream* stream)
        : _data(nullptr), _data_size(0), _nread(0), _stream(stream) {}

    // Whether the current block is used up.
    bool ReadBlockTail() const { return _data_size == 0; }

    // The next character's address, fetching blocks as needed; null at the end of the stream.
    const char* PeekAddr() {
        if (_data_size > 0) {
            return _data;
        }
        return FetchBlock();
    }

    // The next character without taking it; '\0' at the end of the stream.
    char Peek() {
        const char* address = PeekAddr();
        return address != nullptr ? *address : '\0';
    }

    // The next character, taken; '\0' at the end of the stream, where nothing is taken.
    char Take() {
        const char* address = PeekAddr();
        if (address == nullptr) {
            return '\0';
        }
        ++_nread;
        --_data_size;
        ++_data;
        return *address;
    }

    // Characters taken so far.
    size_t Tell() const { return _nread; }

    // The output half of RapidJSON's stream concept: the document is never parsed in place, so
    // none of these is called.
    char* PutBegin() { return nullptr; }
    void Put(char) {}
    void Flush() {}
    size_t PutEnd(char*) { return 0; }

private:
    const char* FetchBlock() {
        const void* data = nullptr;
        int size = 0;
        while (_stream->Next(&data, &size)) {
            if (size > 0) {
                _data = static_cast<const char*>(data);
                _data_size = size;
                return _data;
            }
        }
        return nullptr;
    }

    const char* _data;  // next unread character of the current block; null before the first
    int _data_size;     // characters left in the current block
    size_t _nread;
    google::protobuf::io::ZeroCopyInputStream* _stream;
};

}  // namespace protobuf_json
