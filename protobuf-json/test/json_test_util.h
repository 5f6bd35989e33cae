// Helpers shared by the protobuf-JSON tests: one-call readers and writers, and zero-copy streams
// that hand out chosen blocks or refuse buffers.

#pragma once

#include <string>
#include <vector>

#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/message.h>

#include "protobuf-json/src/json_to_pb.h"
#include "protobuf-json/src/pb_to_json.h"

namespace protobuf_json_test {

struct ReadResult {
    bool is_ok;
    std::string error;
};

inline ReadResult Read(const std::string& json, google::protobuf::Message* message,
                       const Json2PbOptions& options = Json2PbOptions()) {
    ReadResult result;
    result.is_ok = JsonToProtoMessage(json, message, options, &result.error);
    return result;
}

struct WriteResult {
    bool is_ok;
    std::string json;
    std::string error;
};

inline WriteResult Write(const google::protobuf::Message& message,
                         const Pb2JsonOptions& options = Pb2JsonOptions()) {
    WriteResult result;
    result.is_ok = ProtoMessageToJson(message, &result.json, options, &result.error);
    return result;
}

inline Json2PbOptions WellKnownReadOptions() {
    Json2PbOptions options;
    options.enable_zelno_protobuf_types = true;
    return options;
}

inline Pb2JsonOptions WellKnownWriteOptions() {
    Pb2JsonOptions options;
    options.enable_zelno_protobuf_types = true;
    return options;
}

// Hands out the given blocks in order (empty ones included), then fails every Next().
class BlockInputStream : public google::protobuf::io::ZeroCopyInputStream {
public:
    explicit BlockInputStream(std::vector<std::string> blocks) : _blocks(std::move(blocks)) {}

    bool Next(const void** data, int* size) override {
        if (_next == _blocks.size()) {
            return false;
        }
        const std::string& block = _blocks[_next++];
        *data = block.data();
        *size = static_cast<int>(block.size());
        _byte_count += block.size();
        return true;
    }
    void BackUp(int count) override { _byte_count -= count; }
    bool Skip(int) override { return false; }
    int64_t ByteCount() const override { return _byte_count; }

private:
    std::vector<std::string> _blocks;
    size_t _next = 0;
    int64_t _byte_count = 0;
};

// Buffers of buffer_size bytes; the Next() calls whose 0-based numbers are listed fail.
class RefusingOutputStream : public google::protobuf::io::ZeroCopyOutputStream {
public:
    RefusingOutputStream(int buffer_size, std::vector<int> failing_calls)
        : _buffer_size(buffer_size), _failing_calls(std::move(failing_calls)) {}

    bool Next(void** data, int* size) override {
        const int call = _calls++;
        for (int failing : _failing_calls) {
            if (failing == call) {
                return false;
            }
        }
        _text.append(_buffer_size, '\0');
        *data = &_text[_text.size() - _buffer_size];
        *size = _buffer_size;
        return true;
    }
    void BackUp(int count) override { _text.resize(_text.size() - count); }
    int64_t ByteCount() const override { return static_cast<int64_t>(_text.size()); }

    const std::string& text() const { return _text; }

private:
    int _buffer_size;
    std::vector<int> _failing_calls;
    int _calls = 0;
    std::string _text;
};

}  // namespace protobuf_json_test
