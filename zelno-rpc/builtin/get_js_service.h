// /js/<script>: the scripts the built-in pages load, from memory, with cache headers; jQuery,
// flot and viz.js also gzip-compressed for clients that accept it and revalidated by their fixed
// modification time. Stateless; calls may run at once on any threads.

#pragma once

#include <stdint.h>

#include "proto/zelno/rpc/get_js.pb.h"

namespace zelno {
namespace rpc {

class HttpHeader;

class GetJsService : public js {
public:
    void sorttable(::google::protobuf::RpcController* cntl_base, const GetJsRequest* request,
                   GetJsResponse* response, ::google::protobuf::Closure* done) override;
    void jquery_min(::google::protobuf::RpcController* cntl_base, const GetJsRequest* request,
                    GetJsResponse* response, ::google::protobuf::Closure* done) override;
    void flot_min(::google::protobuf::RpcController* cntl_base, const GetJsRequest* request,
                  GetJsResponse* response, ::google::protobuf::Closure* done) override;
    void viz_min(::google::protobuf::RpcController* cntl_base, const GetJsRequest* request,
                 GetJsResponse* response, ::google::protobuf::Closure* done) override;
};

// Sets "Date" to now and "Expires" to now plus `seconds`, replacing earlier values.
void SetExpires(HttpHeader* response_header, int64_t seconds);

}  // namespace rpc
}  // namespace zelno
