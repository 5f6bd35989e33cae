#include "zelno-rpc/builtin/zthreads_service.h"

#include "base/iobuf_builder.h"
#include "zelno-rpc/builtin/path_id.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/http_header.h"
#include "zthread/task_meta.h"

namespace zelno {
namespace rpc {

void ZthreadsService::default_method(::google::protobuf::RpcController* cntl_base,
                                     const ZthreadsRequest*, ZthreadsResponse*,
                                     ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    cntl->http_response().set_content_type("text/plain");
    const std::string& path = cntl->http_request().unresolved_path();
    base::IOBufBuilder os;
    if (path.empty()) {
        os << "Use /zthreads/<zthread_id>";
    } else {
        uint64_t tid = 0;
        if (!ParseIdOfPath(path, &tid)) {
            cntl->SetFailed(ENOMETHOD, "path=%s is not a zthread id", path.c_str());
            return;
        }
        ::zthread::print_task(os, tid);
    }
    os.move_to(cntl->response_attachment());
}

}  // namespace rpc
}  // namespace zelno
