// A server's own answer to /health: set in ServerOptions::health_reporter (not owned by the
// server, must outlive it). Called on the user thread of each /health request, possibly on many at
// once.

#pragma once

namespace google {
namespace protobuf {
class Closure;
}  // namespace protobuf
}  // namespace google

namespace zelno {
namespace rpc {

class Controller;

class HealthReporter {
public:
    virtual ~HealthReporter() {}
    // Answers the request in the reporter's own way (content type, status, body in the response
    // attachment) and runs `done` exactly once.
    virtual void GenerateReport(Controller* cntl, google::protobuf::Closure* done) = 0;
};

}  // namespace rpc
}  // namespace zelno
