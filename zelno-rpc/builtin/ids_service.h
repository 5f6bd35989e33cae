// The page /ids/<call id>: the state of one call id, or without an id the usage of the id pool.
// Plain text always.

#pragma once

#include "proto/zelno/rpc/builtin_service.pb.h"

namespace zelno {
namespace rpc {

class IdsService : public ids {
public:
    void default_method(::google::protobuf::RpcController* cntl_base, const IdsRequest* request,
                        IdsResponse* response, ::google::protobuf::Closure* done) override;
};

}  // namespace rpc
}  // namespace zelno
