#include "zelno-rpc/builtin/bad_server_service.h"

#include <map>
#include <string>
#include <vector>

#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/naming_service_thread.h"
#include "zelno-rpc/errno.h"

namespace zelno {
namespace rpc {

void BadServerService::get_servers(::google::protobuf::RpcController* cntl_base,
                                   const BadServerRequest* request, BadServerResponse* response,
                                   ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    if (request->ns_url_size() == 0) {
        cntl->SetFailed(EREQUEST, "%s", "service_name is null");
        return;
    }
    std::map<std::string, std::vector<base::EndPoint>> bad_servers;
    for (const std::string& url : request->ns_url()) {
        bad_servers[url];
    }
    GetAllBadServers(&bad_servers);
    for (const auto& entry : bad_servers) {
        if (entry.second.empty()) {
            continue;
        }
        BadServerResponseItem* item = response->add_service();
        for (const base::EndPoint& point : entry.second) {
            item->add_bad_server(base::endpoint2str(point).c_str());
        }
        item->set_ns_url(entry.first);
    }
}

}  // namespace rpc
}  // namespace zelno
