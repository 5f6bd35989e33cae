// The page /index (also the bare root path): every built-in page with its path and a one-line
// description, for curl. A browser gets the status page instead, and the list of the pages that
// have no tab of their own under the tab "more" (/index?as_more).

#pragma once

#include "proto/zelno/rpc/builtin_service.pb.h"
#include "zelno-rpc/builtin/tabbed.h"

namespace zelno {
namespace rpc {

class IndexService : public index, public Tabbed {
public:
    void default_method(::google::protobuf::RpcController* cntl_base, const IndexRequest* request,
                        IndexResponse* response, ::google::protobuf::Closure* done) override;
    void GetTabInfo(TabInfoList* info_list) const override;
};

}  // namespace rpc
}  // namespace zelno
