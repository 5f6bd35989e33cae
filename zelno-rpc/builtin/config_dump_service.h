// The page /config_dump: everything the xDS manager holds, as the JSON form of a configuration
// dump (the same form a local xDS file has).

#pragma once

#include "proto/zelno/rpc/builtin_service.pb.h"

namespace zelno {
namespace rpc {

class ConfigDumpService : public config_dump {
public:
    void default_method(::google::protobuf::RpcController* cntl_base,
                        const ConfigDumpRequest* request, ConfigDumpResponse* response,
                        ::google::protobuf::Closure* done) override;
};

}  // namespace rpc
}  // namespace zelno
