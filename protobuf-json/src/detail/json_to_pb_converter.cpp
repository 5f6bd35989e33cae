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

    std::vector<const FieldDescriptor*> fields;
    fields.reserve(64);
    AppendKnownExtensions(descriptor, &fields);
    for (int i = 0; i < descriptor->field_count(); ++i) {
        fields.push_back(descriptor->field(i));
    }

    if (is_root_array) {
        if (fields.size() == 1 && fields[0]->is_repeated()) {
            return JsonValueToProtoField(json_value, fields[0], message, *this);
        }
        AppendErrorText(_error, "`json_value' of type array is not allowed here.");
        return false;
    }

    std::string decoded_name;
    for (const FieldDescriptor* field : fields) {
        const std::string& name =
            decode_name(field->name(), decoded_name) ? decoded_name : field->name();
        // Compared at full length: a decoded name may hold a NUL byte.
        const rapidjson::Value key(rapidjson::StringRef(name.data(), name.size()));
        const rapidjson::Value::ConstMemberIterator member = json_value.FindMember(key);
        if (member == json_value.MemberEnd()) {
            if (field->is_required() && !_option.disable_check_required_field) {
                AppendErrorText(_error, "Missing required field: %s", field->full_name().c_str());
                return false;
            }
            continue;
        }
        const bool is_converted = IsProtobufMap(field) && member->value.IsObject()
                                      ? JsonMapToProtoMap(member->value, field, message, *this)
                                      : JsonValueToProtoField(member->value, field, message, *this);
        if (!is_converted) {
            return false;
        }
    }
    return true;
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
