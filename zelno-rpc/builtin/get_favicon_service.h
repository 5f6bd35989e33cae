// /favicon.ico: the program's icon, from memory. Stateless; calls may run at once.

#pragma once

#include "proto/zelno/rpc/get_favicon.pb.h"

namespace zelno {
namespace rpc {

class GetFaviconService : public ::favicon::ico {
public:
    void default_method(::google::protobuf::RpcController* cntl_base,
                        const ::favicon::GetFaviconRequest* request,
                        ::favicon::GetFaviconResponse* response,
                        ::google::protobuf::Closure* done) override;
};

}  // namespace rpc
}  // namespace zelno
