// The page /sockets/<id>: the internals of one socket, or without an id the usage of the socket
// object pool. Plain text always. Created and owned by its server; calls may run at once.

#pragma once

#include "proto/zelno/rpc/builtin_service.pb.h"

namespace zelno {
namespace rpc {

class SocketsService : public sockets {
public:
    void default_method(::google::protobuf::RpcController* cntl_base,
                        const SocketsRequest* request, SocketsResponse* response,
                        ::google::protobuf::Closure* done) override;
};

}  // namespace rpc
}  // namespace zelno
