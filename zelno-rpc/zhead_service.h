// zelno::rpc::ZheadService: the base of the handler a server names in ServerOptions::zhead_service to
// serve the zhead protocol, whose requests carry no method name the server could route by. The
// protocol's server side calls ProcessZheadRequest once per request.
//
// Created by the user; owned by the server once its options are given to Start.

#pragma once

#include "zelno-rpc/details/unrouted_service.h"

namespace zelno {
namespace rpc {

class Controller;
class Server;
class ZheadMessage;
class ZheadClosure;

// additional_space is reserved behind each ZheadClosure.
using ZheadServiceOptions = UnroutedServiceOptions;

class ZheadService : public UnroutedService {
public:
    // With statistics, no additional space.
    ZheadService() : UnroutedService(ZheadServiceOptions(true, 0)) {}
    explicit ZheadService(const ZheadServiceOptions& options) : UnroutedService(options) {}

    // Fills *response (or fails controller) and calls done->Run() exactly once, at any time and
    // from any thread. Called concurrently for different requests.
    virtual void ProcessZheadRequest(const Server& server, Controller* controller,
                                    const ZheadMessage& request, ZheadMessage* response,
                                    ZheadClosure* done) = 0;
};

}  // namespace rpc
}  // namespace zelno
