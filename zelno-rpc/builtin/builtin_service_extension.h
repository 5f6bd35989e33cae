// The process-wide list of services that every server adds to its built-in pages, after its own.
// A program registers a generator (a function making a new service) before its servers start;
// each server with built-in services calls Get() once, at its first start, and owns what it gets.
// Thread-safe.

#pragma once

#include <memory>
#include <set>
#include <vector>

#include <mutex>

namespace google {
namespace protobuf {
class Service;
}  // namespace protobuf
}  // namespace google

namespace zelno {
namespace rpc {

class BuiltinServiceExtension {
public:
    typedef google::protobuf::Service* (*Generator)();

    // Created on first use, never destroyed.
    static BuiltinServiceExtension* Instance();

    // Adds a generator (a generator is held at most once). 0; -1 once a server has asked for the
    // services, since servers that started already would never see it.
    int Register(Generator generator);

    // One new service per generator, in the set's order; marks the registry as asked.
    std::vector<std::unique_ptr<google::protobuf::Service>> Get();

private:
    BuiltinServiceExtension() : _server_started(false) {}
    BuiltinServiceExtension(const BuiltinServiceExtension&) = delete;
    BuiltinServiceExtension& operator=(const BuiltinServiceExtension&) = delete;

    std::set<Generator> _builtin_service_generators;
    std::mutex _mu;
    bool _server_started;
};

}  // namespace rpc
}  // namespace zelno
