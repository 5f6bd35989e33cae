// The native protocol zelno_std (protocol 1): its frame, the cutter of frames from a connection's
// input, the writer of a frame's header and meta, and the client's two operations.
//
// A frame is the four bytes "RERO", the body size (meta size plus payload length) and the meta
// size, both big-endian unsigned 32-bit, then an RpcMeta and the payload: the message (compressed
// as the meta's compress_type says) followed by the raw attachment, whose length the meta carries
// in attachment_size when it is not empty.
//
// Every function is thread-safe and keeps no state between calls.

#pragma once

#include <stdint.h>

#include <memory>

#include <gflags/gflags_declare.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "base/iobuf.h"
#include "proto/zelno/rpc/policy/zelno_rpc_meta.pb.h"
#include "zelno-rpc/parse_result.h"
#include "zelno-rpc/protocol.h"

namespace zelno {
namespace rpc {

class Authenticator;
class Controller;
class InputMessageBase;
class Socket;
class SocketMessage;

namespace policy {

DECLARE_bool(zelno_protocol_use_fullname);
DECLARE_bool(zelno_std_protocol_deliver_timeout_ms);
DECLARE_bool(add_concurrency_after_set_method);

// Bytes of the frame header.
const size_t RPC_HEADER_SIZE = 12;
// The header's first field: "RERO" for native frames, "STRM" for stream frames.
const size_t FRAME_MAGIC_SIZE = 4;

// The header shared by native and stream frames: the magic, then the body size (meta size plus
// payload length) and the meta size, both big-endian unsigned 32-bit.
//
// Looks at the front of `source` without consuming: PARSE_OK when a whole frame with this magic
// is there (sizes stored), PARSE_ERROR_NOT_ENOUGH_DATA for a prefix of one (also a prefix of the
// magic), PARSE_ERROR_TRY_OTHERS for another magic, PARSE_ERROR_TOO_BIG_DATA as soon as a header
// announces a body above max_body_size (sizes stored). The meta size is not checked against the
// body size.
ParseError PeekFrameHeader(const base::IOBuf& source, const char* magic, uint32_t* body_size,
                           uint32_t* meta_size);
// Writes RPC_HEADER_SIZE bytes into `header`.
void WriteFrameHeader(char* header, const char* magic, uint32_t body_size, uint32_t meta_size);

// Cuts one frame from the front of `source`: PARSE_OK with a MostCommonMessage (meta and payload
// by reference), PARSE_ERROR_NOT_ENOUGH_DATA for a prefix of a frame (nothing consumed),
// PARSE_ERROR_TRY_OTHERS for bytes that are not a frame, PARSE_ERROR_TOO_BIG_DATA as soon as a
// header announces a body above max_body_size (nothing consumed). A frame whose meta is longer
// than its body is removed whole and answered with PARSE_ERROR_TRY_OTHERS. `socket` (may be null)
// only names the peer in logs; `read_eof` and `arg` are unused.
ParseResult ParseRpcMessage(base::IOBuf* source, Socket* socket, bool read_eof, const void* arg);

// Appends the 12-byte header and the serialized meta to `out`; the caller appends exactly
// `payload_size` bytes of payload afterwards.
void SerializeRpcHeaderAndMeta(base::IOBuf* out, const RpcMeta& meta, int payload_size);

// Appends `header_size` bytes of `header`, then `meta` serialized with its cached size (the caller
// took ByteSizeLong() to write the header). Up to 256 bytes in all are built in one stack buffer
// and appended at once; a longer meta is serialized straight into `out`. Shared by the framed
// protobuf protocols.
void AppendHeaderAndMeta(base::IOBuf* out, const char* header, size_t header_size,
                         const google::protobuf::Message& meta);

// True exactly for RawRpcService.RawMethod.
bool IsRpcRawMethod(const google::protobuf::MethodDescriptor* method);

// Appends one complete request frame for the current try of `controller` to `buf`. Failures are
// recorded on the controller and leave `buf` untouched. `auth` (may be null) generates the
// credential for the try that authenticates the connection.
void PackRpcRequest(base::IOBuf* buf, SocketMessage** user_message, uint64_t correlation_id,
                    const google::protobuf::MethodDescriptor* method, Controller* controller,
                    const base::IOBuf& request_body, const Authenticator* auth);

// Takes a cut response frame (destroyed in every path), finds its call by the correlation id and
// ends that try. Frames that match no call are dropped with a log; their call ends by time-out.
void ProcessRpcResponse(InputMessageBase* message);

// ---- Tunnelling: a kolu or zhead call carried inside native frames ----

// Client: appends a native request frame for the current try of `cntl` whose payload is the
// inner protocol's whole packed request `request`.
void PackOtherProtocolToReroRequest(base::IOBuf* req_buf, Controller* cntl,
                                    const base::IOBuf& request);
// Client, called by ProcessRpcResponse with the call locked: parses the payload of `message` (a
// MostCommonMessage, owned from now on) with the call's own protocol and lets that protocol end
// the try; a payload that does not parse fails the call with ERESPONSE and ends the try.
void ProcessOtherProtocolResponse(InputMessageBase* message, Controller* cntl,
                                  uint64_t correlation_id);
// Server: parses the payload of `message` (owned from now on) with `protocol` and lets its
// process_request serve the call with `cntl` (owned from now on) marked FLAGS_USE_RERO; a payload
// that does not parse fails the connection with EREQUEST, unanswered.
void ProcessOtherProtocolRequest(InputMessageBase* message, const Protocol* protocol,
                                 std::unique_ptr<Controller>& cntl, uint64_t correlation_id);
// Server, called by the inner protocol when its controller has FLAGS_USE_RERO: appends a native
// response frame for `correlation_id` whose payload is the inner protocol's whole response.
void PackOtherProtocolToReroResponse(base::IOBuf* res_buf, Controller* cntl,
                                     const base::IOBuf& response, uint64_t correlation_id,
                                     int64_t received_us);

// ---- Server side ----

// Checks the credential of the first request of a connection against the server's authenticator
// (none: accepted) and fills the connection's authentication context. False closes the
// connection.
bool VerifyRpcRequest(const InputMessageBase* message);

// Takes a cut request frame (its arg() is the Server), admits it, finds the method, parses the
// request and runs the method; the method's completion writes the response frame. A meta that
// does not parse or an unknown tunnelled protocol fails the connection without an answer; every
// other failure is answered with its code and text.
void ProcessRpcRequest(InputMessageBase* message);

// The registration record of zelno_std as far as this side of the protocol goes; the server's
// operations (process_request, verify) are filled where they are built.
Protocol ZelnoStdProtocol();
// The property of zelno_std (raw methods).
const ProtocolProperty* ZelnoStdProtocolProperty();

// A new factory of native route contexts (":service_name", ":method_name"); the caller owns it.
RouteContextFactory* GetRpcRouteContextFactory();

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
