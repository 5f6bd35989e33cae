// zelno::rpc::ZheadService: the base of the handler a server names in
// ServerOptions::zhead_service to serve the zhead protocol, whose requests carry no method name
// the server could route by. The protocol's server side calls ProcessZheadRequest once per
// request.
//
// ZheadClosure is the completion of one served request: the service fills the response and runs
// it, and it writes the answer (or closes the connection) and ends the call's accounting.
//
// ZheadPbServiceAdaptor turns zhead requests into calls of the server's protobuf services: the
// protocols framed by zhead heads (vendi, zhead velpack, kurpc, ...) each derive an adaptor that
// says how their head and body name the method and carry the messages.
//
// Services are created by the user; owned by the server once its options are given to Start.

#pragma once

#include <stdint.h>

#include <string>

#include <google/protobuf/message.h>
#include <google/protobuf/service.h>

#include "proto/zelno/rpc/policy/zhead_meta.pb.h"
#include "zelno-rpc/details/unrouted_service.h"
#include "zelno-rpc/zhead_message.h"

namespace zelno {
namespace rpc {

class Controller;
class MethodStatus;
class Server;
class Span;
class ZheadClosure;

// additional_space is reserved behind each ZheadClosure.
using ZheadServiceOptions = UnroutedServiceOptions;

class ZheadService : public UnroutedService {
public:
    // With statistics, no additional space.
    ZheadService() : UnroutedService(ZheadServiceOptions(true, 0)) {}
    explicit ZheadService(const ZheadServiceOptions& options) : UnroutedService(options) {}

    // Fills *response (or fails controller) and calls done->Run() exactly once, at any time and
    // from any thread. Called concurrently for different requests. A controller that has failed
    // already (the server is stopping, a limit was reached) must still be answered through done.
    virtual void ProcessZheadRequest(const Server& server, Controller* controller,
                                    const ZheadMessage& request, ZheadMessage* response,
                                    ZheadClosure* done) = 0;
};

// The completion of one served zhead request. Made by the zhead protocol in one block with the
// service's additional space behind it; it owns the request, the response and the call's
// controller and frees all of them, and itself, when Run() ends. Run() exactly once, from any
// thread.
class ZheadClosure : public google::protobuf::Closure {
public:
    // Writes the response head (the request's, with its own body_len) and body, unless
    // DoNotRespond() was called or the controller asked to close the connection, which fails the
    // connection instead.
    void Run() override;

    // Nothing is written; the connection stays open.
    void DoNotRespond() { _do_respond = false; }
    // Renames the call's server span, when it has one.
    void SetMethodName(const std::string& full_method_name);
    // The response's head.version is sent instead of the request's: for formats whose version
    // word says something about the response's body.
    void FixResponseVersion() { _is_response_version_fixed = true; }

    // The service's per-request space (ZheadServiceOptions::additional_space bytes), or null.
    void* additional_space() const { return _additional_space; }
    int64_t received_us() const { return _received_us; }
    Controller* controller() const { return _controller; }

private:
    friend class ZheadRequestProcessor;

    explicit ZheadClosure(void* additional_space);
    ~ZheadClosure() override;

    const Server* _server;
    int64_t _received_us;
    ZheadMessage _request;
    ZheadMessage _response;
    bool _do_respond;
    bool _is_response_version_fixed;
    void* _additional_space;
    Controller* _controller;
    // The service's statistics, or null.
    MethodStatus* _status;
    // The server span of a traced request, submitted when the answer is out; may be null.
    Span* _span;
    // Of the native request that carried a tunnelled request (FLAGS_USE_RERO): the answer goes
    // back in a native response under this id. 0 otherwise.
    uint64_t _correlation_id;
};

// Where a protobuf call served through an adaptor ends: made in the ZheadClosure's additional
// space, run by the method as its done (or at once after a failure before the method). It lets
// the adaptor write the response body, counts the method's outcome, frees the messages and runs
// the ZheadClosure.
class SendZheadPbResponse : public google::protobuf::Closure {
public:
    void Run() override;

private:
    friend class ZheadPbServiceAdaptor;
    SendZheadPbResponse(const class ZheadPbServiceAdaptor* adaptor, Controller* cntl,
                        ZheadMessage* response, ZheadClosure* done);
    ~SendZheadPbResponse() override;

    ZheadMeta meta;
    const ZheadPbServiceAdaptor* adaptor;
    Controller* cntl;
    google::protobuf::Message* pbreq;
    google::protobuf::Message* pbres;
    ZheadMessage* ns_res;
    ZheadClosure* done;
    // The method's statistics once the method is known and admitted it, else null.
    MethodStatus* status;
};

class ZheadPbServiceAdaptor : public ZheadService {
public:
    ZheadPbServiceAdaptor();

    // Reads the method from the request (ParseZheadMeta), finds it among the server's services,
    // parses the request message (ParseRequestFromIOBuf) and calls the method; after a failure at
    // any step, or when the method ends, the response body is written (SerializeResponseToIOBuf)
    // and done runs.
    void ProcessZheadRequest(const Server& server, Controller* controller,
                             const ZheadMessage& request, ZheadMessage* response,
                             ZheadClosure* done) override;

    // Fill out_meta->full_method_name (and what else the format carries), or fail cntl.
    virtual void ParseZheadMeta(const Server& server, const ZheadMessage& request,
                                Controller* cntl, ZheadMeta* out_meta) const = 0;
    // Parses the request message from the body, or fails cntl.
    virtual void ParseRequestFromIOBuf(const ZheadMeta& meta, const ZheadMessage& raw_req,
                                       Controller* cntl,
                                       google::protobuf::Message* pb_req) const = 0;
    // Writes the response body (and what else the format answers with) into raw_res, for a
    // successful or a failed call; pb_res is null when the call failed before the method was
    // known. Not called when the connection is to be closed.
    virtual void SerializeResponseToIOBuf(const ZheadMeta& meta, Controller* cntl,
                                          const google::protobuf::Message* pb_res,
                                          ZheadMessage* raw_res) const = 0;

protected:
    // Adaptors whose response version says how the body is written.
    void set_fixes_response_version(bool on) { _fixes_response_version = on; }
    // The descriptor of the server's first service, which formats without a service name call;
    // null after failing cntl with ENOSERVICE when the server has none.
    static const google::protobuf::ServiceDescriptor* FirstServiceOrFail(const Server& server,
                                                                         Controller* cntl);
    // Names the first method of the server's first service in out_meta, for formats whose
    // requests name no method; fails cntl with ENOSERVICE or ENOMETHOD when there is none.
    static void SetFirstMethodOrFail(const Server& server, Controller* cntl,
                                     ZheadMeta* out_meta);

private:
    friend class SendZheadPbResponse;
    bool _fixes_response_version;
};

}  // namespace rpc
}  // namespace zelno
