// The per-field rules of the JSON reader: which JSON values each field type takes, what is
// stored, and which rejections only skip an optional field.

#include <errno.h>
#include <stdio.h>

#include <utility>

#include <rapidjson/document.h>

#include "base/base64.h"
#include "base/strings/string_appendf.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_piece.h"
#include "base/strings/string_printf.h"
#include "protobuf-json/src/detail/error_text.h"
#include "protobuf-json/src/detail/json_number.h"
#include "protobuf-json/src/detail/json_to_pb_converter.h"

namespace protobuf_json {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

base::StringPiece StringOf(const rapidjson::Value& value) {
    return base::StringPiece(value.GetString(), value.GetStringLength());
}

// The value as the invalid-value text shows it: numbers by their narrowest kind, strings raw
// between double quotes, containers by their kind only.
void string_append_value(const rapidjson::Value& value, std::string* output) {
    char buffer[64];
    if (value.IsNull()) {
        output->append("null");
    } else if (value.IsBool()) {
        output->append(value.IsTrue() ? "true" : "false");
    } else if (value.IsInt()) {
        output->append(buffer, snprintf(buffer, sizeof(buffer), "%d", value.GetInt()));
    } else if (value.IsUint()) {
        output->append(buffer, snprintf(buffer, sizeof(buffer), "%u", value.GetUint()));
    } else if (value.IsInt64()) {
        output->append(
            buffer, snprintf(buffer, sizeof(buffer), "%ld", static_cast<long>(value.GetInt64())));
    } else if (value.IsUint64()) {
        output->append(buffer, snprintf(buffer, sizeof(buffer), "%lu",
                                        static_cast<unsigned long>(value.GetUint64())));
    } else if (value.IsDouble()) {
        base::StringAppendF(output, "%f", value.GetDouble());
    } else if (value.IsString()) {
        output->push_back('"');
        output->append(value.GetString(), value.GetStringLength());
        output->push_back('"');
    } else if (value.IsArray()) {
        output->append("array");
    } else {
        output->append("object");
    }
}

// Writes "Invalid value `<value>' for [optional ]field `<full name>' which SHOULD be <type>".
// Returns whether the field is optional, that is whether the rejection only skips the field.
bool value_invalid(const FieldDescriptor* field, const char* type, const rapidjson::Value& value,
                   std::string* err) {
    const bool is_optional = field->label() == FieldDescriptor::LABEL_OPTIONAL;
    if (err == nullptr) {
        return is_optional;
    }
    if (!err->empty()) {
        err->append(", ");
    }
    err->append("Invalid value `");
    string_append_value(value, err);
    base::string_appendf(err, "' for %sfield `%s' which SHOULD be %s",
                         is_optional ? "optional " : "", field->full_name().c_str(), type);
    return is_optional;
}

// Stores one value of a singular field, or appends one element to a repeated one.
class FieldWriter {
public:
    FieldWriter(Message* message, const FieldDescriptor* field, bool is_repeated)
        : _message(message),
          _field(field),
          _reflection(message->GetReflection()),
          _is_repeated(is_repeated) {}

    void Int32(int32_t v) {
        _is_repeated ? _reflection->AddInt32(_message, _field, v)
                     : _reflection->SetInt32(_message, _field, v);
    }
    void UInt32(uint32_t v) {
        _is_repeated ? _reflection->AddUInt32(_message, _field, v)
                     : _reflection->SetUInt32(_message, _field, v);
    }
    void Int64(int64_t v) {
        _is_repeated ? _reflection->AddInt64(_message, _field, v)
                     : _reflection->SetInt64(_message, _field, v);
    }
    void UInt64(uint64_t v) {
        _is_repeated ? _reflection->AddUInt64(_message, _field, v)
                     : _reflection->SetUInt64(_message, _field, v);
    }
    void Double(double v) {
        _is_repeated ? _reflection->AddDouble(_message, _field, v)
                     : _reflection->SetDouble(_message, _field, v);
    }
    void Float(float v) {
        _is_repeated ? _reflection->AddFloat(_message, _field, v)
                     : _reflection->SetFloat(_message, _field, v);
    }
    void Bool(bool v) {
        _is_repeated ? _reflection->AddBool(_message, _field, v)
                     : _reflection->SetBool(_message, _field, v);
    }
    void Enum(const google::protobuf::EnumValueDescriptor* v) {
        _is_repeated ? _reflection->AddEnum(_message, _field, v)
                     : _reflection->SetEnum(_message, _field, v);
    }
    void String(std::string v) {
        _is_repeated ? _reflection->AddString(_message, _field, std::move(v))
                     : _reflection->SetString(_message, _field, std::move(v));
    }
    Message* SubMessage() {
        return _is_repeated ? _reflection->AddMessage(_message, _field)
                            : _reflection->MutableMessage(_message, _field);
    }

private:
    Message* _message;
    const FieldDescriptor* _field;
    const Reflection* _reflection;
    bool _is_repeated;
};

// What became of a value: stored, or refused with a text and either skipped (an optional field
// given a value of the wrong kind) or failing the conversion.
enum class Outcome { kStored, kSkipped, kFailed };

Outcome Rejected(const FieldDescriptor* field, const char* type, const rapidjson::Value& value,
                 std::string* err) {
    return value_invalid(field, type, value, err) ? Outcome::kSkipped : Outcome::kFailed;
}

// One value of an integer field: a JSON integer of the type's range (is_kind, get), or, when
// takes_string, a string that parse reads whole; a string it refuses fails for every label.
template <typename Integer>
Outcome ReadInteger(const rapidjson::Value& item, const FieldDescriptor* field, const char* type,
                    bool takes_string, bool (*parse)(const base::StringPiece&, Integer*),
                    bool (rapidjson::Value::*is_kind)() const,
                    Integer (rapidjson::Value::*get)() const, std::string* err, Integer* output) {
    if (item.IsString() && takes_string) {
        if (parse(StringOf(item), output)) {
            return Outcome::kStored;
        }
        value_invalid(field, type, item, err);
        return Outcome::kFailed;
    }
    if ((item.*is_kind)()) {
        *output = (item.*get)();
        return Outcome::kStored;
    }
    return Rejected(field, type, item, err);
}

// The string forms of double and float fields: the three special texts always, any number under
// convert_string_to_double. A text that is no number, or one that does not fit the field, fails
// for every label; without the switch any other text is a value of the wrong kind.
template <typename T>
Outcome ConvertFloatingString(const rapidjson::Value& item, const FieldDescriptor* field,
                              const char* type, const Json2PbOptions& options, std::string* err,
                              T* output) {
    double value = 0;
    if (ParseSpecialDouble(StringOf(item), &value)) {
        *output = static_cast<T>(value);
        return Outcome::kStored;
    }
    if (!options.convert_string_to_double) {
        return Rejected(field, type, item, err);
    }
    // The caller's errno stays as it was, range error or not.
    const int saved_errno = errno;
    const bool is_number =
        base::StringToDouble(std::string(item.GetString(), item.GetStringLength()), &value);
    errno = saved_errno;
    if (!is_number || !FitsValue<T>(value)) {
        value_invalid(field, type, item, err);
        return Outcome::kFailed;
    }
    *output = NarrowDouble<T>(value);
    return Outcome::kStored;
}

bool DecodeBase64(const rapidjson::Value& text, std::string* decoded, std::string* err) {
    if (base::Base64Decode(StringOf(text), decoded)) {
        return true;
    }
    AppendErrorText(err, "Fail to decode base64 string=%s", text.GetString());
    return false;
}

// One value of a singular field (is_repeated false) or one element of a repeated field. Returns
// false when the conversion must stop.
bool ConvertItem(const rapidjson::Value& item, const FieldDescriptor* field, Message* message,
                 bool is_repeated, JsonToPbConverter& converter) {
    const Json2PbOptions& options = converter.options();
    std::string* err = converter.error();
    FieldWriter writer(message, field, is_repeated);
    switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
        int value = 0;
        const Outcome outcome =
            ReadInteger(item, field, "INT32", options.convert_string_to_int32, &base::StringToInt,
                        &rapidjson::Value::IsInt, &rapidjson::Value::GetInt, err, &value);
        if (outcome == Outcome::kStored) {
            writer.Int32(value);
        }
        return outcome != Outcome::kFailed;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
        unsigned int value = 0;
        const Outcome outcome =
            ReadInteger(item, field, "UINT32", options.convert_string_to_int32, &base::StringToUint,
                        &rapidjson::Value::IsUint, &rapidjson::Value::GetUint, err, &value);
        if (outcome == Outcome::kStored) {
            writer.UInt32(value);
        }
        return outcome != Outcome::kFailed;
    }
    case FieldDescriptor::CPPTYPE_INT64: {
        int64_t value = 0;
        const Outcome outcome =
            ReadInteger(item, field, "INT64", options.convert_string_to_int64, &base::StringToInt64,
                        &rapidjson::Value::IsInt64, &rapidjson::Value::GetInt64, err, &value);
        if (outcome == Outcome::kStored) {
            writer.Int64(value);
        }
        return outcome != Outcome::kFailed;
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
        uint64_t value = 0;
        const Outcome outcome = ReadInteger(item, field, "UINT64", options.convert_string_to_int64,
                                            &base::StringToUint64, &rapidjson::Value::IsUint64,
                                            &rapidjson::Value::GetUint64, err, &value);
        if (outcome == Outcome::kStored) {
            writer.UInt64(value);
        }
        return outcome != Outcome::kFailed;
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
        double value = 0;
        if (item.IsNumber()) {
            value = item.GetDouble();
        } else if (item.IsString()) {
            const Outcome outcome =
                ConvertFloatingString(item, field, "double", options, err, &value);
            if (outcome != Outcome::kStored) {
                return outcome == Outcome::kSkipped;
            }
        } else {
            return value_invalid(field, "double", item, err);
        }
        writer.Double(value);
        return true;
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
        float value = 0;
        if (item.IsNumber()) {
            // A magnitude that rounds beyond the float range is refused, never made an infinity.
            if (!FitsValue<float>(item.GetDouble())) {
                return value_invalid(field, "float", item, err);
            }
            value = NarrowDouble<float>(item.GetDouble());
        } else if (item.IsString()) {
            const Outcome outcome =
                ConvertFloatingString(item, field, "float", options, err, &value);
            if (outcome != Outcome::kStored) {
                return outcome == Outcome::kSkipped;
            }
        } else {
            return value_invalid(field, "float", item, err);
        }
        writer.Float(value);
        return true;
    }
    case FieldDescriptor::CPPTYPE_BOOL:
        if (!item.IsBool()) {
            return value_invalid(field, "BOOL", item, err);
        }
        writer.Bool(item.IsTrue());
        return true;
    case FieldDescriptor::CPPTYPE_ENUM: {
        const google::protobuf::EnumValueDescriptor* value = nullptr;
        if (item.IsInt()) {
            value = field->enum_type()->FindValueByNumber(item.GetInt());
        } else if (item.IsString()) {
            value = field->enum_type()->FindValueByName(
                std::string(item.GetString(), item.GetStringLength()));
        }
        if (value == nullptr) {
            return value_invalid(field, "enum", item, err);
        }
        writer.Enum(value);
        return true;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
        const bool is_bytes = field->type() == FieldDescriptor::TYPE_BYTES;
        if (item.IsArray() && options.base64_array_to_bytes) {
            if (!is_bytes || item.Size() != 1 || !item[0].IsString()) {
                AppendErrorText(err, "Size-one string array escape just available for pb bytes");
                return false;
            }
            std::string decoded;
            if (!DecodeBase64(item[0], &decoded, err)) {
                return false;
            }
            writer.String(std::move(decoded));
            return true;
        }
        if (!item.IsString()) {
            return value_invalid(field, "string", item, err);
        }
        if (is_bytes && options.base64_to_bytes) {
            std::string decoded;
            if (!DecodeBase64(item, &decoded, err)) {
                return false;
            }
            writer.String(std::move(decoded));
        } else {
            writer.String(std::string(item.GetString(), item.GetStringLength()));
        }
        return true;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
        if (is_repeated && !item.IsObject() && !options.enable_zelno_protobuf_types) {
            return value_invalid(field, "message", item, err);
        }
        return converter.Convert(item, writer.SubMessage(), false);
    }
    return false;
}

}  // namespace

bool JsonValueToProtoField(const rapidjson::Value& value, const FieldDescriptor* field,
                           Message* message, JsonToPbConverter& converter) {
    if (value.IsNull()) {
        if (field->is_required()) {
            AppendErrorText(converter.error(), "Missing required field: %s",
                            field->full_name().c_str());
            return false;
        }
        return true;
    }
    if (!field->is_repeated()) {
        return ConvertItem(value, field, message, false, converter);
    }
    if (!value.IsArray()) {
        AppendErrorText(converter.error(), "Invalid value for repeated field: %s",
                        field->full_name().c_str());
        return false;
    }
    for (rapidjson::Value::ConstValueIterator it = value.Begin(); it != value.End(); ++it) {
        if (!ConvertItem(*it, field, message, true, converter)) {
            return false;
        }
    }
    return true;
}

}  // namespace protobuf_json
