// What the server sides of the protobuf protocols that address a method by service and index or by
// full name (kolu, mavo) share: filling a served controller, the admission checks, running the
// method in the right thread, and the completion that writes the response frame.
//
// A ServedPbCall is created by a protocol's request handler for one request, owns the controller,
// request and response of that call and deletes itself (and them) when Run() has written the
// answer. Run() is the done closure of the method and runs exactly once, in any thread.

#pragma once

#include <stdint.h>

#include <memory>

#include <google/protobuf/message.h>
#include <google/protobuf/service.h>

#include "base/iobuf.h"
#include "proto/zelno/rpc/options.pb.h"
#include "zelno-rpc/server.h"

namespace zelno {
namespace rpc {

class Controller;
class MethodStatus;
class ScopedNonServiceError;
class Socket;
class Span;

namespace policy {

// Sets what a served controller carries of its server and connection: server, security mode,
// peer id, both sides, auth context and `protocol` as request protocol; attaches the server's
// thread-local data to the running zthread when the server has a factory for it. `socket` is
// only read.
void FillServedController(Controller* cntl, const Server* server, Socket* socket,
                          ProtocolType protocol);

// The checks before a method is looked up, in order: server running (ELOGOFF), connection not
// overcrowded (EOVERCROWDED), with `add_server_concurrency` the server-wide limit (ELIMIT), the
// pthread user-code limit (ELIMIT). False with the controller failed by the first that refuses.
bool AdmitServedRequest(const Server* server, Socket* socket, Controller* cntl,
                        bool add_server_concurrency);

// Counts the call on its method; false (ELIMIT "Reached %s's max_concurrency=%d" on the
// controller) when the method's limit is reached. The status must be closed by the completion
// either way.
bool AdmitOnMethod(const Server::MethodProperty* mp, Controller* cntl);

// Runs the method: directly, or with usercode_in_pthread in place or in the user-code pool.
void RunServedMethod(const Server::MethodProperty* mp, Controller* cntl,
                     const google::protobuf::Message* request,
                     google::protobuf::Message* response, google::protobuf::Closure* done);

class ServedPbCall;

// Once the request's method is found: the request no longer counts as a non-service error, the
// call is counted on its method and, unless the method's limit refuses it (false, the controller
// failed), the controller learns its method and the span takes the method's name.
bool EnterServedMethod(const Server::MethodProperty* mp, ServedPbCall* call,
                       ScopedNonServiceError* non_service_error);

// Ends a protocol's handling of one request, its message already let go: a call whose controller
// failed on the way is answered at once; otherwise it notes `received_us` (the latency of its
// method counts from there) and runs the method with the call as done. Takes the call.
void DispatchServedCall(const Server::MethodProperty* mp, ServedPbCall* call,
                        int64_t received_us);

class ServedPbCall : public google::protobuf::Closure {
public:
    ServedPbCall() = default;
    ~ServedPbCall() override;

    // Writes the response frame (or closes the connection when the method asked), then releases
    // the server concurrency, closes the method status and deletes itself.
    void Run() override;

    int64_t correlation_id = 0;
    // Its sending socket is the connection the answer goes to.
    std::unique_ptr<Controller> cntl;
    std::unique_ptr<google::protobuf::Message> request;
    std::unique_ptr<google::protobuf::Message> response;
    const Server* server = nullptr;
    // Set once the method status counted the call; closed by Run().
    MethodStatus* method_status = nullptr;
    int64_t received_us = 0;
    // The server span, submitted when the answer is out; may be null.
    Span* span = nullptr;

protected:
    // Appends the whole frame of the answer to `frame`. The body exists only when there is a
    // response and the controller has not failed; a failure met while serializing it goes on the
    // controller and into the frame.
    virtual void PackResponse(base::IOBuf* frame) = 0;
    // Serializes the response with the response compress type into `body`; false (ERESPONSE on
    // the controller, body empty) when it is incomplete or cannot be serialized.
    bool SerializeResponseBody(base::IOBuf* body);

private:
    ServedPbCall(const ServedPbCall&) = delete;
    ServedPbCall& operator=(const ServedPbCall&) = delete;
};

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
