#include "zelno-rpc/builtin/zthreads_service.h"

#include "zelno-rpc/builtin/id_page.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zthread/task_meta.h"

namespace zelno {
namespace rpc {

namespace {

void PrintUsage(std::ostream& os) { os << "Use /zthreads/<zthread_id>"; }

void PrintZthread(std::ostream& os, uint64_t tid) { ::zthread::print_task(os, tid); }

}  // namespace

void ZthreadsService::default_method(::google::protobuf::RpcController* cntl_base,
                                     const ZthreadsRequest*, ZthreadsResponse*,
                                     ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    AnswerIdPage(static_cast<Controller*>(cntl_base), "path=%s is not a zthread id", PrintUsage,
                 PrintZthread);
}

}  // namespace rpc
}  // namespace zelno
