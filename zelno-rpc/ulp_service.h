// zelno::rpc::UlpService: the base of the handler a server names in ServerOptions::ulp_service to
// serve the ulp protocol, whose requests carry no method name the server could route by. The
// protocol's server side calls ProcessUlpRequest once per request. The handler may keep statistics of
// its own (a MethodStatus exposed under the server's prefix and its class name) and asks the
// protocol to reserve additional_space bytes behind each request's completion for its own use.
//
// Created by the user; owned by the server once its options are given to Start.

#pragma once

#include <stddef.h>

#include <string>

#include "base/strings/string_piece.h"
#include "zelno-rpc/describable.h"

namespace zelno {
namespace rpc {

class Controller;
class MethodStatus;
class Server;
class UlpMessage;
class UlpClosure;

struct UlpServiceOptions {
    UlpServiceOptions() : generate_status(false), additional_space(0) {}
    UlpServiceOptions(bool generate_status2, size_t additional_space2)
        : generate_status(generate_status2), additional_space(additional_space2) {}
    bool generate_status;     // keep a MethodStatus of the handler
    size_t additional_space;  // bytes reserved behind each UlpClosure
};

class UlpService : public Describable {
public:
    // With statistics, no additional space.
    UlpService();
    explicit UlpService(const UlpServiceOptions& options);
    ~UlpService() override;

    // Fills *response (or fails controller) and calls done->Run() exactly once, at any time and
    // from any thread. Called concurrently for different requests.
    virtual void ProcessUlpRequest(const Server& server, Controller* controller,
                                    const UlpMessage& request, UlpMessage* response,
                                    UlpClosure* done) = 0;

    // The demangled class name of the handler.
    void Describe(std::ostream& os, const DescribeOptions& options) const override;

    // Remembers the class name and, with statistics, exposes them as prefix + "_" + class name.
    void Expose(const base::StringPiece& prefix);

    MethodStatus* status() const { return _status; }
    size_t additional_space() const { return _additional_space; }
    const std::string& cached_name() const { return _cached_name; }

private:
    UlpService(const UlpService&) = delete;
    UlpService& operator=(const UlpService&) = delete;

    MethodStatus* _status;
    size_t _additional_space;
    std::string _cached_name;
};

}  // namespace rpc
}  // namespace zelno
