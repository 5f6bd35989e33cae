#include "zelno-rpc/builtin/builtin_service_extension.h"

#include <google/protobuf/service.h>

namespace zelno {
namespace rpc {

BuiltinServiceExtension* BuiltinServiceExtension::Instance() {
    static BuiltinServiceExtension* const instance = new BuiltinServiceExtension;
    return instance;
}

int BuiltinServiceExtension::Register(Generator generator) {
    std::lock_guard<std::mutex> guard(_mu);
    if (_server_started || generator == nullptr) {
        return -1;
    }
    _builtin_service_generators.insert(generator);
    return 0;
}

std::vector<std::unique_ptr<google::protobuf::Service>> BuiltinServiceExtension::Get() {
    std::lock_guard<std::mutex> guard(_mu);
    _server_started = true;
    std::vector<std::unique_ptr<google::protobuf::Service>> services;
    services.reserve(_builtin_service_generators.size());
    for (Generator generator : _builtin_service_generators) {
        services.emplace_back(generator());
    }
    return services;
}

}  // namespace rpc
}  // namespace zelno
