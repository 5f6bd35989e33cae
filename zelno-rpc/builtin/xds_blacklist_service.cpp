#include "zelno-rpc/builtin/xds_blacklist_service.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "base/logging.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/uri.h"
#include "zelno-rpc/xds/xds_lite_manager.h"

namespace zelno {
namespace rpc {

namespace {

const char S_OP_ADD[] = "add";
const char S_OP_DELETE[] = "delete";

// The print page's body, appended to the response.
void PrintBlackList(Controller* cntl) {
    xds::XdsLiteManager* manager = xds::XdsLiteManager::Instance();
    if (manager == nullptr) {
        return;
    }
    std::vector<std::string> names;
    manager->PrintZnsBlackList(names);
    std::string body = "black list size : " + std::to_string(names.size()) + "\n";
    body.append("black list : \n");
    for (const std::string& name : names) {
        body.append(name).append("\n");
    }
    cntl->response_attachment().append(body);
}

// Who may change the list: the server authenticated the caller, or the caller is on this host,
// or it came through the internal port (which operators keep off the public network).
bool IsOperator(const Controller* cntl) {
    if (cntl->auth_context() != nullptr) {
        return true;
    }
    const base::EndPoint& remote = cntl->remote_side();
    if ((ntohl(base::ip2int(remote.ip)) >> 24) == 127) {
        return true;
    }
    const Server* server = cntl->server();
    return server != nullptr && server->options().internal_port >= 0 &&
           cntl->local_side().port == server->options().internal_port;
}

}  // namespace

void XdsBlackListService::handle(::google::protobuf::RpcController* cntl_base,
                                 const XdsBlackListRequest*, XdsBlackListResponse*,
                                 ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    cntl->http_response().set_content_type("text/plain");
    const URI& uri = cntl->http_request().uri();
    std::string name;
    std::string op;
    const std::string* zns_name = uri.GetQuery("zns_name");
    const std::string* operator_word = uri.GetQuery("operator");
    if (zns_name != nullptr && operator_word != nullptr) {
        name = UrlEncode::Decode(*zns_name);
        op = *operator_word;
    } else if (const std::string* add = uri.GetQuery("black_list_add")) {
        name = UrlEncode::Decode(*add);
        op = S_OP_ADD;
    } else if (const std::string* del = uri.GetQuery("black_list_del")) {
        name = *del == "all" ? std::string("*") : UrlEncode::Decode(*del);
        op = S_OP_DELETE;
    } else {
        LOG(INFO) << "input parameter is error";
        cntl->SetFailed(ENOMETHOD, "input parameter is error");
        return;
    }
    if (op != S_OP_ADD && op != S_OP_DELETE) {
        cntl->SetFailed(ENOMETHOD, "operator is not available by `%s'", name.c_str());
        return;
    }
    // A GET (a crawler, a prefetching browser, a link in a chat) must never change what the
    // process serves: it gets the list, and 405 says that nothing was done.
    if (cntl->http_request().method() != HTTP_METHOD_POST) {
        cntl->http_response().set_status_code(405);
        cntl->http_response().SetHeader("Allow", "POST");
        PrintBlackList(cntl);
        return;
    }
    if (!IsOperator(cntl)) {
        LOG(WARNING) << "Refuse to change the xds black list for " << cntl->remote_side()
                     << ": not an operator";
        cntl->SetFailed(SYS_EPERM, "black list changes need an operator");
        return;
    }
    xds::XdsLiteManager* manager = xds::XdsLiteManager::Instance();
    if (manager == nullptr) {
        LOG(WARNING) << "xds lite manager instance is null";
        cntl->SetFailed(EXDSERROR, "xds lite manager instance is null");
        return;
    }
    manager->HandleZnsBlackList(name, op == S_OP_ADD ? xds::XDS_ADD : xds::XDS_DELETE);
    cntl->response_attachment().append("handle black list done");
}

void XdsBlackListService::print(::google::protobuf::RpcController* cntl_base,
                                const XdsBlackListRequest*, XdsBlackListResponse*,
                                ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    cntl->http_response().set_content_type("text/plain");
    PrintBlackList(cntl);
}

}  // namespace rpc
}  // namespace zelno
