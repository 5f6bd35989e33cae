#include "zelno-rpc/builtin/version_service.h"

#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/server.h"

namespace zelno {
namespace rpc {

void VersionService::default_method(::google::protobuf::RpcController* cntl_base,
                                    const VersionRequest*, VersionResponse*,
                                    ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    cntl->http_response().set_content_type("text/plain");
    const std::string& text = _server->version();
    cntl->response_attachment().append(text.empty() ? std::string("unknown") : text);
}

}  // namespace rpc
}  // namespace zelno
