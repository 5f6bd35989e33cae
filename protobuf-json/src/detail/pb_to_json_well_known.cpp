// The JSON writers of the zelno.protobuf well-known types and their registries.

#include <inttypes.h>
#include <stdio.h>

#include "base/base64.h"
#include "base/memory/leaky_singleton.h"
#include "proto/zelno/protobuf/any.pb.h"
#include "proto/zelno/protobuf/duration.pb.h"
#include "proto/zelno/protobuf/struct.pb.h"
#include "proto/zelno/protobuf/timestamp.pb.h"
#include "proto/zelno/protobuf/wrappers.pb.h"
#include "protobuf-json/src/detail/dynamic_proto_message.h"
#include "protobuf-json/src/detail/error_text.h"
#include "protobuf-json/src/detail/google_protobuf_util.h"
#include "protobuf-json/src/detail/json_writer.h"
#include "protobuf-json/src/detail/pb_to_json_converter.h"

namespace protobuf_json {

namespace {

using google::protobuf::Message;

// The member of an Any's object that carries a packed well-known type in its compact form.
constexpr char kAnyValueMember[] = "value";
constexpr char kAnyTypeMember[] = "@type";

template <typename Handler>
bool ConvertDuration(const Message& msg, Handler& handler, PbToJsonConverter& converter) {
    const zelno::protobuf::Duration& duration = static_cast<const zelno::protobuf::Duration&>(msg);
    const std::string text = DurationToString(duration.seconds(), duration.nanos());
    if (text.empty()) {
        AppendErrorText(converter.error(), "DurationToString fail, seconds:%" PRId64 " nanos:%d",
                        duration.seconds(), duration.nanos());
        return false;
    }
    return handler.WriteString(text, converter.error());
}

template <typename Handler>
bool ConvertTimestamp(const Message& msg, Handler& handler, PbToJsonConverter& converter) {
    const zelno::protobuf::Timestamp& timestamp =
        static_cast<const zelno::protobuf::Timestamp&>(msg);
    const std::string text = TimestampToString(timestamp.seconds(), timestamp.nanos());
    if (text.empty()) {
        AppendErrorText(converter.error(), "TimestampToString fail, seconds:%" PRId64 " nanos:%d",
                        timestamp.seconds(), timestamp.nanos());
        return false;
    }
    return handler.WriteString(text, converter.error());
}

template <typename Handler>
bool ConvertDoubleValue(const Message& msg, Handler& handler, PbToJsonConverter&) {
    handler.WriteDouble(static_cast<const zelno::protobuf::DoubleValue&>(msg).value());
    return true;
}

template <typename Handler>
bool ConvertFloatValue(const Message& msg, Handler& handler, PbToJsonConverter&) {
    handler.WriteDouble(static_cast<const zelno::protobuf::FloatValue&>(msg).value());
    return true;
}

// 64-bit integers travel as strings, so that readers that hold numbers as doubles lose nothing.
template <typename Handler>
bool ConvertInt64Value(const Message& msg, Handler& handler, PbToJsonConverter& converter) {
    char text[32];
    const int size = snprintf(text, sizeof(text), "%" PRId64,
                              static_cast<const zelno::protobuf::Int64Value&>(msg).value());
    return handler.WriteString(text, size, converter.error());
}

template <typename Handler>
bool ConvertUInt64Value(const Message& msg, Handler& handler, PbToJsonConverter& converter) {
    char text[32];
    const int size = snprintf(text, sizeof(text), "%" PRIu64,
                              static_cast<const zelno::protobuf::UInt64Value&>(msg).value());
    return handler.WriteString(text, size, converter.error());
}

template <typename Handler>
bool ConvertInt32Value(const Message& msg, Handler& handler, PbToJsonConverter&) {
    handler.Int(static_cast<const zelno::protobuf::Int32Value&>(msg).value());
    return true;
}

template <typename Handler>
bool ConvertUInt32Value(const Message& msg, Handler& handler, PbToJsonConverter&) {
    handler.Uint(static_cast<const zelno::protobuf::UInt32Value&>(msg).value());
    return true;
}

template <typename Handler>
bool ConvertBoolValue(const Message& msg, Handler& handler, PbToJsonConverter&) {
    handler.Bool(static_cast<const zelno::protobuf::BoolValue&>(msg).value());
    return true;
}

template <typename Handler>
bool ConvertStringValue(const Message& msg, Handler& handler, PbToJsonConverter& converter) {
    return handler.WriteString(static_cast<const zelno::protobuf::StringValue&>(msg).value(),
                               converter.error());
}

template <typename Handler>
bool ConvertBytesValue(const Message& msg, Handler& handler, PbToJsonConverter& converter) {
    const std::string& bytes = static_cast<const zelno::protobuf::BytesValue&>(msg).value();
    const size_t encoded_size = (bytes.size() + 2) / 3 * 4;
    if (encoded_size > kMaxJsonStringBytes) {
        AppendErrorText(converter.error(), "json string too long: %zu bytes", encoded_size);
        return false;
    }
    std::string encoded;
    base::Base64Encode(bytes, &encoded);
    return handler.WriteString(encoded, converter.error());
}

template <typename Handler>
bool ConvertStruct(const Message& msg, Handler& handler, PbToJsonConverter& converter);
template <typename Handler>
bool ConvertListValue(const Message& msg, Handler& handler, PbToJsonConverter& converter);

// The first present field of a Value, in the order bool, null, number, string, list, struct.
template <typename Handler>
bool ConvertValue(const Message& msg, Handler& handler, PbToJsonConverter& converter) {
    const zelno::protobuf::Value& value = static_cast<const zelno::protobuf::Value&>(msg);
    if (value.has_bool_value()) {
        handler.Bool(value.bool_value());
    } else if (value.has_null_value()) {
        handler.Null();
    } else if (value.has_number_value()) {
        handler.WriteDouble(value.number_value());
    } else if (value.has_string_value()) {
        return handler.WriteString(value.string_value(), converter.error());
    } else if (value.has_list_value()) {
        return ConvertListValue(value.list_value(), handler, converter);
    } else if (value.has_struct_value()) {
        return ConvertStruct(value.struct_value(), handler, converter);
    } else {
        AppendErrorText(converter.error(), "Can not find value type");
        return false;
    }
    return true;
}

template <typename Handler>
bool ConvertListValue(const Message& msg, Handler& handler, PbToJsonConverter& converter) {
    const zelno::protobuf::ListValue& list = static_cast<const zelno::protobuf::ListValue&>(msg);
    if (!handler.OpenArray(converter.error())) {
        return false;
    }
    for (const zelno::protobuf::Value& value : list.values()) {
        if (!ConvertValue(value, handler, converter)) {
            handler.CloseAfterFailure();
            return false;
        }
    }
    handler.EndArray();
    return true;
}

// The pairs in stored order, keys as stored (repeated keys stay repeated).
template <typename Handler>
bool ConvertStruct(const Message& msg, Handler& handler, PbToJsonConverter& converter) {
    const zelno::protobuf::Struct& fields = static_cast<const zelno::protobuf::Struct&>(msg);
    if (!handler.OpenObject(converter.error())) {
        return false;
    }
    for (const zelno::protobuf::ValueWithKey& field : fields.fields()) {
        if (!handler.WriteKey(field.key(), converter.error()) ||
            !ConvertValue(field.value(), handler, converter)) {
            handler.CloseAfterFailure();
            return false;
        }
    }
    handler.EndObject();
    return true;
}

// Writes the members of the Any's object after "@type": those of the packed message, or its
// compact form under "value" when it is a well-known type with one.
template <typename Handler>
bool ConvertAnyValue(const zelno::protobuf::Any& any, Handler& handler,
                     PbToJsonConverter& converter) {
    DynamicProtoMessage dynamic(any.type_url());
    Message* packed = dynamic.message();
    if (packed == nullptr) {
        AppendErrorText(converter.error(), "Create dynamic proto message failed, type: %s",
                        any.type_url().c_str());
        return false;
    }
    // The reader refuses it: its members would have to be read again from the same object.
    if (packed->GetDescriptor() == zelno::protobuf::Any::descriptor()) {
        AppendErrorText(converter.error(), "Nested Any is not allowed, type: %s",
                        any.type_url().c_str());
        return false;
    }
    // Missing required fields are the walk's to report (or to leave out), in words of its own.
    if (!packed->ParsePartialFromString(any.value())) {
        AppendErrorText(converter.error(), "Parse value failed, type: %s", any.type_url().c_str());
        return false;
    }
    if (base::get_leaky_singleton<ConvertFuncMap<Handler>>()->GetConvertFunc(*packed) != nullptr) {
        return handler.WriteKey(kAnyValueMember, sizeof(kAnyValueMember) - 1, converter.error()) &&
               converter.Convert(*packed, handler, false, false);
    }
    return converter.Convert(*packed, handler, true, false);
}

template <typename Handler>
bool ConvertAny(const Message& msg, Handler& handler, PbToJsonConverter& converter) {
    const zelno::protobuf::Any& any = static_cast<const zelno::protobuf::Any&>(msg);
    if (!handler.OpenObject(converter.error())) {
        return false;
    }
    bool is_written = true;
    if (any.type_url().empty()) {
        if (!any.value().empty()) {
            AppendErrorText(converter.error(), "Invalid Any without type_url");
            is_written = false;
        }
    } else {
        is_written =
            handler.WriteKey(kAnyTypeMember, sizeof(kAnyTypeMember) - 1, converter.error()) &&
            handler.WriteString(any.type_url(), converter.error()) &&
            (any.value().empty() || ConvertAnyValue(any, handler, converter));
    }
    if (!is_written) {
        handler.CloseAfterFailure();
        return false;
    }
    handler.EndObject();
    return true;
}

}  // namespace

template <typename Handler>
ConvertFuncMap<Handler>::ConvertFuncMap() {
    _map.template Add<zelno::protobuf::Duration>(&ConvertDuration<Handler>);
    _map.template Add<zelno::protobuf::Timestamp>(&ConvertTimestamp<Handler>);
    _map.template Add<zelno::protobuf::DoubleValue>(&ConvertDoubleValue<Handler>);
    _map.template Add<zelno::protobuf::FloatValue>(&ConvertFloatValue<Handler>);
    _map.template Add<zelno::protobuf::Int64Value>(&ConvertInt64Value<Handler>);
    _map.template Add<zelno::protobuf::UInt64Value>(&ConvertUInt64Value<Handler>);
    _map.template Add<zelno::protobuf::Int32Value>(&ConvertInt32Value<Handler>);
    _map.template Add<zelno::protobuf::UInt32Value>(&ConvertUInt32Value<Handler>);
    _map.template Add<zelno::protobuf::BoolValue>(&ConvertBoolValue<Handler>);
    _map.template Add<zelno::protobuf::StringValue>(&ConvertStringValue<Handler>);
    _map.template Add<zelno::protobuf::BytesValue>(&ConvertBytesValue<Handler>);
    _map.template Add<zelno::protobuf::Struct>(&ConvertStruct<Handler>);
    _map.template Add<zelno::protobuf::Any>(&ConvertAny<Handler>);
}

template class ConvertFuncMap<CompactJsonWriter>;
template class ConvertFuncMap<PrettyJsonWriter>;

}  // namespace protobuf_json
