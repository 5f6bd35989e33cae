// The page /list: the descriptors of the server's own services (neither built-in nor RESTful
// tables), as the response message. Must not outlive its server.

#pragma once

#include "proto/zelno/rpc/builtin_service.pb.h"

namespace zelno {
namespace rpc {

class Server;

class ListService : public list {
public:
    explicit ListService(Server* server) : _server(server) {}
    void default_method(::google::protobuf::RpcController* cntl_base, const ListRequest* request,
                        ListResponse* response, ::google::protobuf::Closure* done) override;

private:
    Server* _server;  // not owned
};

}  // namespace rpc
}  // namespace zelno
