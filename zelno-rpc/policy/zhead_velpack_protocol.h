// The zhead_velpack protocol (19): protobuf calls in zhead frames
// (zelno-rpc/policy/zhead_protocol.h) whose bodies are the messages as velpack documents
// (velpack2pb/velpack/velpack2pb.h, FORMAT_VELPACK_V2), converted by the handler registered under
// the message type's full name. The body names no method: the server calls the first method of
// its first service. No compression, no call id: a connection carries one call at a time.
//
// A server speaks it by naming a ZheadVelpackAdaptor as its zhead service. Every failure of a
// served call closes the connection: the format has no way to carry an error.

#pragma once

#include <stdint.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "base/iobuf.h"
#include "zelno-rpc/protocol.h"
#include "zelno-rpc/zhead_service.h"

namespace zelno {
namespace rpc {
namespace policy {

// The request as a velpack document; EREQUEST for a compressed call or a type without a working
// converter. Failures only through cntl.
void SerializeZheadVelpackRequest(base::IOBuf* buf, Controller* cntl,
                                  const google::protobuf::Message* request);
void PackZheadVelpackRequest(base::IOBuf* packet, SocketMessage** user_message,
                             uint64_t correlation_id,
                             const google::protobuf::MethodDescriptor* method, Controller* cntl,
                             const base::IOBuf& request, const Authenticator* auth);
// A body that is not exactly one document of the response's type closes the connection (ECLOSE).
void ProcessZheadVelpackResponse(InputMessageBase* msg);

Protocol ZheadVelpackProtocol();

}  // namespace policy

class ZheadVelpackAdaptor : public ZheadPbServiceAdaptor {
public:
    // The first method of the server's first service (ENOSERVICE, ENOMETHOD).
    void ParseZheadMeta(const Server& server, const ZheadMessage& request, Controller* cntl,
                        ZheadMeta* out_meta) const override;
    // EREQUEST unless the body is exactly one document of the request's type.
    void ParseRequestFromIOBuf(const ZheadMeta& meta, const ZheadMessage& raw_req,
                               Controller* cntl,
                               google::protobuf::Message* pb_req) const override;
    // A failed call, or a response that cannot be written, closes the connection.
    void SerializeResponseToIOBuf(const ZheadMeta& meta, Controller* cntl,
                                  const google::protobuf::Message* pb_res,
                                  ZheadMessage* raw_res) const override;
};

}  // namespace rpc
}  // namespace zelno
