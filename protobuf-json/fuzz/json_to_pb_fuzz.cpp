// libFuzzer target: arbitrary bytes as JSON text for the JSON-to-message converter, on a message
// with every field kind, maps, extensions, a group and the well-known types.
//
// The first byte picks the eight switches of Json2PbOptions and the block size of the stream
// form; the rest is the text. Beyond "does not crash" it checks that
//   - the stream form, fed in small blocks with empty ones between, reads like the string form;
//   - what was read is written as well-formed JSON whenever the writer succeeds, and that text
//     reads back.
//
// Built with clang by the protobuf-json CMakeLists (ctest runs it for a few seconds). For a long
// run under the address sanitizer, build it by hand with -fsanitize=address,fuzzer (see the
// CMakeLists) and run it with a corpus folder, the seeds and the dictionary beside this file:
//   json_to_pb_fuzz -dict=json_to_pb_fuzz.dict -max_total_time=600 corpus seeds

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <rapidjson/document.h>

#include "protobuf-json/src/json_to_pb.h"
#include "protobuf-json/src/pb_to_json.h"
#include "protobuf-json/test/json_test.pb.h"

namespace {

// Hands out the text in blocks of block_size bytes, an empty block after each.
class SmallBlockStream : public google::protobuf::io::ZeroCopyInputStream {
public:
    SmallBlockStream(const std::string& text, size_t block_size)
        : _text(text), _block_size(block_size) {}

    bool Next(const void** data, int* size) override {
        if (_is_empty_next) {
            _is_empty_next = false;
            *data = _text.data();
            *size = 0;
            return true;
        }
        if (_offset == _text.size()) {
            return false;
        }
        const size_t length = std::min(_block_size, _text.size() - _offset);
        *data = _text.data() + _offset;
        *size = static_cast<int>(length);
        _offset += length;
        _is_empty_next = true;
        return true;
    }
    void BackUp(int count) override { _offset -= count; }
    bool Skip(int) override { return false; }
    int64_t ByteCount() const override { return static_cast<int64_t>(_offset); }

private:
    const std::string& _text;
    size_t _block_size;
    size_t _offset = 0;
    bool _is_empty_next = true;
};

// Map entries in key order, so that two equal messages give equal bytes.
std::string Bytes(const google::protobuf::Message& message) {
    std::string bytes;
    {
        google::protobuf::io::StringOutputStream stream(&bytes);
        google::protobuf::io::CodedOutputStream coded(&stream);
        coded.SetSerializationDeterministic(true);
        message.SerializePartialToCodedStream(&coded);
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t control = data[0];
    // Cut at the first NUL, as the string form does, so that both forms see the same text.
    std::string json(reinterpret_cast<const char*>(data + 1), size - 1);
    json = json.c_str();

    Json2PbOptions options;
    options.base64_to_bytes = control & 0x01;
    options.base64_array_to_bytes = control & 0x02;
    options.enable_zelno_protobuf_types = control & 0x04;
    options.convert_string_to_int64 = control & 0x08;
    options.convert_string_to_int32 = control & 0x10;
    options.convert_string_to_double = control & 0x20;
    options.array_to_single_repeated = control & 0x40;
    options.disable_check_required_field = control & 0x80;

    protobuf_json_test::AllKinds message;
    std::string error;
    const bool is_read = JsonToProtoMessage(json, &message, options, &error);

    SmallBlockStream stream(json, 1 + control % 7);
    protobuf_json_test::AllKinds from_stream;
    std::string stream_error;
    const bool is_stream_read = JsonToProtoMessage(&stream, &from_stream, options, &stream_error);
    if (is_read != is_stream_read || error != stream_error ||
        Bytes(message) != Bytes(from_stream)) {
        __builtin_trap();
    }
    if (!is_read) {
        return 0;
    }

    Pb2JsonOptions write_options;
    write_options.enable_zelno_protobuf_types = options.enable_zelno_protobuf_types;
    write_options.bytes_to_base64 = options.base64_to_bytes;
    write_options.disable_check_required_field = options.disable_check_required_field;
    write_options.pretty_json = size % 2 == 1;
    std::string written;
    std::string write_error;
    if (!ProtoMessageToJson(message, &written, write_options, &write_error)) {
        return 0;
    }
    rapidjson::Document document;
    if (document.Parse(written.c_str(), written.size()).HasParseError()) {
        __builtin_trap();
    }
    Json2PbOptions read_back_options;
    read_back_options.enable_zelno_protobuf_types = options.enable_zelno_protobuf_types;
    read_back_options.base64_to_bytes = options.base64_to_bytes;
    read_back_options.disable_check_required_field = options.disable_check_required_field;
    protobuf_json_test::AllKinds back;
    if (!JsonToProtoMessage(written, &back, read_back_options, &error)) {
        __builtin_trap();
    }
    return 0;
}
