// The page /vlog: every VLOG site of the process with its module and line, its current and
// required verbosity and whether it logs.

#pragma once

#include "proto/zelno/rpc/builtin_service.pb.h"

namespace zelno {
namespace rpc {

class VLogService : public vlog {
public:
    void default_method(::google::protobuf::RpcController* cntl_base, const VLogRequest* request,
                        VLogResponse* response, ::google::protobuf::Closure* done) override;
};

}  // namespace rpc
}  // namespace zelno
