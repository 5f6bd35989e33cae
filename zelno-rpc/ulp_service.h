// zelno::rpc::UlpService: the base of the handler a server names in ServerOptions::ulp_service to
// serve the ulp protocol, whose requests carry no method name the server could route by. The
// protocol's server side calls ProcessUlpRequest once per request.
//
// Created by the user; owned by the server once its options are given to Start.

#pragma once

#include "zelno-rpc/details/unrouted_service.h"

namespace zelno {
namespace rpc {

class Controller;
class Server;
class UlpMessage;
class UlpClosure;

// additional_space is reserved behind each UlpClosure.
using UlpServiceOptions = UnroutedServiceOptions;

class UlpService : public UnroutedService {
public:
    // With statistics, no additional space.
    UlpService() : UnroutedService(UlpServiceOptions(true, 0)) {}
    explicit UlpService(const UlpServiceOptions& options) : UnroutedService(options) {}

    // Fills *response (or fails controller) and calls done->Run() exactly once, at any time and
    // from any thread. Called concurrently for different requests.
    virtual void ProcessUlpRequest(const Server& server, Controller* controller,
                                    const UlpMessage& request, UlpMessage* response,
                                    UlpClosure* done) = 0;
};

}  // namespace rpc
}  // namespace zelno
