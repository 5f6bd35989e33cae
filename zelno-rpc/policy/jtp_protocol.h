// The jtp protocol (18, "jtp"): protobuf calls in zhead frames (zelno-rpc/policy/zhead_protocol.h)
// whose body is two velpack documents in FORMAT_DUNPACK: a jtp header (JtpRequestHeader or
// JtpResponseHeader, proto/zelno/rpc/jtp_header.proto), then the call's message without its header,
// compressed as the header's compress_type says (0 none, 1 zlib, 2 snappy).
//
// The header travels inside the message: a request type must have an optional field
// "jtp_request_header" of type JtpRequestHeader, a response type one named "jtp_response_header"
// of type JtpResponseHeader. The sender writes that field first and the rest of the message after
// it; the receiver puts the parsed header back into the field. A response header whose status is
// not 0 fails the call with EJTP.
//
// Client side here; a server speaks jtp by naming a JtpAdaptor as its zhead service. Like every
// zhead-framed protocol, a connection carries one call at a time (pooled and short only).

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "base/iobuf.h"
#include "base/strings/string_piece.h"
#include "proto/zelno/rpc/options.pb.h"
#include "zelno-rpc/protocol.h"
#include "zelno-rpc/zhead_service.h"

namespace zelno {
namespace rpc {
namespace policy {

// Names of the header fields of the request and response types.
extern const char* const JTP_REQ_FIELD;
extern const char* const JTP_RES_FIELD;

// The name of a JtpStatus number, "Unknown JTP Status" for any other.
const char* JtpStatusStr(uint32_t status);

// The jtp compress number of a compress type: 0 none, 1 zlib, 2 snappy; gzip, lz4 and unknown
// types are sent uncompressed (0) after an ERROR line.
uint32_t CompressType2Jtp(CompressType type);

// *route := [{"MOD":"<module_name>","IP":"<ip>"},<json_list[0]>,...]: module name and address are
// written as JSON strings (escaped), each of the n texts of json_list as it is.
void BuildJtpRoute(std::string* route, base::StringPiece module_name, base::StringPiece ip,
                   const base::StringPiece* json_list, size_t n);

// The route a server answers with when its service set none: this program's name and this host's
// address, built once.
const std::string& DefaultJtpRoute();

// Serializes the request's header and the rest of the request; failures go to cntl as EREQUEST.
// The request's header field is taken out for the writing and put back afterwards, with
// compress_type and user_pack_size as they were sent.
void SerializeJtpRequest(base::IOBuf* buf, Controller* cntl,
                         const google::protobuf::Message* request);

// Keeps correlation_id on the sending connection and appends the zhead frame. EINVAL on a single
// connection.
void PackJtpRequest(base::IOBuf* packet, SocketMessage** user_message, uint64_t correlation_id,
                    const google::protobuf::MethodDescriptor* method, Controller* cntl,
                    const base::IOBuf& request, const Authenticator* auth);

// Fills the connection's current call's response from the frame: ERESPONSE for a body that does
// not parse, EJTP for a non-zero status (the rest is still read). Takes ownership of msg.
void ProcessJtpResponse(InputMessageBase* msg);

// The record registered under PROTOCOL_JTP.
Protocol JtpProtocol();

}  // namespace policy

// The zhead service of a server that answers jtp calls: every request goes to the first method of
// the server's first service. Serves one request type and one response type: the types seen first
// are kept, and an adaptor shared by servers of other types refuses their calls. A failed call,
// or a response that cannot be written, closes the connection; a service reports its own errors in
// the response header's status.
//
// Thread-safe: one adaptor serves every connection of its server.
class JtpAdaptor : public ZheadPbServiceAdaptor {
public:
    JtpAdaptor();

    // The first method of the server's first service (ENOSERVICE, ENOMETHOD).
    void ParseZheadMeta(const Server& server, const ZheadMessage& request, Controller* cntl,
                        ZheadMeta* out_meta) const override;
    // Header and message from the body; EREQUEST on any failure.
    void ParseRequestFromIOBuf(const ZheadMeta& meta, const ZheadMessage& raw_req,
                               Controller* cntl,
                               google::protobuf::Message* pb_req) const override;
    // Header (status 0 and the default route unless the service set them) and message.
    void SerializeResponseToIOBuf(const ZheadMeta& meta, Controller* cntl,
                                  const google::protobuf::Message* pb_res,
                                  ZheadMessage* raw_res) const override;

private:
    // The header fields of the types first served; null until then.
    mutable std::atomic<const google::protobuf::FieldDescriptor*> _req_header_field;
    mutable std::atomic<const google::protobuf::FieldDescriptor*> _res_header_field;
};

}  // namespace rpc
}  // namespace zelno
