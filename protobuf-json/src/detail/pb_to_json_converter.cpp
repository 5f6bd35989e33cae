#include "protobuf-json/src/detail/pb_to_json_converter.h"

#include <vector>

#include "base/base64.h"
#include "base/memory/leaky_singleton.h"
#include "protobuf-json/src/detail/json_writer.h"
#include "protobuf-json/src/detail/known_extensions.h"
#include "protobuf-json/src/encode_decode.h"
#include "protobuf-json/src/protobuf_map.h"

namespace protobuf_json {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

bool PbToJsonConverter::IsMapField(const FieldDescriptor* field) const {
    return _option.enable_protobuf_map && field->is_repeated() && IsProtobufMap(field);
}

template <typename Handler>
bool PbToJsonConverter::Convert(const Message& message, Handler& handler, bool without_object,
                                bool root_msg) {
    if (_option.enable_zelno_protobuf_types) {
        const typename ConvertFuncMap<Handler>::ConvertFunc convert =
            base::get_leaky_singleton<ConvertFuncMap<Handler>>()->GetConvertFunc(message);
        if (convert != nullptr) {
            return convert(message, handler, *this);
        }
    }
    const Reflection* reflection = message.GetReflection();
    const Descriptor* descriptor = message.GetDescriptor();
    // Members come in this order: known extensions, declared fields that are no map fields, map
    // fields. The declared fields are walked in place; only extensions need a list.
    std::vector<const FieldDescriptor*> extensions;
    if (_option.enable_protobuf_extensions) {
        AppendKnownExtensions(descriptor, &extensions);
    }

    if (root_msg && _option.single_repeated_to_array) {
        const FieldDescriptor* only = nullptr;
        int count = static_cast<int>(extensions.size());
        bool has_map_field = false;
        for (int i = 0; i < descriptor->field_count(); ++i) {
            if (IsMapField(descriptor->field(i))) {
                has_map_field = true;
            } else {
                ++count;
                only = descriptor->field(i);
            }
        }
        if (!extensions.empty()) {
            only = extensions[0];
        }
        if (!has_map_field && count == 1 && only->is_repeated()) {
            return WriteField(message, reflection, only, handler);
        }
    }

    if (!without_object && !handler.OpenObject(&_error)) {
        return false;
    }
    std::string name_buffer;
    bool is_written = true;
    for (size_t i = 0; is_written && i < extensions.size(); ++i) {
        is_written = WriteMember(message, reflection, extensions[i], handler, &name_buffer);
    }
    for (int i = 0; is_written && i < descriptor->field_count(); ++i) {
        const FieldDescriptor* field = descriptor->field(i);
        if (!IsMapField(field)) {
            is_written = WriteMember(message, reflection, field, handler, &name_buffer);
        }
    }
    for (int i = 0; is_written && i < descriptor->field_count(); ++i) {
        const FieldDescriptor* field = descriptor->field(i);
        if (IsMapField(field)) {
            is_written = WriteMapField(message, reflection, field, handler, &name_buffer);
        }
    }
    if (!is_written) {
        if (!without_object) {
            handler.CloseAfterFailure();
        }
        return false;
    }
    if (!without_object) {
        handler.EndObject();
    }
    return true;
}

template <typename Handler>
bool PbToJsonConverter::WriteMember(const Message& message, const Reflection* reflection,
                                    const FieldDescriptor* field, Handler& handler,
                                    std::string* name_buffer) {
    if (field->is_repeated()) {
        if (!_option.jsonify_empty_array && reflection->FieldSize(message, field) == 0) {
            return true;
        }
    } else if (!reflection->HasField(message, field)) {
        if (field->is_required() && !_option.disable_check_required_field) {
            _error = "Missing required field: " + field->full_name();
            return false;
        }
        return true;
    }
    const std::string& name =
        decode_name(field->name(), *name_buffer) ? *name_buffer : field->name();
    return handler.WriteKey(name, &_error) && WriteField(message, reflection, field, handler);
}

template <typename Handler>
bool PbToJsonConverter::WriteMapField(const Message& message, const Reflection* reflection,
                                      const FieldDescriptor* field, Handler& handler,
                                      std::string* name_buffer) {
    const int size = reflection->FieldSize(message, field);
    if (size == 0 && !_option.jsonify_empty_map) {
        return true;
    }
    const std::string& name =
        decode_name(field->name(), *name_buffer) ? *name_buffer : field->name();
    if (!handler.WriteKey(name, &_error) || !handler.OpenObject(&_error)) {
        return false;
    }
    const FieldDescriptor* key_field = field->message_type()->field(KEY_INDEX);
    const FieldDescriptor* value_field = field->message_type()->field(VALUE_INDEX);
    std::string key_buffer;
    for (int i = 0; i < size; ++i) {
        const Message& entry = reflection->GetRepeatedMessage(message, field, i);
        const Reflection* entry_reflection = entry.GetReflection();
        // The key as stored: no name decoding, no base64 even for a bytes key.
        const std::string& key =
            entry_reflection->GetStringReference(entry, key_field, &key_buffer);
        if (!handler.WriteKey(key, &_error) ||
            !WriteField(entry, entry_reflection, value_field, handler)) {
            handler.CloseAfterFailure();
            return false;
        }
    }
    handler.EndObject();
    return true;
}

template <typename Handler>
bool PbToJsonConverter::_PbFieldToJson(const Message& message, const FieldDescriptor* field,
                                       Handler& handler) {
    return WriteField(message, message.GetReflection(), field, handler);
}

template <typename Handler>
bool PbToJsonConverter::WriteField(const Message& message, const Reflection* reflection,
                                   const FieldDescriptor* field, Handler& handler) {
    if (!field->is_repeated()) {
        return WriteFieldValue(message, reflection, field, -1, handler);
    }
    if (!handler.OpenArray(&_error)) {
        return false;
    }
    const int size = reflection->FieldSize(message, field);
    for (int i = 0; i < size; ++i) {
        if (!WriteFieldValue(message, reflection, field, i, handler)) {
            handler.CloseAfterFailure();
            return false;
        }
    }
    handler.EndArray();
    return true;
}

template <typename Handler>
bool PbToJsonConverter::WriteFieldValue(const Message& message, const Reflection* reflection,
                                        const FieldDescriptor* field, int index, Handler& handler) {
    const bool is_element = index >= 0;
    switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
        handler.Int(is_element ? reflection->GetRepeatedInt32(message, field, index)
                               : reflection->GetInt32(message, field));
        return true;
    case FieldDescriptor::CPPTYPE_INT64:
        handler.Int64(is_element ? reflection->GetRepeatedInt64(message, field, index)
                                 : reflection->GetInt64(message, field));
        return true;
    case FieldDescriptor::CPPTYPE_UINT32:
        handler.Uint(is_element ? reflection->GetRepeatedUInt32(message, field, index)
                                : reflection->GetUInt32(message, field));
        return true;
    case FieldDescriptor::CPPTYPE_UINT64:
        handler.Uint64(is_element ? reflection->GetRepeatedUInt64(message, field, index)
                                  : reflection->GetUInt64(message, field));
        return true;
    case FieldDescriptor::CPPTYPE_DOUBLE:
        handler.WriteDouble(is_element ? reflection->GetRepeatedDouble(message, field, index)
                                       : reflection->GetDouble(message, field));
        return true;
    case FieldDescriptor::CPPTYPE_FLOAT:
        handler.WriteDouble(is_element ? reflection->GetRepeatedFloat(message, field, index)
                                       : reflection->GetFloat(message, field));
        return true;
    case FieldDescriptor::CPPTYPE_BOOL:
        handler.Bool(is_element ? reflection->GetRepeatedBool(message, field, index)
                                : reflection->GetBool(message, field));
        return true;
    case FieldDescriptor::CPPTYPE_ENUM:
        if (_option.enum_option == OUTPUT_ENUM_BY_NAME) {
            const google::protobuf::EnumValueDescriptor* value =
                is_element ? reflection->GetRepeatedEnum(message, field, index)
                           : reflection->GetEnum(message, field);
            return handler.WriteString(value->name(), &_error);
        }
        handler.Int(is_element ? reflection->GetRepeatedEnumValue(message, field, index)
                               : reflection->GetEnumValue(message, field));
        return true;
    case FieldDescriptor::CPPTYPE_STRING: {
        std::string scratch;
        const std::string& value =
            is_element ? reflection->GetRepeatedStringReference(message, field, index, &scratch)
                       : reflection->GetStringReference(message, field, &scratch);
        const bool as_base64 = field->type() == FieldDescriptor::TYPE_BYTES &&
                               (_option.bytes_to_base64 || _option.bytes_to_base64_array);
        if (!as_base64) {
            return handler.WriteString(value, &_error);
        }
        // Checked before encoding, so that an oversized value costs no allocation.
        const size_t encoded_size = (value.size() + 2) / 3 * 4;
        if (encoded_size > kMaxJsonStringBytes) {
            AppendErrorText(&_error, "json string too long: %zu bytes", encoded_size);
            return false;
        }
        std::string encoded;
        base::Base64Encode(value, &encoded);
        if (_option.bytes_to_base64) {
            return handler.WriteString(encoded, &_error);
        }
        if (!handler.OpenArray(&_error)) {
            return false;
        }
        handler.WriteString(encoded, &_error);
        handler.EndArray();
        return true;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
        return Convert(is_element ? reflection->GetRepeatedMessage(message, field, index)
                                  : reflection->GetMessage(message, field),
                       handler, false, false);
    }
    return false;
}

template bool PbToJsonConverter::Convert<CompactJsonWriter>(const Message&, CompactJsonWriter&,
                                                            bool, bool);
template bool PbToJsonConverter::Convert<PrettyJsonWriter>(const Message&, PrettyJsonWriter&, bool,
                                                           bool);
template bool PbToJsonConverter::_PbFieldToJson<CompactJsonWriter>(const Message&,
                                                                   const FieldDescriptor*,
                                                                   CompactJsonWriter&);
template bool PbToJsonConverter::_PbFieldToJson<PrettyJsonWriter>(const Message&,
                                                                  const FieldDescriptor*,
                                                                  PrettyJsonWriter&);

}  // namespace protobuf_json
