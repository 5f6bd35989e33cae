// The server half of the "http" protocol (type 6) over HTTP/1.x: cutting messages from a
// connection, resolving a URL path to a method, running it with a protobuf or JSON body, and the
// response sender that turns the controller's outcome into an HTTP response.
//
// Threading: ParseHttpMessage runs in a connection's reading thread, one call at a time per
// connection; ProcessHttpRequest runs in a user-space thread per message; the response goes out
// from whichever thread runs the done closure.

#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include <gflags/gflags_declare.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/callback.h>

#include "base/iobuf.h"
#include "zelno-rpc/details/http_message.h"
#include "zelno-rpc/input_message_base.h"
#include "zelno-rpc/parse_result.h"
#include "zelno-rpc/progressive_reader.h"
#include "zelno-rpc/protocol.h"
#include "zelno-rpc/server.h"

namespace zelno {
namespace rpc {

class Authenticator;
class Controller;
class MethodStatus;
class Socket;
class SocketMessage;

namespace policy {

DECLARE_bool(http_respond_100_continue);
DECLARE_bool(http_server_auto_close_connection);
DECLARE_int32(http_max_error_length);
DECLARE_int32(http_body_compress_threshold);
DECLARE_bool(pb_enum_as_number);

// One HTTP message received on a connection. Made with one reference, held by the connection's
// parsing slot; a message handed up before its body is complete (stage 2) holds a second one.
class HttpContext : public ReadableProgressiveAttachment,
                    public InputMessageBase,
                    public HttpMessage {
public:
    explicit HttpContext(bool read_body_progressively)
        : HttpMessage(read_body_progressively), _is_stage2(false) {
        AddRefManually();
    }

    void ReadProgressiveAttachmentBy(ProgressiveReader* r) override { SetBodyReader(r); }

    void AddOneRefForStage2() {
        AddRefManually();
        _is_stage2 = true;
    }
    void RemoveOneRefForStage2() { RemoveRefManually(); }
    bool is_stage2() const { return _is_stage2; }

protected:
    ~HttpContext() override {}
    void DestroyImpl() override { RemoveRefManually(); }

private:
    bool _is_stage2;
};

// HTTP status for a framework error code (ENOMETHOD 404, ELIMIT 503, ...; 500 for the rest).
int ErrorCode2StatusCode(int error_code);

// Writes the response of one request when destroyed: status and headers from the controller's
// outcome, the response message as protobuf or JSON, keep-alive, gzip/snappy from
// http_body_compress_threshold bytes. Owns the controller and the messages it is given.
class HttpResponseSender {
public:
    explicit HttpResponseSender(Controller* cntl = nullptr);
    HttpResponseSender(HttpResponseSender&& other) noexcept;
    HttpResponseSender& operator=(HttpResponseSender&&) = delete;
    ~HttpResponseSender();

    void own_request(google::protobuf::Message* req) { _req.reset(req); }
    void own_response(google::protobuf::Message* res) { _res.reset(res); }
    void set_method_status(MethodStatus* ms) { _method_status = ms; }
    void set_received_us(int64_t t) { _received_us = t; }
    void set_h2_stream_id(int id) { _h2_stream_id = id; }
    // A failed answer counts into the server's requests that reached no method (the master
    // service's requests, which have no method status of their own).
    void set_count_failure_as_nonservice(bool on) { _count_failure_as_nonservice = on; }
    Controller* controller() const { return _cntl; }

private:
    void CountNonServiceFailure(Controller* cntl);

    Controller* _cntl;
    std::unique_ptr<google::protobuf::Message> _req;
    std::unique_ptr<google::protobuf::Message> _res;
    MethodStatus* _method_status;
    int64_t _received_us;
    int _h2_stream_id;
    bool _count_failure_as_nonservice;
};

// The done closure given to the method: running it sends the response and deletes it.
class HttpResponseSenderAsDone : public google::protobuf::Closure {
public:
    explicit HttpResponseSenderAsDone(HttpResponseSender* s) : _sender(std::move(*s)) {}
    void Run() override { delete this; }

private:
    HttpResponseSender _sender;
};

// Method named by a URL path, or null; `unresolved_path` (may be null) gets what the match left.
const Server::MethodProperty* FindMethodPropertyByURI(const std::string& uri_path,
                                                      const Server* server,
                                                      std::string* unresolved_path);

// Protocol handlers, server side.
ParseResult ParseHttpMessage(base::IOBuf* source, Socket* socket, bool read_eof, const void* arg);
void ProcessHttpRequest(InputMessageBase* msg);
bool VerifyHttpRequest(const InputMessageBase* msg);

// Client side. Plain HTTP calls (no method) send what the caller put into the request header, URI
// and attachment and leave the body in the response attachment; protobuf calls POST
// /<service full name>/<method> with a JSON body (protobuf with content type application/proto)
// and parse a 2xx body into the response. A status outside 2xx fails the call with EHTTP.
DECLARE_bool(http_allow_user_info_over_plain_http);
// Prepares the request: the body goes into the controller's request attachment (`buf` stays
// untouched). Failures are recorded on the controller.
void SerializeHttpRequest(base::IOBuf* buf, Controller* cntl,
                          const google::protobuf::Message* request);
// Appends the whole HTTP/1.x request of this try to `buf` and stores the try's id in the sending
// connection. Credentials of the URI's user information go only over TLS unless
// http_allow_user_info_over_plain_http: otherwise the call fails with EREQUEST.
void PackHttpRequest(base::IOBuf* buf, SocketMessage** user_message, uint64_t correlation_id,
                     const google::protobuf::MethodDescriptor* method, Controller* cntl,
                     const base::IOBuf& request, const Authenticator* auth);
// Puts the authenticator's credential (`auth` may be null) into the request header unless it has
// an "Authorization" field. False, with the call failed (EREQUEST), when that fails or when the
// URI's user information would go as credentials over `socket` without TLS while
// http_allow_user_info_over_plain_http is off.
bool PrepareRequestCredentials(Controller* cntl, const Authenticator* auth, const Socket* socket);
// Completes the call the response belongs to; owns `msg`.
void ProcessHttpResponse(InputMessageBase* msg);
// "[http://|https://]host[:port][/...]": 80 or 443 by default; false (logged) otherwise.
bool ParseHttpServerAddress(base::EndPoint* point, const char* server_addr_and_port);
// The path of the call's request URI; empty without a request header.
const std::string& GetHttpMethodName(const google::protobuf::MethodDescriptor* method,
                                     const Controller* cntl);

// What the h2 protocol plugs into the code it shares with http. A null member means h2 does not
// provide it (yet): the shared code then skips that step. Registered once at start-up, before
// any call or server uses h2.
struct HttpH2Hooks {
    // Client serialisation: makes the h2 protocol's stream creator the controller's.
    void (*use_global_stream_creator)(Controller* cntl);
    // Client response: the correlation id of the stream the message came on (0 when none).
    uint64_t (*response_correlation_id)(InputMessageBase* msg);
};
void RegisterHttpH2Hooks(const HttpH2Hooks& hooks);
const HttpH2Hooks& GetHttpH2Hooks();

// Undoes a "gzip" or "snappy" content encoding of *body in place (left as it was on failure).
enum BodyDecompressResult {
    BODY_DECOMPRESSED,
    BODY_ENCODING_UNSUPPORTED,
    BODY_DECOMPRESS_FAILED,
};
BodyDecompressResult DecompressHttpBody(const std::string& encoding, base::IOBuf* body);

// The record of protocol "http" for the protocol table.
Protocol HttpProtocol();
// The property of "http": its route contexts.
const ProtocolProperty* HttpProtocolProperty();
// A new factory of HTTP route contexts (":path", ":method", ":authority", ":schema", the request's
// header fields and URI query); the caller owns it.
RouteContextFactory* GetHttpRouteContextFactory();

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
