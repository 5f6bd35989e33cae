#include "zelno-rpc/builtin/health_service.h"

#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/health_reporter.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/server.h"

namespace zelno {
namespace rpc {

void HealthService::default_method(::google::protobuf::RpcController* cntl_base,
                                   const HealthRequest*, HealthResponse*,
                                   ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    const Server* server = cntl->server();
    if (server != nullptr && server->options().health_reporter != nullptr) {
        server->options().health_reporter->GenerateReport(cntl, done_guard.release());
        return;
    }
    cntl->http_response().set_content_type("text/plain");
    cntl->response_attachment().append("OK");
}

}  // namespace rpc
}  // namespace zelno
