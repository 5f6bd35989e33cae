// The mongo protocol (number 13, "mongo"): a server answers clients that speak the MongoDB wire
// protocol. Every message goes, as a MongoRequest, to default_method of the server's MongoService
// implementation, and the MongoResponse it fills is written back as an OP_REPLY. Each connection
// gets a MongoContext from the server's mongo_service_adaptor with its first message. Server side
// only.

#pragma once

#include "base/iobuf.h"
#include "zelno-rpc/parse_result.h"
#include "zelno-rpc/protocol.h"

namespace zelno {
namespace rpc {

class InputMessageBase;
class Socket;

namespace policy {

// Cuts one message; arg is the Server. Declines bytes when the server has no mongo adaptor or the
// header is not a mongo header.
ParseResult ParseMongoMessage(base::IOBuf* source, Socket* socket, bool read_eof, const void* arg);

// Serves one message; takes ownership of msg. Every request is answered: a failed call (before or
// in its method) gets the adaptor's error reply.
void ProcessMongoRequest(InputMessageBase* msg);

// The record registered under PROTOCOL_MONGO.
Protocol MongoProtocol();

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
