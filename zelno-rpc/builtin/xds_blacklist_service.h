// The page /xds_blacklist: operators put mesh services on the xDS-lite manager's black list
// (/xds_blacklist/handle) and print it (/xds_blacklist/print). A black-listed service is no
// longer served from the mesh configuration; the discovery page answers "Service Not Found".
//
// A change is made only by a POST from an operator: a caller the server authenticated, a caller
// on the loopback interface, or one that came in through the server's internal port. Any other
// request to handle changes nothing and gets the list printed. Holds no state: the manager's
// lock guards the list; methods run on any number of server threads.

#pragma once

#include "proto/zelno/rpc/builtin_service.pb.h"

namespace zelno {
namespace rpc {

class XdsBlackListService : public xds_blacklist {
public:
    void handle(::google::protobuf::RpcController* cntl_base, const XdsBlackListRequest* request,
                XdsBlackListResponse* response, ::google::protobuf::Closure* done) override;
    void print(::google::protobuf::RpcController* cntl_base, const XdsBlackListRequest* request,
               XdsBlackListResponse* response, ::google::protobuf::Closure* done) override;
};

}  // namespace rpc
}  // namespace zelno
