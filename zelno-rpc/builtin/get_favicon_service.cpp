#include "zelno-rpc/builtin/get_favicon_service.h"

#include "base/iobuf.h"
#include "zelno-rpc/builtin/js_assets.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/http_header.h"

namespace zelno {
namespace rpc {

void GetFaviconService::default_method(::google::protobuf::RpcController* cntl_base,
                                       const ::favicon::GetFaviconRequest*,
                                       ::favicon::GetFaviconResponse*,
                                       ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    cntl->http_response().set_content_type("image/x-icon");
    cntl->response_attachment().clear();
    cntl->response_attachment().append(*favicon_iobuf());
}

}  // namespace rpc
}  // namespace zelno
