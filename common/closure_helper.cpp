#include "common/closure_helper.h"

#include "base/logging.h"
#include "zthread/zthread.h"

namespace tovrafs {

AsyncClosureGuard::~AsyncClosureGuard() {
    if (_done == nullptr) {
        return;
    }
    zthread_t tid;
    const int rc = zthread_start_background(&tid, nullptr, AsyncClosureGuard::run, _done);
    CHECK_EQ(0, rc) << "Fail to start zthread";
}

void* AsyncClosureGuard::run(void* arg) {
    static_cast<google::protobuf::Closure*>(arg)->Run();
    return nullptr;
}

}  // namespace tovrafs
