// /bad_servers/get_servers: for naming-service URLs, the servers whose connections have failed.

#pragma once

#include "proto/zelno/rpc/builtin_service.pb.h"

namespace zelno {
namespace rpc {

class BadServerService : public bad_servers {
public:
    void get_servers(::google::protobuf::RpcController* cntl_base,
                     const BadServerRequest* request, BadServerResponse* response,
                     ::google::protobuf::Closure* done) override;
};

}  // namespace rpc
}  // namespace zelno
