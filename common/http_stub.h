// The record of one HTTP call made through the RPC framework's channel: where and how to call,
// the query parameters and the headers, each set once and sent in key order.
//
// One object per request, owned by the caller on its stack; one thread. call() makes the request
// through a channel of protocol "http" of its own.

#pragma once

#include <stdint.h>

#include <map>
#include <string>

#include "base/iobuf.h"
#include "base/status.h"
#include "zelno-rpc/http_method.h"

namespace tovrafs {

class SimpleHttpCall {
public:
    struct Options {
        // The full URL: the server address (an IPv4 address or a host name with a port, with or
        // without "http://" or "https://") followed by the path.
        std::string uri;
        uint32_t timeout_ms = 10000;         // the whole call, retries included
        uint32_t connect_timeout_ms = 1000;  // one connection attempt
        int32_t max_retry = 3;               // retries after a failed attempt
        bool tls = false;                    // TLS on the connection
    };

    SimpleHttpCall() {}

    // Copies every option field.
    SimpleHttpCall& init(const Options& options) {
        _options = options;
        return *this;
    }

    // Records a query parameter; a later value for the same name replaces the earlier one.
    SimpleHttpCall& set_query(const std::string& key, const std::string& value) {
        _queries[key] = value;
        return *this;
    }

    // Records a header; a name that is already there keeps its first value.
    SimpleHttpCall& set_header(const std::string& key, const std::string& value) {
        _headers.insert(std::make_pair(key, value));
        return *this;
    }

    // Sends `method` to options().uri with the query parameters added to the URI's query and the
    // headers set on the request, `request_body` as the body; waits at most timeout_ms (retries
    // included). OK with the body of a 2xx answer in *response_body. An answer with any other
    // HTTP status fails with that status code (404, 500, ...) and "Http call error", its body
    // still put into *response_body. An address that cannot be used (bad syntax, unknown host,
    // a scheme other than http and https) fails with EINVAL "Fail to init channel" before
    // anything is sent; transport failures keep the framework's code and text (*response_body
    // untouched). TLS is used when options().tls is set or the URI's scheme is "https".
    base::Status call(zelno::rpc::HttpMethod method, const base::IOBuf& request_body,
                      base::IOBuf* response_body) const;
    base::Status call(zelno::rpc::HttpMethod method, const std::string& request_body,
                      std::string* response_body) const;

    const std::map<std::string, std::string>& queries() const { return _queries; }
    const std::map<std::string, std::string>& headers() const { return _headers; }
    const Options& options() const { return _options; }

private:
    std::map<std::string, std::string> _queries;
    std::map<std::string, std::string> _headers;
    Options _options;
};

}  // namespace tovrafs
