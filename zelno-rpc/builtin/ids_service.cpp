#include "zelno-rpc/builtin/ids_service.h"

#include "zelno-rpc/builtin/id_page.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zthread/id.h"

namespace zelno {
namespace rpc {

namespace {

void PrintIdPool(std::ostream& os) {
    os << "# Use /ids/<call_id>\n";
    ::zthread::id_pool_status(os);
}

void PrintId(std::ostream& os, uint64_t value) {
    zthread_id_t id;
    id.value = value;
    ::zthread::id_status(id, os);
}

}  // namespace

void IdsService::default_method(::google::protobuf::RpcController* cntl_base, const IdsRequest*,
                                IdsResponse*, ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    AnswerIdPage(static_cast<Controller*>(cntl_base), "path=%s is not a zthread_id", PrintIdPool,
                 PrintId);
}

}  // namespace rpc
}  // namespace zelno
