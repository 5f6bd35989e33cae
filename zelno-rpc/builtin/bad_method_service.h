// The answer to a request that names a service but no usable method: fails the call with the
// list of the methods the service has. The protocols call no_method without a done closure.

#pragma once

#include "proto/zelno/rpc/builtin_service.pb.h"

namespace zelno {
namespace rpc {

class BadMethodService : public badmethod {
public:
    void no_method(::google::protobuf::RpcController* cntl_base,
                   const BadMethodRequest* request, BadMethodResponse* response,
                   ::google::protobuf::Closure* done) override;
};

}  // namespace rpc
}  // namespace zelno
