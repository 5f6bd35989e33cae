// Helpers shared by the protobuf-JSON tests: one-call readers and writers, a table of reads into
// AllKinds, and zero-copy streams that hand out chosen blocks or refuse buffers.

#pragma once

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "protobuf-json/src/json_to_pb.h"
#include "protobuf-json/src/pb_to_json.h"
#include "protobuf-json/test/json_test.pb.h"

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

// The option switches a table row turns on.
enum Switch : unsigned {
    kNone = 0,
    kBase64 = 1 << 0,
    kBase64Array = 1 << 1,
    kWellKnown = 1 << 2,
    kStringInt64 = 1 << 3,
    kStringInt32 = 1 << 4,
    kStringDouble = 1 << 5,
    kRootArray = 1 << 6,
    kNoRequiredCheck = 1 << 7,
};

inline Json2PbOptions OptionsOf(unsigned switches) {
    Json2PbOptions options;
    options.base64_to_bytes = switches & kBase64;
    options.base64_array_to_bytes = switches & kBase64Array;
    options.enable_zelno_protobuf_types = switches & kWellKnown;
    options.convert_string_to_int64 = switches & kStringInt64;
    options.convert_string_to_int32 = switches & kStringInt32;
    options.convert_string_to_double = switches & kStringDouble;
    options.array_to_single_repeated = switches & kRootArray;
    options.disable_check_required_field = switches & kNoRequiredCheck;
    return options;
}

// One conversion into an empty AllKinds: the result, the error text (exact, or a part of it when
// it starts with "~") and the message in protobuf's short text form.
struct Case {
    const char* json;
    unsigned switches;
    bool is_ok;
    std::string error;
    std::string message;
};

inline void ExpectCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        protobuf_json_test::AllKinds message;
        const ReadResult result = Read(c.json, &message, OptionsOf(c.switches));
        EXPECT_EQ(c.is_ok, result.is_ok) << c.json;
        if (!c.error.empty() && c.error[0] == '~') {
            EXPECT_THAT(result.error, ::testing::HasSubstr(c.error.substr(1))) << c.json;
        } else {
            EXPECT_EQ(c.error, result.error) << c.json;
        }
        EXPECT_EQ(c.message, message.ShortDebugString()) << c.json;
    }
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
