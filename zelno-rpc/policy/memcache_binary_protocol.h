// The memcache protocol (number 17, "memcache"): a channel's call carries a MemcacheRequest, a
// batch of operations in memcached's binary protocol, and completes when as many responses have
// arrived as operations were sent; MemcacheResponse hands them out. Responses are matched to
// calls by the order of the connection's pipelined records. Client side only.

#pragma once

#include <string>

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

namespace policy {

// Shares the request's bytes into *buf and sets the controller's pipelined count; failures go to
// cntl as EREQUEST.
void SerializeMemcacheRequest(base::IOBuf* buf, Controller* cntl,
                              const google::protobuf::Message* request);

// Appends the authenticator's credential (a complete SASL authentication request) when there is
// one, then the serialized request. The authentication response is told apart by its opcode.
void PackMemcacheRequest(base::IOBuf* packet, SocketMessage** user_message,
                         uint64_t correlation_id, const google::protobuf::MethodDescriptor* method,
                         Controller* cntl, const base::IOBuf& request, const Authenticator* auth);

// Collects the responses of the oldest pipelined record, each as its head in host byte order
// followed by its body. A head whose body could not hold its extras and key, or whose body is
// larger than max_body_size, fails the connection at once.
ParseResult ParseMemcacheMessage(base::IOBuf* source, Socket* socket, bool read_eof,
                                 const void* arg);

// Completes the call the collected responses belong to; takes ownership of msg.
void ProcessMemcacheResponse(InputMessageBase* msg);

// "memcached" for every call.
const std::string& GetMemcacheMethodName(const google::protobuf::MethodDescriptor* method,
                                         const Controller* cntl);

// Fills the set of response opcodes the parser takes; runs once, later calls do nothing.
void InitSupportedCommandMap();

// The record registered under PROTOCOL_MEMCACHE.
Protocol MemcacheProtocol();

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
