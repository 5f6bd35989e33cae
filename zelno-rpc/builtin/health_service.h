// The page /health: "OK", or the report of the server's health reporter when it has one.

#pragma once

#include "proto/zelno/rpc/builtin_service.pb.h"

namespace zelno {
namespace rpc {

class HealthService : public health {
public:
    void default_method(::google::protobuf::RpcController* cntl_base,
                        const HealthRequest* request, HealthResponse* response,
                        ::google::protobuf::Closure* done) override;
};

}  // namespace rpc
}  // namespace zelno
