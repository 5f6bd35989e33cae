#include "protobuf-json/src/detail/json_to_pb_converter.h"

#include <vector>

#include <rapidjson/document.h>

#include "base/memory/leaky_singleton.h"
#include "protobuf-json/src/detail/error_text.h"
#include "protobuf-json/src/detail/json_limits.h"
#include "protobuf-json/src/detail/known_extensions.h"
#include "protobuf-json/src/encode_decode.h"
#include "protobuf-json/src/protobuf_map.h"

namespace protobuf_json {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

JsonToPbConverter::JsonToPbConverter(const Json2PbOptions& opt, std::string* err)
    : _option(opt), _error(err), _depth(0) {}

bool JsonToPbConverter::EnterLevel() {
    if (_depth >= kMaxJsonDepth) {
        AppendErrorText(_error, "%s", kJsonTooDeepText);
        return false;
    }
    ++_depth;
    return true;
}

bool JsonToPbConverter::Convert(const rapidjson::Value& json_value, Message* message,
                                bool root_msg) {
    if (_option.enable_zelno_protobuf_types) {
        const ParseFuncMap::ParseFunc parse =
            base::get_leaky_singleton<ParseFuncMap>()->GetParseFunc(*message);
        if (parse != nullptr) {
            return parse(json_value, *message, *this);
        }
    }
    if (!EnterLevel()) {
        return false;
    }
    const bool is_converted = ConvertFields(json_value, message, root_msg);
    LeaveLevel();
    return is_converted;
}

bool JsonToPbConverter::ConvertFields(const rapidjson::Value& json_value, Message* message,
                                      bool root_msg) {
    const Descriptor* descriptor = message->GetDescriptor();
    const bool is_root_array = root_msg && json_value.IsArray() && _option.array_to_single_repeated;
    if (!json_value.IsObject() && !is_root_array) {
        AppendErrorText(_error, "`json_value' is not a json object. %s",
                        descriptor->name().c_str());
        return false;
    }

    // Known extensions first, then the declared fields, walked in place.
    std::vector<const FieldDescriptor*> extensions;
    AppendKnownExtensions(descriptor, &extensions);

    if (is_root_array) {
        const int count = static_cast<int>(extensions.size()) + descriptor->field_count();
        const FieldDescriptor* only = count != 1           ? nullptr
                                      : extensions.empty() ? descriptor->field(0)
                                                           : extensions[0];
        if (only != nullptr && only->is_repeated()) {
            return JsonValueToProtoField(json_value, only, message, *this);
        }
        AppendErrorText(_error, "`json_value' of type array is not allowed here.");
        return false;
    }

    std::string decoded_name;
    for (const FieldDescriptor* extension : extensions) {
        if (!ConvertMember(json_value, extension, message, &decoded_name)) {
            return false;
        }
    }
    for (int i = 0; i < descriptor->field_count(); ++i) {
        if (!ConvertMember(json_value, descriptor->field(i), message, &decoded_name)) {
            return false;
        }
    }
    return true;
}

bool JsonToPbConverter::ConvertMember(const rapidjson::Value& json_object,
                                      const FieldDescriptor* field, Message* message,
                                      std::string* decoded_name) {
    const std::string& name =
        decode_name(field->name(), *decoded_name) ? *decoded_name : field->name();
    // Compared at full length: a decoded name may hold a NUL byte.
    const rapidjson::Value key(rapidjson::StringRef(name.data(), name.size()));
    const rapidjson::Value::ConstMemberIterator member = json_object.FindMember(key);
    if (member == json_object.MemberEnd()) {
        if (field->is_required() && !_option.disable_check_required_field) {
            AppendErrorText(_error, "Missing required field: %s", field->full_name().c_str());
            return false;
        }
        return true;
    }
    return IsProtobufMap(field) && member->value.IsObject()
               ? JsonMapToProtoMap(member->value, field, message, *this)
               : JsonValueToProtoField(member->value, field, message, *this);
}

bool JsonValueToProtoMessage(const rapidjson::Value& json_value, Message* message,
                             const Json2PbOptions& options, std::string* err, bool root_msg) {
    JsonToPbConverter converter(options, err);
    return converter.Convert(json_value, message, root_msg);
}

bool JsonMapToProtoMap(const rapidjson::Value& value, const FieldDescriptor* map_desc,
                       Message* message, JsonToPbConverter& converter) {
    const google::protobuf::Reflection* reflection = message->GetReflection();
    const Descriptor* entry_type = map_desc->message_type();
    const FieldDescriptor* key_desc = entry_type->FindFieldByName(KEY_NAME);
    const FieldDescriptor* value_desc = entry_type->FindFieldByName(VALUE_NAME);
    for (rapidjson::Value::ConstMemberIterator it = value.MemberBegin(); it != value.MemberEnd();
         ++it) {
        Message* entry = reflection->AddMessage(message, map_desc);
        entry->GetReflection()->SetString(
            entry, key_desc, std::string(it->name.GetString(), it->name.GetStringLength()));
        if (!JsonValueToProtoField(it->value, value_desc, entry, converter)) {
            return false;
        }
    }
    return true;
}

}  // namespace protobuf_json
