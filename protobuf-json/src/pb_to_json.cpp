#include "protobuf-json/src/pb_to_json.h"

#include "protobuf-json/src/detail/error_text.h"
#include "protobuf-json/src/detail/json_limits.h"
#include "protobuf-json/src/detail/json_writer.h"
#include "protobuf-json/src/detail/pb_to_json_converter.h"
#include "protobuf-json/src/detail/string_output_stream.h"
#include "protobuf-json/src/zero_copy_stream_writer.h"

Pb2JsonOptions::Pb2JsonOptions()
    : enum_option(OUTPUT_ENUM_BY_NAME),
      pretty_json(false),
      enable_protobuf_map(true),
      bytes_to_base64(false),
      jsonify_empty_array(false),
      bytes_to_base64_array(false),
      enable_zelno_protobuf_types(false),
      enable_protobuf_extensions(true),
      disable_check_required_field(false),
      single_repeated_to_array(false),
      jsonify_empty_map(true) {}

namespace protobuf_json {

template <typename OutputStream>
bool ProtoMessageToJsonStream(const google::protobuf::Message& message,
                              const Pb2JsonOptions& options, OutputStream& os, std::string* error) {
    PbToJsonConverter converter(options);
    bool is_written = false;
    if (options.pretty_json) {
        PrettyJsonWriter writer(os);
        is_written = converter.Convert(message, writer, false, true);
    } else {
        CompactJsonWriter writer(os);
        is_written = converter.Convert(message, writer, false, true);
    }
    if (is_written && os.has_failed()) {
        AppendErrorText(converter.error(), "Fail to write json: the output stream is full");
        is_written = false;
    }
    if (!is_written && error != nullptr) {
        *error = *converter.error();
    }
    return is_written;
}

template bool ProtoMessageToJsonStream<ZeroCopyStreamWriter>(const google::protobuf::Message&,
                                                             const Pb2JsonOptions&,
                                                             ZeroCopyStreamWriter&, std::string*);

}  // namespace protobuf_json

bool ProtoMessageToJson(const google::protobuf::Message& message,
                        google::protobuf::io::ZeroCopyOutputStream* stream,
                        const Pb2JsonOptions& options, std::string* error) {
    protobuf_json::ZeroCopyStreamWriter writer(stream);
    return protobuf_json::ProtoMessageToJsonStream(message, options, writer, error);
}

bool ProtoMessageToJson(const google::protobuf::Message& message,
                        google::protobuf::io::ZeroCopyOutputStream* stream, std::string* error) {
    return ProtoMessageToJson(message, stream, Pb2JsonOptions(), error);
}

bool ProtoMessageToJson(const google::protobuf::Message& message, std::string* json,
                        const Pb2JsonOptions& options, std::string* error) {
    protobuf_json::CappedStringOutputStream stream(json, protobuf_json::kMaxJsonOutputStringBytes);
    return ProtoMessageToJson(message, &stream, options, error);
}

bool ProtoMessageToJson(const google::protobuf::Message& message, std::string* json,
                        std::string* error) {
    return ProtoMessageToJson(message, json, Pb2JsonOptions(), error);
}
