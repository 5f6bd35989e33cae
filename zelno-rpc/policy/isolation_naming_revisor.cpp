#include "zelno-rpc/policy/isolation_naming_revisor.h"

#include <stdlib.h>

#include <map>
#include <mutex>
#include <new>

#include <rapidjson/document.h>

#include "base/logging.h"

namespace zelno {
namespace rpc {

namespace {

// One stateless comma splitter serves every revisor of the process and lives to its end.
TagSplitter* SharedCommaTagSplitter() {
    static std::once_flag once;
    static TagSplitter* splitter = nullptr;
    std::call_once(once, [] {
        splitter = new CommaTagSplitter;
        intrusive_ptr_add_ref(splitter);
    });
    return splitter;
}

}  // namespace

IsolationNamingRevisor::IsolationNamingRevisor() : enable(false) {}

IsolationNamingRevisor::~IsolationNamingRevisor() {}

NamingRevisor* IsolationNamingRevisor::New() const {
    return new (std::nothrow) IsolationNamingRevisor;
}

int IsolationNamingRevisor::Init(const std::string& service_name, const std::string& config) {
    _tag_splitter.reset(SharedCommaTagSplitter());
    rapidjson::Document document;
    document.Parse(config.c_str(), config.size());
    if (document.HasParseError() || !document.IsObject()) {
        return -1;
    }
    auto member = [&document](const char* name) -> const rapidjson::Value* {
        auto it = document.FindMember(name);
        return it == document.MemberEnd() ? nullptr : &it->value;
    };
    if (const rapidjson::Value* value = member("enable")) {
        if (value->IsBool()) enable = value->GetBool();
    }
    std::string env_key;
    if (const rapidjson::Value* value = member("env_key")) {
        if (value->IsString()) env_key.assign(value->GetString(), value->GetStringLength());
    }
    if (const rapidjson::Value* value = member("zns_tag_key")) {
        if (value->IsString()) zns_tag_key.assign(value->GetString(), value->GetStringLength());
    }
    std::vector<std::string> values;
    if (const rapidjson::Value* value = member("values")) {
        if (value->IsArray()) {
            for (const rapidjson::Value& element : value->GetArray()) {
                if (element.IsString()) {
                    values.emplace_back(element.GetString(), element.GetStringLength());
                }
            }
        }
    }
    const char* env = getenv(env_key.c_str());
    if (env != nullptr) {
        env_value = env;
    }
    bool listed = false;
    for (const std::string& candidate : values) {
        listed |= candidate == env_value;
    }
    if (!listed) {
        enable = false;
    }
    return 0;
}

int IsolationNamingRevisor::Revise(std::vector<ServerNode>* servers) {
    if (!enable) {
        return 0;
    }
    std::vector<ServerNode> kept;
    std::map<std::string, std::string> tags;
    for (const ServerNode& server : *servers) {
        if (!_tag_splitter->Split(server.tag, &tags)) {
            LOG(WARNING) << "Fail to split server.tag: " << server.tag;
            continue;
        }
        auto it = tags.find(zns_tag_key);
        if (it != tags.end() && it->second == env_value) {
            kept.push_back(server);
        }
    }
    // No match: the client uses every server rather than none.
    if (!kept.empty()) {
        servers->swap(kept);
    }
    return 0;
}

}  // namespace rpc
}  // namespace zelno
