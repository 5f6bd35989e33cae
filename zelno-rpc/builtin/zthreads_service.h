// The page /zthreads/<id>: the state of one user thread as the thread library prints it. Plain
// text always.

#pragma once

#include "proto/zelno/rpc/builtin_service.pb.h"

namespace zelno {
namespace rpc {

class ZthreadsService : public zthreads {
public:
    void default_method(::google::protobuf::RpcController* cntl_base,
                        const ZthreadsRequest* request, ZthreadsResponse* response,
                        ::google::protobuf::Closure* done) override;
};

}  // namespace rpc
}  // namespace zelno
