// The kurpc protocols, kurpc_dunpack (14) and kurpc_velpack2 (22): protobuf calls whose bodies are
// velpack envelopes (velpack2pb/velpack/) in zhead frames (zelno-rpc/policy/zhead_protocol.h).
// The two differ only in the format of the message's own fields inside the envelope.
//
// Request envelope: {header: {connection: bool}, content: [{service_name, id, method, params}]};
// response envelope: {content: [{id, result?, result_params}]}; error envelope:
// {content: [{id, error: {code, message}}]}. params and result_params hold the message's fields,
// or one field named after the controller's IDL request or response name that holds them.
//
// A server speaks kurpc by naming a KurpcAdaptor as its zhead service. Unlike the other zhead
// protocols, failures travel back to the client in the error envelope; the connection stays.

#pragma once

#include <stdint.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "base/iobuf.h"
#include "velpack2pb/velpack/velpack2pb.h"
#include "zelno-rpc/protocol.h"
#include "zelno-rpc/zhead_service.h"

namespace zelno {
namespace rpc {
namespace policy {

// `version` of every kurpc request head.
const uint16_t KURPC_ZHEAD_VERSION = 1000;

// The request envelope; the message's fields in `format`. Failures only through cntl.
void SerializeKurpcRequest(base::IOBuf* buf, Controller* cntl,
                           const google::protobuf::Message* request,
                           velpack::SerializationFormat format);
void SerializeKurpcDunpackRequest(base::IOBuf* buf, Controller* cntl,
                                  const google::protobuf::Message* request);
void SerializeKurpcVelpack2Request(base::IOBuf* buf, Controller* cntl,
                                   const google::protobuf::Message* request);
void PackKurpcRequest(base::IOBuf* packet, SocketMessage** user_message, uint64_t correlation_id,
                      const google::protobuf::MethodDescriptor* method, Controller* cntl,
                      const base::IOBuf& request, const Authenticator* auth);
void ProcessKurpcResponse(InputMessageBase* msg);

// Reads a response envelope into the call: the response message and _idl_result, or the error
// the server sent (its code and message), or ERESPONSE (code -1 for an empty content array) for
// an envelope that cannot be read. Nothing happens without a response object.
void ParseResponse(Controller* cntl, base::IOBuf& body, google::protobuf::Message* response);
// Appends the error envelope of the controller's error for the request of `meta`.
void AppendError(const ZheadMeta& meta, Controller* cntl, base::IOBuf& body);

Protocol KurpcDunpackProtocol();
Protocol KurpcVelpack2Protocol();

}  // namespace policy

class KurpcAdaptor : public ZheadPbServiceAdaptor {
public:
    // Responses write the message's fields in `format`.
    explicit KurpcAdaptor(velpack::SerializationFormat format) : _format(format) {}

    // Reads the request envelope (EREQUEST, or ERESPONSE for an id that is not an integer) and
    // trims the request's body in place to the request message's bytes.
    void ParseZheadMeta(const Server& server, const ZheadMessage& request, Controller* cntl,
                        ZheadMeta* out_meta) const override;
    void ParseRequestFromIOBuf(const ZheadMeta& meta, const ZheadMessage& raw_req,
                               Controller* cntl,
                               google::protobuf::Message* pb_req) const override;
    // The response envelope, or the error envelope of a failed call.
    void SerializeResponseToIOBuf(const ZheadMeta& meta, Controller* cntl,
                                  const google::protobuf::Message* pb_res,
                                  ZheadMessage* raw_res) const override;

private:
    velpack::SerializationFormat _format;
};

}  // namespace rpc
}  // namespace zelno
