// The administration tool's one way to reach a server: a request message sent as compact JSON in
// an HTTP POST to "<address>/tovrafs.<Service>/<method>", its JSON reply read back into the
// response message, and one outcome line printed for the operator. Also the JSON helpers and the
// text of a NodeId.
//
// Everything here is synchronous and keeps no state between calls; one thread per call.

#pragma once

#include <string>

#include <google/protobuf/message.h>

#include "base/iobuf.h"
#include "base/status.h"
#include "common/rpc_call.h"
#include "proto/common.pb.h"
#include "zelno-rpc/http_method.h"

namespace tovrafs {

// Message to JSON with the converter's default options (enums by name, maps as objects), pretty
// or compact. The IOBuf forms append only on success. On failure *error (when given) is EINVAL
// with the converter's text.
bool pb2json(const google::protobuf::Message& pb, bool pretty, std::string* json,
             base::Status* error);
bool pb2json(const google::protobuf::Message& pb, std::string* json, base::Status* error = nullptr);
bool pb2json(const google::protobuf::Message& pb, bool pretty, base::IOBuf* json,
             base::Status* error);
bool pb2json(const google::protobuf::Message& pb, base::IOBuf* json, base::Status* error = nullptr);
// JSON to message with every converter option off: required fields are checked, strings are not
// turned into numbers, bytes are not base64-decoded.
bool json2pb(const base::IOBuf& json, google::protobuf::Message* pb, base::Status* error = nullptr);

// Sets req_id's node to the process's local endpoint and its log_id to a fresh random number.
void stamp_request_id(RequestId* req_id);

// "a.b.c.d:port" of a NodeId.
std::string node2str(const NodeId& node);

// A copy of `message` as compact JSON in which every non-empty string field named
// "access_key_secret" or "sts_token", at any depth, reads "******": the form for log lines.
std::string masked_json(const google::protobuf::Message& message);

// True when `message` holds a non-empty "access_key_secret" or "sts_token" at any depth.
bool carries_secret(const google::protobuf::Message& message);

namespace detail {
// The body of issue_http for any request and response type: `req_id` is the request's RequestId,
// `response` must have a field "status" of type Status.
base::Status issue_http_message(const std::string& uri, zelno::rpc::HttpMethod method,
                                RequestId* req_id, const google::protobuf::Message& request,
                                const ErrorPolicy* error_policy,
                                google::protobuf::Message* response, const char* desc);
}  // namespace detail

// Stamps request.req_id with the local endpoint and a fresh random log id, sends `request` to
// `uri` (timeout 10000 ms, connect timeout 1000 ms, 3 retries, header "User-Agent: tovrafs") and
// parses the reply into *response. Prints one outcome line: "succeed to <desc>" (stdout) on
// errcode 0; "succeed to <desc>, <errmsg>" (stdout) for a code that error_policy (may be null)
// accepts; "succeed to request but fail to <desc>, error <code> (<errmsg>)" (stdout) for any
// other code; "fail to request <desc>, error <code> (<text>)" (stderr) when the call failed, the
// failure then also written into response->status. Returns OK for the first two, else the code
// and text. A request that carries a bucket secret goes over TLS unless the server is on the
// loopback network. Writes the exchange, secrets masked, at verbose level 87.
template <typename Req, typename Resp>
base::Status issue_http(const std::string& uri, zelno::rpc::HttpMethod http_mothod, Req& request,
                        const ErrorPolicy* error_policy, Resp* response, const char* desc) {
    return detail::issue_http_message(uri, http_mothod, request.mutable_req_id(), request,
                                      error_policy, response, desc);
}

}  // namespace tovrafs
