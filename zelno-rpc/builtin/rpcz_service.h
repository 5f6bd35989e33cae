// The page /rpcz: recently stored request spans, listed by time with filters, or the timeline of
// one trace (server spans with the client calls made inside them, annotations interleaved); the
// switches that turn span storage on and off (an operator's act), the span database's statistics
// and the choice of decimal or hexadecimal log ids. Reads the span database; no state of its own.

#pragma once

#include <gflags/gflags_declare.h>

#include "proto/zelno/rpc/builtin_service.pb.h"
#include "zelno-rpc/builtin/tabbed.h"

namespace zelno {
namespace rpc {

DECLARE_bool(rpcz_hex_log_id);

class RpczService : public rpcz, public Tabbed {
public:
    void enable(::google::protobuf::RpcController* cntl_base, const RpczRequest* request,
                RpczResponse* response, ::google::protobuf::Closure* done) override;
    void disable(::google::protobuf::RpcController* cntl_base, const RpczRequest* request,
                 RpczResponse* response, ::google::protobuf::Closure* done) override;
    void stats(::google::protobuf::RpcController* cntl_base, const RpczRequest* request,
               RpczResponse* response, ::google::protobuf::Closure* done) override;
    void hex_log_id(::google::protobuf::RpcController* cntl_base, const RpczRequest* request,
                    RpczResponse* response, ::google::protobuf::Closure* done) override;
    void dec_log_id(::google::protobuf::RpcController* cntl_base, const RpczRequest* request,
                    RpczResponse* response, ::google::protobuf::Closure* done) override;
    void default_method(::google::protobuf::RpcController* cntl_base, const RpczRequest* request,
                        RpczResponse* response, ::google::protobuf::Closure* done) override;

    void GetTabInfo(TabInfoList* info_list) const override;
};

}  // namespace rpc
}  // namespace zelno
