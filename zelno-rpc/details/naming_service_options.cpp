#include "zelno-rpc/details/naming_service_options.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace zelno {
namespace rpc {

namespace {

const rapidjson::Value* Member(const rapidjson::Value& object, const char* name) {
    auto it = object.FindMember(name);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

void TakeBool(const rapidjson::Value& object, const char* name, bool* field) {
    const rapidjson::Value* value = Member(object, name);
    if (value != nullptr && value->IsBool()) *field = value->GetBool();
}

void TakeInt(const rapidjson::Value& object, const char* name, int32_t* field) {
    const rapidjson::Value* value = Member(object, name);
    if (value != nullptr && value->IsInt()) *field = value->GetInt();
}

void TakeCompactObject(const rapidjson::Value& object, const char* name, std::string* field) {
    const rapidjson::Value* value = Member(object, name);
    if (value == nullptr || !value->IsObject()) return;
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value->Accept(writer);
    field->assign(buffer.GetString(), buffer.GetSize());
}

}  // namespace

void NamingServiceOptions::ParseOptions(const std::string& conf) {
    rapidjson::Document document;
    // A whole-document parse: text after the object other than white space is an error.
    document.Parse(conf.c_str(), conf.size());
    if (document.HasParseError() || !document.IsObject()) {
        return;
    }
    TakeBool(document, "is_mesh", &is_mesh);
    TakeBool(document, "is_mesh_lite", &is_mesh_lite);
    if (is_mesh_lite) {
        const rapidjson::Value* rpc_options = Member(document, "rpc_options");
        if (rpc_options != nullptr && rpc_options->IsObject()) {
            const rapidjson::Value* lb_type_value = Member(*rpc_options, "lb_type");
            if (lb_type_value != nullptr && lb_type_value->IsString()) {
                // The text up to its first NUL character.
                lb_type = lb_type_value->GetString();
            }
            TakeCompactObject(*rpc_options, "lb_config", &lb_config_json);
            TakeCompactObject(*rpc_options, "backup_request", &timeout_policy_option_json);
            TakeInt(*rpc_options, "timeout_ms", &timeout_ms);
            TakeInt(*rpc_options, "backup_request_ms", &backup_request_ms);
            TakeInt(*rpc_options, "max_retry", &max_retry);
            TakeInt(*rpc_options, "flow_drop_ratio", &flow_drop_ratio);
        }
    }
    if (is_mesh) {
        TakeInt(document, "timeout_ms", &timeout_ms);
    }
    TakeBool(document, "use_rero", &use_rero);
}

void NamingServiceOptions::TurnOffMeshMode() {
    is_mesh = false;
    is_mesh_lite = false;
    use_rero = false;
}

}  // namespace rpc
}  // namespace zelno
