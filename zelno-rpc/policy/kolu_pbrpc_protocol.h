// The kolu protocol (kolu_pbrpc, protocol 3): an older protobuf RPC protocol of the framework. A
// frame is the four bytes "KOLU", the body size (meta plus payload) and the meta size, both
// little-endian unsigned 32-bit, then a KoluRpcRequestMeta or KoluRpcResponseMeta and the payload:
// the message, followed by the raw attachment when the meta has user_message_size. A method is
// addressed by its service's short name and its index in the service.
//
// A kolu call may also travel inside native frames (tunnelled): the native protocol then hands the
// kolu frame to these handlers with the call's controller marked FLAGS_USE_RERO.
//
// Every function is thread-safe; nothing is kept between frames except, with
// kolu_pbrpc_ignore_correlation_id_if_possible, the last correlation id packed on a pooled or
// short socket.

#pragma once

#include <stdint.h>

#include <gflags/gflags_declare.h>
#include <google/protobuf/descriptor.h>

#include "base/iobuf.h"
#include "proto/zelno/rpc/options.pb.h"
#include "proto/zelno/rpc/policy/kolu_pbrpc_meta.pb.h"
#include "zelno-rpc/parse_result.h"
#include "zelno-rpc/protocol.h"

namespace zelno {
namespace rpc {

class Authenticator;
class Controller;
class InputMessageBase;
class Socket;
class SocketMessage;
struct Tracer;

namespace policy {

DECLARE_bool(kolu_pbrpc_ignore_correlation_id_if_possible);

// Bytes of the frame header.
const size_t KOLU_HEADER_SIZE = 12;

// Cuts one frame from the front of `source`: PARSE_OK with a MostCommonMessage (meta and payload
// by reference); PARSE_ERROR_NOT_ENOUGH_DATA for a prefix of a frame; PARSE_ERROR_TRY_OTHERS for
// another magic, or after dropping a whole frame whose meta size exceeds its body size;
// PARSE_ERROR_TOO_BIG_DATA when the body size is above max_body_size (nothing consumed).
// `socket` (may be null) only names the peer in logs.
ParseResult ParseKoluMessage(base::IOBuf* source, Socket* socket, bool read_eof, const void* arg);

// Appends the 12-byte header and `meta` to `out`; the caller appends `payload_size` bytes.
void SerializeKoluHeaderAndMeta(base::IOBuf* out, const google::protobuf::Message& meta,
                                int payload_size);

// pack_request: appends one request frame (meta, body, attachment) to `req_buf`; failures only go
// on `cntl` (EREQUEST "Fail to generate credential", ENOMETHOD "method is NULL").
void PackKoluRequest(base::IOBuf* req_buf, SocketMessage** user_message, uint64_t correlation_id,
                     const google::protobuf::MethodDescriptor* method, Controller* cntl,
                     const base::IOBuf& req_body, const Authenticator* auth);

// process_response: owns `message`; finds the call, fills its controller and ends the try.
// Responses that match no call are dropped.
void ProcessKoluResponse(InputMessageBase* message);

// process_request: owns `message` (its arg() is the Server); serves the request and answers with
// a frame carrying the result or the error. A meta that does not parse fails the connection.
void ProcessKoluRequest(InputMessageBase* message);

// verify: checks the credential of a connection's first request against the server's
// authenticator; true without one.
bool VerifyKoluRequest(const InputMessageBase* message);

// The compress numbers of kolu against the framework's; what kolu cannot express becomes none,
// after an ERROR line.
CompressType Kolu2CompressType(int type);
int CompressType2Kolu(CompressType type);

// True when `tracer` (may be null) accepts one of the meta's extension fields as traceable.
bool KoluCanUseTracer(const Tracer* tracer, const KoluRpcRequestMeta& request_meta);

// The registration record of kolu_pbrpc.
Protocol KoluPbrpcProtocol();

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
