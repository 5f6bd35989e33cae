#include "zelno-rpc/builtin/mesh_service_discovery_service.h"

#include <algorithm>
#include <mutex>
#include <sstream>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/logging.h"
#include "base/memory/leaky_singleton.h"
#include "proto/mesh/xds_lite.pb.h"
#include "protobuf-json/src/pb_to_json.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/regex.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/uri.h"
#include "zelno-rpc/xds/xds_lite_manager.h"

namespace zelno {
namespace rpc {

namespace {

// The JSON string literal of `text`, quotes included.
std::string JsonString(const std::string& text) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return std::string(buffer.GetString(), buffer.GetSize());
}

// The JSON of a record; false with the converter's text in *error.
bool RecordToJson(const mesh::MeshServiceDiscoveryInfo& info, std::string* json,
                  std::string* error) {
    json->clear();
    return ProtoMessageToJson(info, json, error);
}

// Every known service as {"zns_list":[{"zns_name":"a"},...]} after "xds zns list:".
void ListServices(Controller* cntl, xds::XdsLiteManager* manager) {
    const xds::XdsLiteManager::DumpResult all = manager->DumpXdsLite("*", true);
    cntl->http_response().set_content_type("text/plain");
    if (all.empty()) {
        cntl->response_attachment().append("xds zns list is empty");
        return;
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("zns_list");
    writer.StartArray();
    for (const auto& entry : all) {
        writer.StartObject();
        writer.Key("zns_name");
        writer.String(entry.first.data(), static_cast<rapidjson::SizeType>(entry.first.size()));
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    cntl->response_attachment().append("xds zns list:");
    cntl->response_attachment().append(buffer.GetString(), buffer.GetSize());
}

}  // namespace

// ---------------------------------------------------------------------------------- XdsLiteMap

XdsLiteMap* XdsLiteMap::Instance() { return base::get_leaky_singleton<XdsLiteMap>(); }

void XdsLiteMap::Expose(const std::string& channel_id, const std::string& mesh_conf_json) {
    std::lock_guard<base::Mutex> guard(_mutex);
    _map[channel_id] = mesh_conf_json;
}

void XdsLiteMap::Hide(const std::string& channel_id) {
    std::lock_guard<base::Mutex> guard(_mutex);
    _map.erase(channel_id);
}

bool XdsLiteMap::DescribeJson(std::ostream& os, const ShowXdsLiteOptions& options) const {
    // The pattern comes from a query: Regex caps its length and bounds every match.
    Regex regex;
    const bool has_regex = !options.channel_id_regex.empty();
    if (has_regex) {
        std::string reason;
        if (!regex.Init(options.channel_id_regex, reason)) {
            os << "Channel id regex is invalid:" << options.channel_id_regex
               << " reason:" << reason;
            return false;
        }
    }
    std::lock_guard<base::Mutex> guard(_mutex);
    os << "{\"xds_lites\": [";
    bool first = true;
    for (const auto& entry : _map) {
        if (has_regex && !regex.Match(entry.first)) {
            continue;
        }
        if (!first) {
            os << ',';
        }
        first = false;
        // Channel ids come from users' options: escaped, so the page stays JSON.
        os << "{\"channel_id\":" << JsonString(entry.first) << ",\"xds_lite\":" << entry.second
           << '}';
    }
    os << "]}";
    return true;
}

void ExposeXdsLite(const std::string& channel_id, const std::string& mesh_conf_json) {
    XdsLiteMap::Instance()->Expose(channel_id, mesh_conf_json);
}

void HideXdsLite(const std::string& channel_id) { XdsLiteMap::Instance()->Hide(channel_id); }

// ------------------------------------------------------------------------------------- helpers

const std::string* GetParam(const HttpHeader& http_request, const std::string& key) {
    const std::string* value = http_request.GetHeader(key);
    if (value != nullptr) {
        return value;
    }
    return http_request.uri().GetQuery(key);
}

int GetMaxRouteTimeoutMs(const mesh::MeshServiceDiscoveryInfo& info) {
    if (info.channels_size() == 0 || !info.channels(0).has_route_discovery()) {
        return 0;
    }
    int max_timeout_ms = 0;
    for (const mesh::Router& router : info.channels(0).route_discovery().routers()) {
        if (router.has_route() && router.route().has_timeout_ms()) {
            max_timeout_ms = std::max(max_timeout_ms, router.route().timeout_ms());
        }
    }
    return max_timeout_ms;
}

void Proxyless2Proxy(const mesh::MeshServiceDiscoveryInfo& proxyless,
                     mesh::MeshServiceDiscoveryInfo& proxy) {
    proxy.set_service_name(proxyless.service_name());
    proxy.set_mesh_version(proxyless.mesh_version());
    proxy.set_traffic_mode(mesh::PROXY_MODE);
    *proxy.mutable_mesh_endpoint() = proxyless.mesh_endpoint();
    mesh::MeshServiceConf* channel = proxy.add_channels();
    channel->set_channel_id("");
    mesh::ClusterDiscovery* cluster = channel->mutable_cluster();
    cluster->set_lb_type("rr");
    cluster->set_use_rero(proxy.mesh_endpoint().use_rero());
    cluster->mutable_route()->set_timeout_ms(GetMaxRouteTimeoutMs(proxyless));
}

// ------------------------------------------------------------------------------------ the page

void MeshServiceDiscoveryService::default_method(::google::protobuf::RpcController* cntl_base,
                                                 const XdsLiteDumpRequest*,
                                                 XdsLiteDumpResponse*,
                                                 ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    const HttpHeader& request = cntl->http_request();
    xds::XdsLiteManager* manager = xds::XdsLiteManager::Instance();
    if (manager == nullptr) {
        LOG(WARNING) << "xds lite manager instance is null";
        cntl->SetFailed(EXDSERROR, "xds lite manager instance is null");
        return;
    }
    const std::string* raw_name = GetParam(request, "zns_name");
    if (raw_name == nullptr) {
        ListServices(cntl, manager);
        return;
    }
    if (LOG_IS_ON(INFO)) {
        const std::string* agent = request.GetHeader("User-Agent");
        LOG(INFO) << "xds_lite Query: " << request.uri().query()
                  << ", User-Agent: " << (agent != nullptr ? *agent : std::string("-"));
    }
    const std::string name = UrlEncode::Decode(*raw_name);
    const std::string* last_version = GetParam(request, "last_mesh_version");
    const URI& uri = request.uri();
    const bool dump = uri.GetQuery("dump_proxyless_conf") != nullptr ||
                      uri.GetQuery("dump_envoy_conf") != nullptr;
    const bool ignore_server_status = uri.GetQuery("ignore_server_status") != nullptr;
    const xds::XdsLiteManager::DumpResult result =
        manager->DumpXdsLite(name, ignore_server_status);

    if (name.empty() || name == "*") {
        std::string body = "{";
        bool first = true;
        for (const auto& entry : result) {
            std::string json;
            std::string error;
            if (entry.second == nullptr || !RecordToJson(*entry.second, &json, &error)) {
                LOG(WARNING) << "ProtoMessageToJson failed for " << entry.first
                             << ". error: " << error;
                json = "{}";
            }
            if (!first) {
                body.push_back(',');
            }
            first = false;
            body.append(JsonString(entry.first)).append(":").append(json);
        }
        body.push_back('}');
        cntl->http_response().set_content_type("application/json");
        cntl->http_response().set_status_code(200);
        cntl->response_attachment().append(body);
        return;
    }

    auto it = result.find(name);
    if (it != result.end() && it->second != nullptr) {
        const mesh::MeshServiceDiscoveryInfo& record = *it->second;
        if (last_version != nullptr && !last_version->empty() &&
            UrlEncode::Decode(*last_version) == record.mesh_version()) {
            cntl->http_response().set_status_code(304);
            cntl->http_response().SetHeader("mesh-version", record.mesh_version());
            return;
        }
        std::string json;
        std::string error;
        if (record.has_mesh_endpoint() && !dump) {
            mesh::MeshServiceDiscoveryInfo proxy;
            Proxyless2Proxy(record, proxy);
            if (!RecordToJson(proxy, &json, &error)) {
                LOG(WARNING) << "[proxy] ProtoMessageToJson failed for " << name
                             << ". error: " << error;
                json.clear();
            }
        } else if (!RecordToJson(record, &json, &error)) {
            LOG(WARNING) << "[proxyless] ProtoMessageToJson failed for " << name
                         << ". error: " << error;
            json.clear();
        }
        if (!json.empty()) {
            LOG(INFO) << "Response of ZNS: " << name << " is: " << json;
            cntl->http_response().set_status_code(200);
            cntl->http_response().set_content_type("application/json");
            cntl->http_response().SetHeader("mesh-version", record.mesh_version());
            cntl->response_attachment().append(json);
            return;
        }
    }
    cntl->http_response().set_status_code(303);
    cntl->response_attachment().append("Service Not Found");
}

void MeshServiceDiscoveryService::xds_lite(::google::protobuf::RpcController* cntl_base,
                                           const XdsLiteDumpRequest*, XdsLiteDumpResponse*,
                                           ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    ShowXdsLiteOptions options;
    if (auto channel_id = cntl->http_request().uri().GetDecodedQuery("channel_id")) {
        options.channel_id_regex = *channel_id;
    }
    std::ostringstream os;
    const bool is_json = XdsLiteMap::Instance()->DescribeJson(os, options);
    cntl->http_response().set_content_type(is_json ? "application/json" : "text/plain");
    cntl->response_attachment().append(os.str());
}

}  // namespace rpc
}  // namespace zelno
