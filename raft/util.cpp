#include "raft/util.h"

#include "base/errno.h"
#include "base/logging.h"
#include "zthread/zthread.h"

namespace raft {
namespace {

void* run_closure(void* arg) {
    google::protobuf::Closure* const done = static_cast<google::protobuf::Closure*>(arg);
    if (done != nullptr) {
        done->Run();
    }
    return nullptr;
}

void start_closure(google::protobuf::Closure* done, zthread_attr_t attr) {
    zthread_t tid;
    const int rc = zthread_start_background(&tid, &attr, run_closure, done);
    if (rc != 0) {
        LOG(ERROR) << "Fail to start zthread, " << berror(rc);
        run_closure(done);
    }
}

}  // namespace

void run_closure_in_zthread(google::protobuf::Closure* done, bool in_pthread) {
    start_closure(done, in_pthread ? ZTHREAD_ATTR_PTHREAD : ZTHREAD_ATTR_NORMAL);
}

void run_closure_in_zthread_nosig(google::protobuf::Closure* done, bool in_pthread) {
    zthread_attr_t attr = in_pthread ? ZTHREAD_ATTR_PTHREAD : ZTHREAD_ATTR_NORMAL;
    attr.flags |= ZTHREAD_NOSIGNAL;
    start_closure(done, attr);
}

}  // namespace raft
