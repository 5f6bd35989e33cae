// protobuf_json::ZeroCopyStreamWriter: RapidJSON's writers write through it straight into the
// buffers of a protobuf zero-copy output stream, without an intermediate string.
//
// Built on the caller's stack for one conversion; the stream is not owned and must outlive the
// writer, which hands the unfilled tail of its last buffer back when it is destroyed. Used by one
// thread.

#pragma once

#include <google/protobuf/io/zero_copy_stream.h>

namespace protobuf_json {

class ZeroCopyStreamWriter {
public:
    typedef char Ch;

    // A null stream takes every character and keeps none.
    explicit ZeroCopyStreamWriter(google::protobuf::io::ZeroCopyOutputStream* stream)
        : _stream(stream), _data(nullptr), _cursor(nullptr), _data_size(0), _has_failed(false) {}
    ~ZeroCopyStreamWriter();
    ZeroCopyStreamWriter(const ZeroCopyStreamWriter&) = delete;
    ZeroCopyStreamWriter& operator=(const ZeroCopyStreamWriter&) = delete;

    void Put(char c) {
        if (_cursor != nullptr && _cursor != _data + _data_size) {
            *_cursor++ = c;
            return;
        }
        PutInNextBuffer(c);
    }
    void Flush() {}

    // Whether the stream refused a buffer: that character and every later one were dropped, so
    // the text is incomplete.
    bool has_failed() const { return _has_failed; }

private:
    void PutInNextBuffer(char c);

    google::protobuf::io::ZeroCopyOutputStream* _stream;
    char* _data;    // the buffer the stream handed out last; null until the first
    char* _cursor;  // next free byte of that buffer
    int _data_size;
    bool _has_failed;
};

}  // namespace protobuf_json
