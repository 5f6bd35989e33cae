#include "zelno-rpc/builtin/ids_service.h"

#include "base/iobuf_builder.h"
#include "zelno-rpc/builtin/path_id.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/http_header.h"
#include "zthread/id.h"

namespace zelno {
namespace rpc {

void IdsService::default_method(::google::protobuf::RpcController* cntl_base, const IdsRequest*,
                                IdsResponse*, ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    cntl->http_response().set_content_type("text/plain");
    const std::string& path = cntl->http_request().unresolved_path();
    base::IOBufBuilder os;
    if (path.empty()) {
        os << "# Use /ids/<call_id>\n";
        ::zthread::id_pool_status(os);
    } else {
        uint64_t value = 0;
        if (!ParseIdOfPath(path, &value)) {
            cntl->SetFailed(ENOMETHOD, "path=%s is not a zthread_id", path.c_str());
            return;
        }
        zthread_id_t id;
        id.value = value;
        ::zthread::id_status(id, os);
    }
    os.move_to(cntl->response_attachment());
}

}  // namespace rpc
}  // namespace zelno
