// The settings of one SDK client. A plain record, copied into the client when it is built: later
// changes to the caller's copy have no effect on that client.

#pragma once

#include <stdint.h>

#include <string>

namespace zelno {
namespace zobs {
namespace cppsdk {

struct ClientOptions {
    ClientOptions();

    // A scheme, "://", a host, an optional port and an optional path; or a bare host with an
    // optional port; or "zns://" and a naming-service name with an optional path.
    std::string endpoint;
    // Empty: the client sends sdk_package_string().
    std::string user_agent;
    int32_t sign_expire_seconds = 1200;
    int32_t timeout = 120;  // seconds, for a whole transfer
    int32_t connect_timeout_ms = 10000;
    // Repeats after the first attempt; 0 or less means one attempt.
    int32_t retry = 2;
    // Transfers in flight of a batch send when the call names none.
    int32_t max_parallel = 10;
    int32_t multi_part_size = 10485760;
    // Send a Content-MD5 header with put, append and upload-part bodies.
    bool calc_md5_on = false;
    // The endpoint already names the bucket (a custom domain): no bucket in the path.
    bool cname_enabled = false;
    // Put the bucket in front of the host for the store's official three-label hosts.
    bool auto_cname_enabled = true;
    // For a "zns://" endpoint, add " ZNS:<endpoint>" to the User-Agent and send the endpoint in
    // "x-zce-sdk-endpoint".
    bool auto_append_zns_to_ua = false;
    // For an endpoint without a scheme: https, and port 8443 when a port is given.
    bool zns_use_https = false;
    // Verify the store's TLS certificate and host name. Only an application that knows its path
    // to the store is trusted may turn this off.
    bool is_verify_ssl = true;
    std::string ca_path;  // empty: the TLS library's default trust store
    std::string ca_file;
    // Take transfer handles from a pool of at least 1024 made at client creation.
    bool is_use_curl_pool = false;
    int32_t curl_pool_size = 32;
    // Above 0: redirects are followed up to this many times.
    int32_t follow_redirects_enabled_cnts = 0;
    std::string proxy_protocol = "http";
    std::string proxy_host;  // empty: no proxy
    int32_t proxy_port = 0;
    std::string proxy_username;
    std::string proxy_password;  // never logged
    // Let requests marked cancelable be cancelled through their cancel code.
    bool client_enable_cancel = false;
    // After the last try on endpoint, one more series of tries on backup_endpoint.
    bool enable_auto_switch_endpoint = false;
    std::string backup_endpoint;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
