// The redis protocol (number 16, "redis"): a channel's call carries a RedisRequest of any number
// of commands and receives exactly as many replies in a RedisResponse. Replies carry no call id:
// they are matched to calls by the order of the pipelined records the connection queues for
// every written request. Client side only.

#pragma once

#include <string>

#include <gflags/gflags_declare.h>

#include "base/iobuf.h"
#include "zelno-rpc/parse_result.h"
#include "zelno-rpc/protocol.h"

namespace zelno {
namespace rpc {

class Authenticator;
class Controller;
class InputMessageBase;
class Socket;
class SocketMessage;

DECLARE_bool(redis_verbose);

namespace policy {

// Copies the request's commands into *buf and sets the controller's pipelined count; failures
// (no request, another type, a request poisoned by a failed AddCommand) go to cntl as EREQUEST.
void SerializeRedisRequest(base::IOBuf* buf, Controller* cntl,
                           const google::protobuf::Message* request);

// Appends the authenticator's credential (a complete AUTH command) when there is one, marking the
// call as carrying it, then the serialized request.
void PackRedisRequest(base::IOBuf* packet, SocketMessage** user_message, uint64_t correlation_id,
                      const google::protobuf::MethodDescriptor* method, Controller* cntl,
                      const base::IOBuf& request, const Authenticator* auth);

// Cuts the replies of the oldest pipelined record. Bytes that can never be RESP fail the
// connection at once (PARSE_ERROR_ABSOLUTELY_WRONG) instead of leaving the call to time out.
ParseResult ParseRedisMessage(base::IOBuf* source, Socket* socket, bool read_eof, const void* arg);

// Completes the call the message's replies belong to; takes ownership of msg.
void ProcessRedisResponse(InputMessageBase* msg);

// "redis-server" for every call.
const std::string& GetRedisMethodName(const google::protobuf::MethodDescriptor* method,
                                      const Controller* cntl);

// The record registered under PROTOCOL_REDIS.
Protocol RedisProtocol();

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
