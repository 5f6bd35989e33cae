#include "zelno-rpc/builtin/list_service.h"

#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/server.h"

namespace zelno {
namespace rpc {

void ListService::default_method(::google::protobuf::RpcController*, const ListRequest*,
                                 ListResponse* response, ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    std::vector<google::protobuf::Service*> services;
    _server->ListServices(&services);
    for (google::protobuf::Service* service : services) {
        service->GetDescriptor()->CopyTo(response->add_service());
    }
}

}  // namespace rpc
}  // namespace zelno
