// The page /version: the server's version text, or "unknown" when none was set.

#pragma once

#include "proto/zelno/rpc/builtin_service.pb.h"

namespace zelno {
namespace rpc {

class Server;

class VersionService : public version {
public:
    // `server` owns this service and outlives it.
    explicit VersionService(Server* server) : _server(server) {}
    void default_method(::google::protobuf::RpcController* cntl_base,
                        const VersionRequest* request, VersionResponse* response,
                        ::google::protobuf::Closure* done) override;

private:
    Server* _server;
};

}  // namespace rpc
}  // namespace zelno
