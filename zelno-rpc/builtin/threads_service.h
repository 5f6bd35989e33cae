// The page /threads: the stacks of every system thread of the process, as gdb prints them for
// this process id (added only when enable_threads_service is set). Blocks the calling zthread
// while gdb runs.

#pragma once

#include "proto/zelno/rpc/builtin_service.pb.h"

namespace zelno {
namespace rpc {

class ThreadsService : public threads {
public:
    void default_method(::google::protobuf::RpcController* cntl_base,
                        const ThreadsRequest* request, ThreadsResponse* response,
                        ::google::protobuf::Closure* done) override;
};

}  // namespace rpc
}  // namespace zelno
