// The public pbrpc protocol (public_pbrpc, protocol 7): protobuf calls inside zhead frames. A
// request is a zhead head (provider "__pbrpc__", version 1000) whose body is one
// PublicPbrpcRequest: a head and one body naming the service by its short name, the method by its
// index and the call by its correlation id, with the serialized request message; the response is a
// zhead frame whose body is one PublicPbrpcResponse. Only snappy compression is known.
//
// The client side is the registered protocol (pooled and short connections). A server speaks it
// by installing a PublicPbrpcServiceAdaptor as its zhead service; the zhead protocol cuts and
// answers the frames.
//
// Every function is thread-safe and keeps no state between frames.

#pragma once

#include <stdint.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "base/iobuf.h"
#include "zelno-rpc/protocol.h"
#include "zelno-rpc/zhead_service.h"

namespace zelno {
namespace rpc {

class Authenticator;
class Controller;
class InputMessageBase;
class SocketMessage;

namespace policy {

// serialize_request: the default serializer, after refusing every compression but none and snappy
// (EREQUEST "public/pbrpc doesn't support compress type=%d").
void SerializePublicPbrpcRequest(base::IOBuf* buf, Controller* cntl,
                                 const google::protobuf::Message* request);

// pack_request: appends the zhead head and the PublicPbrpcRequest to `buf`; the request
// attachment is not sent. `method` must not be null. Failures only through `cntl`.
void PackPublicPbrpcRequest(base::IOBuf* buf, SocketMessage** user_message, uint64_t correlation_id,
                            const google::protobuf::MethodDescriptor* method, Controller* cntl,
                            const base::IOBuf& request, const Authenticator* auth);

// process_response: owns `message` (a zhead frame); finds the call by the first response body's
// id and ends the try. A response that does not parse or has no body is dropped with a WARNING.
void ProcessPublicPbrpcResponse(InputMessageBase* message);

// The registration record of public_pbrpc (client side only).
Protocol PublicPbrpcProtocol();

}  // namespace policy

// The zhead service of a server that speaks public pbrpc. One object serves every connection;
// its operations use only their arguments. The server owns it once installed as
// ServerOptions::zhead_service.
class PublicPbrpcServiceAdaptor : public ZheadPbServiceAdaptor {
public:
    // Reads the PublicPbrpcRequest of the zhead body and resolves its method by service name and
    // index; afterwards the request's body holds only the serialized request message. A body that
    // does not parse, or holds no request body, closes the connection unanswered.
    void ParseZheadMeta(const Server& server, const ZheadMessage& request, Controller* cntl,
                        ZheadMeta* out_meta) const override;
    // Parses the request message, decompressed as the meta says.
    void ParseRequestFromIOBuf(const ZheadMeta& meta, const ZheadMessage& raw_req, Controller* cntl,
                               google::protobuf::Message* pb_req) const override;
    // Writes the PublicPbrpcResponse (result or error) into the response body.
    void SerializeResponseToIOBuf(const ZheadMeta& meta, Controller* cntl,
                                  const google::protobuf::Message* pb_res,
                                  ZheadMessage* raw_res) const override;
};

}  // namespace rpc
}  // namespace zelno
