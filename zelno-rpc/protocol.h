// The protocol registry: one Protocol record per wire protocol, in a process-wide table of 128
// slots indexed by the protocol's ProtocolType number; and the helpers that several protocols
// share (the default request serializer, protobuf parsing bounded by max_body_size, the deleter of
// server-side controllers).
//
// The global initialisation fills the table once, before any channel or server uses it;
// registrations are never replaced or removed. Lookups by number take no lock and may run on any
// thread at any time; a record seen through a lookup is complete.

#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include <gflags/gflags_declare.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/message.h>

#include "base/endpoint.h"
#include "base/iobuf.h"
#include "base/strings/string_piece.h"
#include "proto/zelno/rpc/options.pb.h"
#include "zelno-rpc/parse_result.h"

namespace zelno {
namespace rpc {

// Largest body of a single message in any protocol; the parsers refuse longer ones as too big.
DECLARE_uint64(max_body_size);
// Log ErrorText() when a server is about to answer a failed call. Reloadable.
DECLARE_bool(log_error_text);

class Authenticator;
class Controller;
class InputMessageBase;
class RouteContextFactory;
class Socket;
class SocketMessage;

const int MAX_PROTOCOL_SIZE = 128;

// Further names of the numbers of PROTOCOL_ZELNO_STD and PROTOCOL_MEMCACHE.
const ProtocolType PROTOCOL_ZELNO_RPC = PROTOCOL_ZELNO_STD;
const ProtocolType PROTOCOL_MEMCACHE_BINARY = PROTOCOL_MEMCACHE;

// Sets of connection types a protocol supports.
const ConnectionType CONNECTION_TYPE_POOLED_AND_SHORT =
    static_cast<ConnectionType>(CONNECTION_TYPE_POOLED | CONNECTION_TYPE_SHORT);
const ConnectionType CONNECTION_TYPE_ALL = static_cast<ConnectionType>(
    CONNECTION_TYPE_SINGLE | CONNECTION_TYPE_POOLED | CONNECTION_TYPE_SHORT);

// The handlers of one wire protocol. Every function may be null; a protocol must at least serve a
// client (serialize_request, pack_request and process_response) or a server (process_request).
struct Protocol {
    // Cuts one message from the bytes read on `socket`; `arg` is the messenger's argument.
    typedef ParseResult (*Parse)(base::IOBuf* source, Socket* socket, bool read_eof,
                                 const void* arg);
    // Turns the request into the request body; failures are recorded on the controller.
    typedef void (*SerializeRequest)(base::IOBuf* request_buf, Controller* controller,
                                     const google::protobuf::Message* request);
    // Wraps the serialized body into what is written to the socket. `auth` is null except for the
    // try that must carry the connection's credential.
    typedef void (*PackRequest)(base::IOBuf* packet, SocketMessage** user_message,
                                uint64_t correlation_id,
                                const google::protobuf::MethodDescriptor* method,
                                Controller* controller, const base::IOBuf& request_buf,
                                const Authenticator* auth);
    // Runs a cut request (server side) or completes a call with a cut response (client side); owns
    // the message from then on.
    typedef void (*ProcessRequest)(InputMessageBase* message);
    typedef void (*ProcessResponse)(InputMessageBase* message);
    // Authenticates the first message of a new server connection; false fails the connection.
    typedef bool (*Verify)(const InputMessageBase* message);
    // Reads a server address in the protocol's own way; null means the generic reading.
    typedef bool (*ParseServerAddress)(base::EndPoint* out, const char* server_addr_and_port);
    // The name under which a call is traced and counted; null means the method's full name.
    typedef const std::string& (*GetMethodName)(const google::protobuf::MethodDescriptor* method,
                                                const Controller* controller);

    bool support_client() const {
        return serialize_request != nullptr && pack_request != nullptr &&
               process_response != nullptr;
    }
    bool support_server() const { return process_request != nullptr; }

    Parse parse;
    SerializeRequest serialize_request;
    PackRequest pack_request;
    ProcessRequest process_request;
    ProcessResponse process_response;
    Verify verify;
    ParseServerAddress parse_server_address;
    GetMethodName get_method_name;
    // Bit set of CONNECTION_TYPE_SINGLE, _POOLED and _SHORT.
    ConnectionType supported_connection_type;
    // Static text.
    const char* name;
};

// Optional companion of a protocol.
struct ProtocolProperty {
    ProtocolProperty() : is_raw_method(no_raw_method), get_route_context_factory(nullptr) {}

    // The default is_raw_method: no method is raw.
    static bool no_raw_method(const google::protobuf::MethodDescriptor*) { return false; }

    // Whether a method of the protocol is a raw method, whose request is passed on unparsed.
    bool (*is_raw_method)(const google::protobuf::MethodDescriptor* method);
    // The factory of per-request routing contexts of route channels; null when none.
    RouteContextFactory* (*get_route_context_factory)();
};

// Stores a copy of `protocol` (and of `property` when given; otherwise the default property)
// under `type`. 0, or -1 with an ERROR line: "ProtocolType=<n> is out of range" (128 and above),
// "ProtocolType=<n> neither supports client nor server", "ProtocolType=<n> was registered" (the
// first record stays). Thread-safe.
int RegisterProtocol(ProtocolType type, const Protocol& protocol,
                     const ProtocolProperty* property = nullptr);

// The registered record, or null (after the out-of-range ERROR line for 128 and above).
const Protocol* FindProtocol(ProtocolType type);
// The registered protocol's property (the default one when none was given), or null as above.
const ProtocolProperty* FindProtocolProperty(ProtocolType type);
// The protocol's is_raw_method applied to `method`; false for an unregistered type.
bool IsRawMethodOfProtocol(ProtocolType type, const google::protobuf::MethodDescriptor* method);

// Clears *protocols and appends every registered protocol in ascending type order.
void ListProtocols(std::vector<Protocol>* protocols);
void ListProtocols(std::vector<std::pair<ProtocolType, Protocol>>* protocols);

// Runs the global initialisation first. The lowest type whose registered name equals `name`
// ignoring case, or PROTOCOL_UNKNOWN; then, with print_log_on_unknown, one ERROR line naming the
// supported protocols.
ProtocolType StringToProtocolType(const base::StringPiece& name, bool print_log_on_unknown = true);
// Runs the global initialisation first. The registered name, or "unknown".
const char* ProtocolTypeToString(ProtocolType type);

// Whether a call of `type` may be carried inside the native protocol's framing: true exactly for
// 3, 9, 10 and 25, registered or not.
bool support_pack_to_rero(ProtocolType type);

// serialize_request of protocols whose body is the plain protobuf encoding: a SerializedRequest's
// bytes go as they are; any other request must be complete and is serialized with the
// controller's request compression. Failures: EREQUEST on the controller ("`request' is NULL",
// "Missing required fields in request: <fields>", "Fail to compress request, compress_tpye=<n>").
void SerializeRequestDefault(base::IOBuf* request_buf, Controller* controller,
                             const google::protobuf::Message* request);
// As SerializeRequestDefault, but nothing in raw-method mode, whose body is prepared elsewhere.
void SerializeRequestDefaultButSkipRawMethod(base::IOBuf* request_buf, Controller* controller,
                                             const google::protobuf::Message* request);

// Full protobuf parses (required fields included), true only when the parse succeeds and the
// message ends exactly where the input does. The IOBuf form reads the buffer's blocks without
// copying.
bool ParsePbFromZeroCopyStream(google::protobuf::Message* message,
                               google::protobuf::io::ZeroCopyInputStream* input);
bool ParsePbFromIOBuf(google::protobuf::Message* message, const base::IOBuf& input);
bool ParsePbFromArray(google::protobuf::Message* message, const void* data, size_t size);
bool ParsePbFromString(google::protobuf::Message* message, const std::string& input);

// The deleter of the owning pointer of a server-side controller. With log_error_text on, a failed
// call's error text is logged at WARNING ("Close connection to <peer>: <text>" for ECLOSE, else
// "Error to <peer>: <text>"); then the controller is deleted when the deleter was made to.
class LogErrorTextAndDelete {
public:
    explicit LogErrorTextAndDelete(bool delete_cntl = true) : _delete_cntl(delete_cntl) {}
    void operator()(Controller* controller) const;

private:
    bool _delete_cntl;
};

}  // namespace rpc
}  // namespace zelno
