// The page /mesh_service_discovery: the mesh configuration this process knows.
//
// Its default method answers the sidecar discovery query that other processes send (the
// configuration of one service as JSON, 304 when the caller has that version, 303 "Service Not
// Found" otherwise), and lists or dumps every service the xDS-lite manager holds. Its method
// xds_lite shows the configuration each dynamic channel of this process applied: builders publish
// it with ExposeXdsLite and withdraw it with HideXdsLite.
//
// Page methods run on any number of server threads; XdsLiteMap has one mutex.

#pragma once

#include <ostream>
#include <string>
#include <unordered_map>

#include "base/synchronization/lock.h"
#include "proto/zelno/rpc/builtin_service.pb.h"
#include "zelno-rpc/describable.h"

namespace mesh {
class MeshServiceDiscoveryInfo;
}  // namespace mesh

namespace zelno {
namespace rpc {

class HttpHeader;

struct ShowXdsLiteOptions {
    // Case-insensitive pattern found anywhere in a channel id; empty: every channel.
    std::string channel_id_regex;
};

// Channel id to the JSON of the mesh configuration its dynamic channel applied. Process-wide,
// never destroyed.
class XdsLiteMap : public Describable {
public:
    static XdsLiteMap* Instance();

    void Expose(const std::string& channel_id, const std::string& mesh_conf_json);
    void Hide(const std::string& channel_id);
    // {"xds_lites": [{"channel_id":"<id>","xds_lite":<json>},...]} over the matching channels;
    // false (the reason written instead) when the pattern is refused.
    bool DescribeJson(std::ostream& os, const ShowXdsLiteOptions& options) const;

private:
    std::unordered_map<std::string, std::string> _map;
    mutable base::Mutex _mutex;
};

void ExposeXdsLite(const std::string& channel_id, const std::string& mesh_conf_json);
void HideXdsLite(const std::string& channel_id);

// The request header `key` (any case), else the query parameter `key` (exact); null for neither.
const std::string* GetParam(const HttpHeader& http_request, const std::string& key);
// The proxy form of a proxyless configuration: one channel to the mesh endpoint.
void Proxyless2Proxy(const mesh::MeshServiceDiscoveryInfo& proxyless,
                     mesh::MeshServiceDiscoveryInfo& proxy);
// The largest route time-out among the routers of the first channel; 0 when there is none.
int GetMaxRouteTimeoutMs(const mesh::MeshServiceDiscoveryInfo& info);

class MeshServiceDiscoveryService : public mesh_service_discovery {
public:
    void default_method(::google::protobuf::RpcController* cntl_base,
                        const XdsLiteDumpRequest* request, XdsLiteDumpResponse* response,
                        ::google::protobuf::Closure* done) override;
    void xds_lite(::google::protobuf::RpcController* cntl_base,
                  const XdsLiteDumpRequest* request, XdsLiteDumpResponse* response,
                  ::google::protobuf::Closure* done) override;
};

}  // namespace rpc
}  // namespace zelno
