// zelno::rpc::ServerOptions: the options of one start of a Server, and PortRange. A start copies
// the options into the server; from then on the server owns zhead_service, ulp_service and
// http_master_service (and auth when server_owns_auth is set) and deletes each once, in its
// destructor. The other pointers are the user's and must outlive the server.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/endpoint.h"
#include "zelno-rpc/http2.h"
#include "zelno-rpc/ssl_option.h"

namespace google {
namespace protobuf {
class Service;
}  // namespace protobuf
}  // namespace google

namespace zelno {
namespace rpc {

class Authenticator;
class ConcurrencyLimiter;
class DataFactory;
class HealthReporter;
class MongoServiceAdaptor;
class RtmpService;
class UlpService;
class ZheadService;

struct ServerOptions {
    ServerOptions();

    // Connections without traffic for so many seconds are closed; 0 or less: never.
    int idle_timeout_sec;
    // File that receives the process id after a start; empty: none.
    std::string pid_file;
    ZheadService* zhead_service;
    UlpService* ulp_service;
    const MongoServiceAdaptor* mongo_service_adaptor;
    // Verifies the credentials of incoming connections.
    const Authenticator* auth;
    bool server_owns_auth;
    // Concurrency of the zthread pool set at start (raised to at least 4); 0 or less: unchanged.
    // Default: online processors + 1 (8 when unknown).
    int num_threads;
    // Server-wide limit of requests in flight; 0 or less: unlimited.
    int max_concurrency;
    const DataFactory* session_local_data_factory;
    size_t reserved_session_local_data;
    const DataFactory* thread_local_data_factory;
    size_t reserved_thread_local_data;
    // Run once on each of zthread_init_count zthreads before the server serves; false fails the
    // start.
    bool (*zthread_init_fn)(void*);
    void* zthread_init_args;
    size_t zthread_init_count;
    // Second port serving only the built-in services; below 0: none.
    int internal_port;
    bool has_builtin_services;
    ServerSSLOptions ssl_options;
    // When set, receives every http request through its method "default_method".
    google::protobuf::Service* http_master_service;
    HealthReporter* health_reporter;
    RtmpService* rtmp_service;
    bool use_rdma;
    // Blank-separated protocol names the acceptors accept; empty: every protocol that can serve.
    std::string enabled_protocols;
    // Makes the listening socket of the main port; the bool asks to reuse addresses. The
    // descriptor, or a negative number.
    int (*listen_sockfd)(base::EndPoint point, bool reuse_addr);
    // Replaces max_concurrency when set.
    ConcurrencyLimiter* global_concurrency_limiter;
    // HTTP/2 settings this server advertises on its "h2" connections; Start refuses invalid ones.
    H2Settings h2_settings;
};

struct PortRange {
    int min_port;
    int max_port;
    PortRange() : min_port(0), max_port(0) {}
    PortRange(int min, int max) : min_port(min), max_port(max) {}
};

}  // namespace rpc
}  // namespace zelno
