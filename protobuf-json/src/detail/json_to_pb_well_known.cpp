// The JSON readers of the zelno.protobuf well-known types and their registry.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <rapidjson/document.h>

#include "base/base64.h"
#include "base/memory/leaky_singleton.h"
#include "base/strings/string_number_conversions.h"
#include "proto/zelno/protobuf/any.pb.h"
#include "proto/zelno/protobuf/duration.pb.h"
#include "proto/zelno/protobuf/struct.pb.h"
#include "proto/zelno/protobuf/timestamp.pb.h"
#include "proto/zelno/protobuf/wrappers.pb.h"
#include "protobuf-json/src/detail/dynamic_proto_message.h"
#include "protobuf-json/src/detail/error_text.h"
#include "protobuf-json/src/detail/google_protobuf_util.h"
#include "protobuf-json/src/detail/json_number.h"
#include "protobuf-json/src/detail/json_to_pb_converter.h"

namespace protobuf_json {

namespace {

using google::protobuf::Message;
using rapidjson::Value;

// The member of an Any's object that carries a packed well-known type in its compact form.
constexpr char kAnyValueMember[] = "value";
constexpr char kAnyTypeMember[] = "@type";

std::string StringOf(const Value& value) {
    return std::string(value.GetString(), value.GetStringLength());
}

Value::ConstMemberIterator FindMember(const Value& object, const char* name, size_t size) {
    return object.FindMember(Value(rapidjson::StringRef(name, size)));
}

bool ReportKind(JsonToPbConverter& converter, const char* type, const Value& value) {
    AppendErrorText(converter.error(), "Invalid data type for %s: %d", type, value.GetType());
    return false;
}

bool JsonValueToDuration(const Value& value, Message& msg, JsonToPbConverter& converter) {
    if (!value.IsString()) {
        return ReportKind(converter, "Duration", value);
    }
    const std::string text = StringOf(value);
    int64_t seconds = 0;
    int32_t nanos = 0;
    if (!StringToDuration(text, seconds, nanos)) {
        AppendErrorText(converter.error(), "Invalid duration format: %s", text.c_str());
        return false;
    }
    zelno::protobuf::Duration& duration = static_cast<zelno::protobuf::Duration&>(msg);
    duration.set_seconds(seconds);
    duration.set_nanos(nanos);
    return true;
}

bool JsonValueToTimestamp(const Value& value, Message& msg, JsonToPbConverter& converter) {
    if (!value.IsString()) {
        return ReportKind(converter, "Timestamp", value);
    }
    const std::string text = StringOf(value);
    int64_t seconds = 0;
    int32_t nanos = 0;
    if (!StringToTimestamp(text, seconds, nanos)) {
        AppendErrorText(converter.error(), "Invalid time format: %s", text.c_str());
        return false;
    }
    zelno::protobuf::Timestamp& timestamp = static_cast<zelno::protobuf::Timestamp&>(msg);
    timestamp.set_seconds(seconds);
    timestamp.set_nanos(nanos);
    return true;
}

// A number written with a fraction or an exponent, or one of the texts the writer gives NaN and
// the infinities.
bool ReadDouble(const Value& value, double* output) {
    if (value.IsDouble()) {
        *output = value.GetDouble();
        return true;
    }
    return value.IsString() &&
           ParseSpecialDouble(base::StringPiece(value.GetString(), value.GetStringLength()),
                              output);
}

bool JsonValueToDoubleValue(const Value& value, Message& msg, JsonToPbConverter& converter) {
    double number = 0;
    if (!ReadDouble(value, &number)) {
        return ReportKind(converter, "DoubleValue", value);
    }
    static_cast<zelno::protobuf::DoubleValue&>(msg).set_value(number);
    return true;
}

bool JsonValueToFloatValue(const Value& value, Message& msg, JsonToPbConverter& converter) {
    double number = 0;
    if (!ReadDouble(value, &number)) {
        return ReportKind(converter, "FloatValue", value);
    }
    if (!FitsValue<float>(number)) {
        AppendErrorText(converter.error(), "Invalid value for FloatValue: %.17g", number);
        return false;
    }
    static_cast<zelno::protobuf::FloatValue&>(msg).set_value(NarrowDouble<float>(number));
    return true;
}

// The 64-bit wrappers travel as strings: exactly one decimal number of the type, nothing around
// it, never wrapped or clamped.
template <typename Wrapper, typename Integer>
bool JsonValueToInteger64Value(const Value& value, Message& msg, JsonToPbConverter& converter,
                               const char* type,
                               bool (*parse)(const base::StringPiece&, Integer*)) {
    if (!value.IsString()) {
        return ReportKind(converter, type, value);
    }
    Integer number = 0;
    if (!parse(base::StringPiece(value.GetString(), value.GetStringLength()), &number)) {
        AppendErrorText(converter.error(), "Invalid value for %s: %s", type, value.GetString());
        return false;
    }
    static_cast<Wrapper&>(msg).set_value(number);
    return true;
}

bool JsonValueToInt64Value(const Value& value, Message& msg, JsonToPbConverter& converter) {
    return JsonValueToInteger64Value<zelno::protobuf::Int64Value, int64_t>(
        value, msg, converter, "Int64Value", &base::StringToInt64);
}

bool JsonValueToUInt64Value(const Value& value, Message& msg, JsonToPbConverter& converter) {
    return JsonValueToInteger64Value<zelno::protobuf::UInt64Value, uint64_t>(
        value, msg, converter, "UInt64Value", &base::StringToUint64);
}

bool JsonValueToInt32Value(const Value& value, Message& msg, JsonToPbConverter& converter) {
    if (!value.IsInt()) {
        return ReportKind(converter, "Int32Value", value);
    }
    static_cast<zelno::protobuf::Int32Value&>(msg).set_value(value.GetInt());
    return true;
}

bool JsonValueToUInt32Value(const Value& value, Message& msg, JsonToPbConverter& converter) {
    if (!value.IsUint()) {
        return ReportKind(converter, "UInt32Value", value);
    }
    static_cast<zelno::protobuf::UInt32Value&>(msg).set_value(value.GetUint());
    return true;
}

bool JsonValueToBoolValue(const Value& value, Message& msg, JsonToPbConverter& converter) {
    if (!value.IsBool()) {
        return ReportKind(converter, "BoolValue", value);
    }
    static_cast<zelno::protobuf::BoolValue&>(msg).set_value(value.IsTrue());
    return true;
}

bool JsonValueToStringValue(const Value& value, Message& msg, JsonToPbConverter& converter) {
    if (!value.IsString()) {
        return ReportKind(converter, "StringValue", value);
    }
    static_cast<zelno::protobuf::StringValue&>(msg).set_value(StringOf(value));
    return true;
}

bool JsonValueToBytesValue(const Value& value, Message& msg, JsonToPbConverter& converter) {
    if (!value.IsString()) {
        return ReportKind(converter, "BytesValue", value);
    }
    const std::string text = StringOf(value);
    std::string decoded;
    if (!base::Base64Decode(text, &decoded)) {
        AppendErrorText(converter.error(), "Base64Decode fail, value: %s", text.c_str());
        return false;
    }
    static_cast<zelno::protobuf::BytesValue&>(msg).set_value(std::move(decoded));
    return true;
}

bool JsonValueToValue(const Value& value, zelno::protobuf::Value& msg,
                      JsonToPbConverter& converter);

bool JsonValueToStructFields(const Value& value, zelno::protobuf::Struct& msg,
                             JsonToPbConverter& converter) {
    if (!value.IsObject()) {
        return ReportKind(converter, "Struct", value);
    }
    if (!converter.EnterLevel()) {
        return false;
    }
    bool is_converted = true;
    for (Value::ConstMemberIterator it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
        zelno::protobuf::ValueWithKey* field = msg.add_fields();
        field->set_key(StringOf(it->name));
        if (!JsonValueToValue(it->value, *field->mutable_value(), converter)) {
            is_converted = false;
            break;
        }
    }
    converter.LeaveLevel();
    return is_converted;
}

bool JsonValueToListValue(const Value& value, zelno::protobuf::ListValue& msg,
                          JsonToPbConverter& converter) {
    if (!value.IsArray()) {
        return ReportKind(converter, "ListValue", value);
    }
    if (!converter.EnterLevel()) {
        return false;
    }
    bool is_converted = true;
    for (Value::ConstValueIterator it = value.Begin(); it != value.End(); ++it) {
        if (!JsonValueToValue(*it, *msg.add_values(), converter)) {
            is_converted = false;
            break;
        }
    }
    converter.LeaveLevel();
    return is_converted;
}

bool JsonValueToValue(const Value& value, zelno::protobuf::Value& msg,
                      JsonToPbConverter& converter) {
    switch (value.GetType()) {
    case rapidjson::kNullType:
        msg.set_null_value(zelno::protobuf::NULL_VALUE);
        return true;
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
        msg.set_bool_value(value.IsTrue());
        return true;
    case rapidjson::kObjectType:
        return JsonValueToStructFields(value, *msg.mutable_struct_value(), converter);
    case rapidjson::kArrayType:
        return JsonValueToListValue(value, *msg.mutable_list_value(), converter);
    case rapidjson::kStringType:
        msg.set_string_value(StringOf(value));
        return true;
    case rapidjson::kNumberType:
        msg.set_number_value(value.GetDouble());
        return true;
    }
    return ReportKind(converter, "Value", value);
}

bool JsonValueToStruct(const Value& value, Message& msg, JsonToPbConverter& converter) {
    return JsonValueToStructFields(value, static_cast<zelno::protobuf::Struct&>(msg), converter);
}

// {"@type": url, members of the packed message...}, or {"@type": url, "value": compact form}
// when the packed type is itself a well-known type with a compact form.
bool JsonValueToAny(const Value& value, Message& msg, JsonToPbConverter& converter) {
    if (!value.IsObject()) {
        return ReportKind(converter, "Any", value);
    }
    const Value::ConstMemberIterator type =
        FindMember(value, kAnyTypeMember, sizeof(kAnyTypeMember) - 1);
    if (type == value.MemberEnd()) {
        AppendErrorText(converter.error(), "`@type' key not found for Any");
        return false;
    }
    if (!type->value.IsString()) {
        AppendErrorText(converter.error(), "Invalid `@type' value type: %d", type->value.GetType());
        return false;
    }
    zelno::protobuf::Any& any = static_cast<zelno::protobuf::Any&>(msg);
    any.set_type_url(StringOf(type->value));
    DynamicProtoMessage dynamic(any.type_url());
    Message* packed = dynamic.message();
    if (packed == nullptr) {
        AppendErrorText(converter.error(), "Create dynamic proto message failed, type: %s",
                        any.type_url().c_str());
        return false;
    }
    // An Any inside an Any would have to be read again from this very object.
    if (packed->GetDescriptor() == zelno::protobuf::Any::descriptor()) {
        AppendErrorText(converter.error(), "Nested Any is not allowed, type: %s",
                        any.type_url().c_str());
        return false;
    }
    if (!converter.EnterLevel()) {
        return false;
    }
    bool is_converted = true;
    if (base::get_leaky_singleton<ParseFuncMap>()->GetParseFunc(*packed) != nullptr) {
        const Value::ConstMemberIterator packed_value =
            FindMember(value, kAnyValueMember, sizeof(kAnyValueMember) - 1);
        if (packed_value != value.MemberEnd()) {
            is_converted = converter.Convert(packed_value->value, packed, false);
        }
    } else {
        is_converted = converter.ConvertFields(value, packed, false);
    }
    converter.LeaveLevel();
    if (!is_converted) {
        return false;
    }
    // Required fields were checked by the walk unless the caller turned the check off; protobuf
    // itself must not check them again (its check ends the process). Maps are packed in key
    // order, so one text always gives one value.
    bool is_serialized = false;
    if (converter.options().disable_check_required_field || packed->IsInitialized()) {
        any.mutable_value()->clear();
        google::protobuf::io::StringOutputStream stream(any.mutable_value());
        google::protobuf::io::CodedOutputStream coded(&stream);
        coded.SetSerializationDeterministic(true);
        is_serialized = packed->SerializePartialToCodedStream(&coded);
    }
    if (!is_serialized) {
        AppendErrorText(converter.error(), "Serialize value failed, type: %s",
                        any.type_url().c_str());
        return false;
    }
    return true;
}

}  // namespace

ParseFuncMap::ParseFuncMap() {
    _map.Add<zelno::protobuf::Duration>(&JsonValueToDuration);
    _map.Add<zelno::protobuf::Timestamp>(&JsonValueToTimestamp);
    _map.Add<zelno::protobuf::DoubleValue>(&JsonValueToDoubleValue);
    _map.Add<zelno::protobuf::FloatValue>(&JsonValueToFloatValue);
    _map.Add<zelno::protobuf::Int64Value>(&JsonValueToInt64Value);
    _map.Add<zelno::protobuf::UInt64Value>(&JsonValueToUInt64Value);
    _map.Add<zelno::protobuf::Int32Value>(&JsonValueToInt32Value);
    _map.Add<zelno::protobuf::UInt32Value>(&JsonValueToUInt32Value);
    _map.Add<zelno::protobuf::BoolValue>(&JsonValueToBoolValue);
    _map.Add<zelno::protobuf::StringValue>(&JsonValueToStringValue);
    _map.Add<zelno::protobuf::BytesValue>(&JsonValueToBytesValue);
    _map.Add<zelno::protobuf::Struct>(&JsonValueToStruct);
    _map.Add<zelno::protobuf::Any>(&JsonValueToAny);
}

}  // namespace protobuf_json
