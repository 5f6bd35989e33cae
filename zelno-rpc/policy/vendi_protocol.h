// The vendi_pbrpc protocol (8): protobuf calls in zhead frames (zelno-rpc/policy/zhead_protocol.h).
// The head's `reserved` is the called method's index in the server's first service; bit 0 of
// `version` says the body is snappy-compressed, in both directions; the body is the message in
// protobuf encoding. No call id: a connection carries one call at a time.
//
// A server speaks it by naming a VendiServiceAdaptor as its zhead service. Every failure of a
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

// Requests compressed with anything but none or snappy are refused (EREQUEST); otherwise the
// default protobuf serializer with the call's compression. Failures only through cntl.
void SerializeVendiRequest(base::IOBuf* buf, Controller* cntl,
                           const google::protobuf::Message* request);
// Appends the head (method index in `reserved`, compress flag in `version`) and the body.
void PackVendiRequest(base::IOBuf* packet, SocketMessage** user_message, uint64_t correlation_id,
                      const google::protobuf::MethodDescriptor* method, Controller* cntl,
                      const base::IOBuf& request, const Authenticator* auth);
// Parses the body into the call's response (ERESPONSE when it does not parse).
void ProcessVendiResponse(InputMessageBase* msg);

Protocol VendiProtocol();

}  // namespace policy

class VendiServiceAdaptor : public ZheadPbServiceAdaptor {
public:
    VendiServiceAdaptor();

    // The method at the head's index in the server's first service (ENOSERVICE, ENOMETHOD);
    // snappy when bit 0 of the head's version is set.
    void ParseZheadMeta(const Server& server, const ZheadMessage& request, Controller* cntl,
                        ZheadMeta* out_meta) const override;
    // EREQUEST when the body does not decompress or parse.
    void ParseRequestFromIOBuf(const ZheadMeta& meta, const ZheadMessage& raw_req,
                               Controller* cntl,
                               google::protobuf::Message* pb_req) const override;
    // A failed call closes the connection; otherwise the response, snappy-compressed (version 1)
    // when the controller's response compress type says so, else plain (version 0).
    void SerializeResponseToIOBuf(const ZheadMeta& meta, Controller* cntl,
                                  const google::protobuf::Message* pb_res,
                                  ZheadMessage* raw_res) const override;
};

}  // namespace rpc
}  // namespace zelno
