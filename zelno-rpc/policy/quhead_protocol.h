// The quhead protocol (number 27, "quhead"), client side only: a message is a 4-byte quhead_t
// (16-bit body length, 16-bit mark QUHEAD_MAGICNUM) followed by its body, so a body holds at most
// 65535 bytes. Nothing names a call: a client keeps the call's correlation id on its pooled or
// short connection and takes the next quhead message there as the answer.

#pragma once

#include <stdint.h>

#include "zelno-rpc/parse_result.h"
#include "zelno-rpc/protocol.h"

namespace zelno {
namespace rpc {

class InputMessageBase;

namespace policy {

// The mark of every quhead head.
const uint16_t QUHEAD_MAGICNUM = 4;

// Cuts one message off source (meta: the 4 head bytes; payload: the body). The mark is judged
// only once 4 bytes are there; without it PARSE_ERROR_TRY_OTHERS.
ParseResult ParseQuheadMessage(base::IOBuf* source, Socket* socket, bool read_eof,
                               const void* arg);

// Appends a fresh head (the request's own head is not sent) and the body. Failures go to cntl:
// EREQUEST "request is NULL" or a body too long for the 16-bit length; EINVAL when the request or
// the response is not a QuheadMessage.
void SerializeQuheadRequest(base::IOBuf* buf, Controller* cntl,
                            const google::protobuf::Message* request);

// Keeps correlation_id on the sending connection and appends the request. EINVAL on a single
// connection, where answers of overlapping calls could not be told apart.
void PackQuheadRequest(base::IOBuf* packet, SocketMessage** user_message, uint64_t correlation_id,
                       const google::protobuf::MethodDescriptor* method, Controller* cntl,
                       const base::IOBuf& request, const Authenticator* auth);

// Completes the connection's current call with the message. Takes ownership of msg.
void ProcessQuheadResponse(InputMessageBase* msg);

// The record registered under PROTOCOL_QUHEAD.
Protocol QuheadProtocol();

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
