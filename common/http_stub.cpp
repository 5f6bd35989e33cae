#include "common/http_stub.h"

#include <errno.h>

#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/http_header.h"

namespace tovrafs {

base::Status SimpleHttpCall::call(zelno::rpc::HttpMethod method, const base::IOBuf& request_body,
                                  base::IOBuf* response_body) const {
    zelno::rpc::Controller cntl;
    zelno::rpc::HttpHeader& h = cntl.http_request();
    // Every address that cannot be used (syntax, unknown host, another scheme) fails alike,
    // before anything is sent.
    if (h.uri().SetHttpURL(_options.uri) != 0) {
        return base::Status(EINVAL, "Fail to init channel");
    }
    zelno::rpc::ChannelOptions channel_options;
    channel_options.protocol = "http";
    channel_options.timeout_ms = static_cast<int32_t>(_options.timeout_ms);
    channel_options.connect_timeout_ms = static_cast<int32_t>(_options.connect_timeout_ms);
    channel_options.max_retry = _options.max_retry;
    channel_options.ssl_options.enable = _options.tls || h.uri().scheme() == "https";
    zelno::rpc::Channel channel;
    if (channel.Init(_options.uri.c_str(), &channel_options) != 0) {
        return base::Status(EINVAL, "Fail to init channel");
    }
    for (const auto& query : _queries) {
        h.uri().SetQuery(query.first, query.second);
    }
    for (const auto& header : _headers) {
        h.SetHeader(header.first, header.second);
    }
    h.set_method(method);
    cntl.request_attachment() = request_body;
    channel.CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
    if (cntl.Failed() && cntl.ErrorCode() != zelno::rpc::EHTTP) {
        return base::Status(cntl.ErrorCode(), "%s", cntl.ErrorText().c_str());
    }
    if (response_body != nullptr) {
        response_body->swap(cntl.response_attachment());
    }
    if (cntl.Failed()) {
        return base::Status(cntl.http_response().status_code(), "Http call error");
    }
    return base::Status::OK();
}

base::Status SimpleHttpCall::call(zelno::rpc::HttpMethod method, const std::string& request_body,
                                  std::string* response_body) const {
    base::IOBuf request;
    request.append(request_body);
    base::IOBuf response;
    base::Status st = call(method, request, &response);
    if (st.ok() && response_body != nullptr) {
        *response_body = response.to_string();
    }
    return st;
}

}  // namespace tovrafs
