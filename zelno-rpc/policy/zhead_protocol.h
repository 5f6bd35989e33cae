// The zhead protocol (10) and its extended form zhead_ext (25): every message is a 36-byte head
// (zhead_t, zelno-rpc/zhead_message.h) followed by body_len body bytes. The head names no method,
// carries no error and no call id: a connection carries one call at a time, the client finds the
// call through the connection's saved correlation id, and the server hands every request to its
// one ZheadService (ServerOptions::zhead_service), which answers through a ZheadClosure.
//
// zhead_ext marks its head with ZHEAD_EXT_MAGICNUM in the high 16 bits of `reserved` and appends
// a trace string, whose length is the low 16 bits, behind the body; body_len counts both.
//
// The other protocols framed by zhead heads (vendi, zhead velpack, kurpc) cut their messages with
// ParseZheadMessage and have a client side of their own; their servers run through this one.
//
// Handlers follow the Protocol contracts of zelno-rpc/protocol.h and run in the input
// messenger's zthreads.

#pragma once

#include <stdint.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "base/iobuf.h"
#include "zelno-rpc/parse_result.h"
#include "zelno-rpc/protocol.h"
#include "zelno-rpc/zhead_message.h"

namespace zelno {
namespace rpc {
namespace policy {
struct MostCommonMessage;
}  // namespace policy

class Authenticator;
class Controller;
class InputMessageBase;
class Socket;
class SocketMessage;

namespace policy {

// magic_num of every zhead head (wire bytes 94 93 70 FB).
const uint32_t ZHEAD_MAGICNUM = 0xfb709394u;
// High 16 bits of `reserved` in a zhead_ext head.
const uint32_t ZHEAD_EXT_MAGICNUM = 0xaabb0000u;
const size_t ZHEAD_HEAD_SIZE = sizeof(zhead_t);

// Cut at most one message off the front of source: meta holds the 36 head bytes, payload the
// body. TRY_OTHERS as soon as 28 bytes show another magic, or for the other form's mark;
// TOO_BIG_DATA for a body_len above max_body_size, before the body arrives.
ParseResult ParseZheadMessage(base::IOBuf* source, Socket* socket, bool read_eof,
                              const void* arg);
ParseResult ParseZheadExtMessage(base::IOBuf* source, Socket* socket, bool read_eof,
                                 const void* arg);

// The request must be a ZheadMessage (so must the response, when the call has one); its head goes
// out as the caller set it, but for log_id (the controller's, when it has one), magic_num and
// body_len. Failures only through cntl.
void SerializeZheadRequest(base::IOBuf* buf, Controller* cntl,
                           const google::protobuf::Message* request);
// As above, then the tracer's trace string behind the body and its mark in `reserved`.
void SerializeZheadExtRequest(base::IOBuf* buf, Controller* cntl,
                              const google::protobuf::Message* request);

// Remembers correlation_id on the try's connection and appends the request. Single connections
// are refused (EINVAL) unless the call is tunnelled.
void PackZheadRequest(base::IOBuf* packet, SocketMessage** user_message, uint64_t correlation_id,
                      const google::protobuf::MethodDescriptor* method, Controller* cntl,
                      const base::IOBuf& request, const Authenticator* auth);
void PackZheadExtRequest(base::IOBuf* packet, SocketMessage** user_message,
                         uint64_t correlation_id, const google::protobuf::MethodDescriptor* method,
                         Controller* cntl, const base::IOBuf& request, const Authenticator* auth);

// Ends the connection's current call with the message: head and body go into the call's
// response (a ZheadMessage), whatever they hold.
void ProcessZheadResponse(InputMessageBase* msg);
void ProcessZheadExtResponse(InputMessageBase* msg);

// Hands the request to the server's zhead service with a ZheadClosure; a server without one
// closes the connection.
void ProcessZheadRequest(InputMessageBase* msg);
void ProcessZheadExtRequest(InputMessageBase* msg);

// zhead carries no credential: false (the connection fails) when the server has an
// authenticator.
bool VerifyZheadRequest(const InputMessageBase* msg);
bool VerifyZheadExtRequest(const InputMessageBase* msg);

// ---- shared by the client sides of the zhead family ----

// The correlation id kept on the try's connection, read back by EndCallOfConnection.
void SaveZheadCorrelationId(Controller* cntl, uint64_t correlation_id);
// Appends a head of zeros but for the given fields, magic_num and body_len, then the body.
void AppendZheadFrame(base::IOBuf* packet, uint16_t version, uint32_t log_id, uint32_t reserved,
                      const base::IOBuf& body);
// The low 32 bits of the call's log id, 0 when it has none.
uint32_t ZheadLogId(const Controller* cntl);
// The head of a message cut by ParseZheadMessage or ParseZheadExtMessage.
zhead_t ZheadHeadOf(const MostCommonMessage& message);

// The record of a protocol framed by zhead heads whose server side runs through the zhead
// protocol: cut by ParseZheadMessage, pooled and short connections.
Protocol ZheadFramedClientProtocol(Protocol::SerializeRequest serialize_request,
                                   Protocol::PackRequest pack_request,
                                   Protocol::ProcessResponse process_response, const char* name);

Protocol ZheadProtocol();
Protocol ZheadExtProtocol();

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
