// The page /status: the answering server's error count outside services, its connection count,
// its concurrency limit, and for every user service its description and the statistics of each
// method. Created and owned by its server; calls may run at once on any threads.

#pragma once

#include "proto/zelno/rpc/builtin_service.pb.h"
#include "zelno-rpc/builtin/tabbed.h"

namespace zelno {
namespace rpc {

class StatusService : public status, public Tabbed {
public:
    void default_method(::google::protobuf::RpcController* cntl_base, const StatusRequest* request,
                        StatusResponse* response, ::google::protobuf::Closure* done) override;
    void GetTabInfo(TabInfoList* info_list) const override;
};

}  // namespace rpc
}  // namespace zelno
