// The page /protobufs: the service and message types behind a server's own services, listed, and
// the text definition of each at /protobufs/<full name>. The definitions are collected once, when
// the server adds its built-in services; the service must not outlive its server.

#pragma once

#include <map>
#include <string>

#include "proto/zelno/rpc/builtin_service.pb.h"

namespace zelno {
namespace rpc {

class Server;

class ProtobufsService : public protobufs {
public:
    explicit ProtobufsService(Server* server);
    void default_method(::google::protobuf::RpcController* cntl_base,
                        const ProtobufsRequest* request, ProtobufsResponse* response,
                        ::google::protobuf::Closure* done) override;

private:
    typedef std::map<std::string, std::string> Map;
    int Init();

    Server* _server;  // not owned
    Map _map;         // full name of a service or message type -> its text definition
};

}  // namespace rpc
}  // namespace zelno
