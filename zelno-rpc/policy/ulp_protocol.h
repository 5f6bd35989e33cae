// The ulp protocol (number 28, "ulp"): every message is a 32-byte UlpHead followed by the body
// whose length the head gives. Nothing in a head names a call: a client keeps the call's
// correlation id on its connection and takes the next ulp message there as the answer, so a
// connection carries one ulp call at a time. The first request of a client connection is preceded
// by the 8-byte credential (policy/ulp_authenticator.h), which the server drops. A server hands
// every request to its one UlpService (ServerOptions::ulp_service).

#pragma once

#include "zelno-rpc/parse_result.h"
#include "zelno-rpc/protocol.h"

namespace zelno {
namespace rpc {

class InputMessageBase;

namespace policy {

// Cuts one message off source (meta: the 32 head bytes; payload: the body). A credential in
// front is dropped, but only once all 8 of its bytes are there. A body above max_body_size is
// PARSE_ERROR_TOO_BIG_DATA after a credential in the same call, else PARSE_ERROR_TRY_OTHERS. On a
// server (arg is the Server) without a ulp service, always PARSE_ERROR_TRY_OTHERS.
ParseResult ParseUlpMessage(base::IOBuf* source, Socket* socket, bool read_eof, const void* arg);

// Appends the request's head with its real body length, then the body. Failures go to cntl:
// EREQUEST "request is NULL"; EINVAL when the request or the response is not a UlpMessage.
void SerializeUlpRequest(base::IOBuf* buf, Controller* cntl,
                         const google::protobuf::Message* request);

// Keeps correlation_id on the sending connection, then appends auth's credential (when given)
// and the request.
void PackUlpRequest(base::IOBuf* packet, SocketMessage** user_message, uint64_t correlation_id,
                    const google::protobuf::MethodDescriptor* method, Controller* cntl,
                    const base::IOBuf& request, const Authenticator* auth);

// Completes the connection's current call with the message; a head whose msg is not 0 fails the
// call with ENOENT after handing head and body over. Takes ownership of msg.
void ProcessUlpResponse(InputMessageBase* msg);

// Runs the server's ulp service on the request; without one the connection is closed. Takes
// ownership of msg.
void ProcessUlpRequest(InputMessageBase* msg);

// The record registered under PROTOCOL_ULP.
Protocol UlpProtocol();

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
