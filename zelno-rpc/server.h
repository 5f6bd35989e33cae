// zelno::rpc::Server: serves protobuf services on a port. It holds the registry of services and
// methods (with RESTful paths and the raw-method table), starts an Acceptor on a port or the first
// free port of a range, admits calls against server-wide and per-method limits (the protocols do
// that through ServerPrivateAccessor and MethodStatus), chooses TLS certificates by SNI and
// exposes its metrics.
//
// Lifecycle: UNINITIALIZED -> (first add or start) READY -> Start -> RUNNING -> Stop -> STOPPING
// -> Join -> READY (Join from RUNNING also ends READY). Services are added and removed only in
// READY; the registry is frozen while the server runs, and lookups then run on any thread without
// locks. Start, Stop, Join and the destructor are called from one controlling thread. Operations
// return 0 or -1 (or null) and log the reason at ERROR; they refuse the wrong status instead of
// waiting.

#pragma once

#include <stdint.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/containers/case_ignored_flat_map.h"
#include "base/containers/doubly_buffered_data.h"
#include "base/containers/flat_map.h"
#include "base/endpoint.h"
#include "base/strings/string_piece.h"
#include "proto/zelno/rpc/options.pb.h"
#include "zelno-rpc/server_options.h"
#include "zelno-rpc/ssl_option.h"
#include "zthread/key.h"
#include "zthread/types.h"
#include "zvar/reducer.h"
#include "zvar/window.h"

struct ssl_st;
struct ssl_ctx_st;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace google {
namespace protobuf {
class MethodDescriptor;
class Service;
}  // namespace protobuf
}  // namespace google

namespace zelno {
namespace rpc {

class Acceptor;
class MethodStatus;
class RestfulMap;
class SimpleDataPool;
class TabInfoList;

// Linking this token in links the profilers; it has no run-time effect.
struct ProfilerLinker {};

enum ServiceOwnership {
    SERVER_OWNS_SERVICE = 0,
    SERVER_DOESNT_OWN_SERVICE = 1,
};

// The options of one AddService.
struct ServiceOptions {
    ServiceOptions();

    ServiceOwnership ownership;
    // RESTful mapping text, e.g. "/files/* => Get, /files/*/meta => GetMeta".
    std::string restful_mappings;
    bool allow_http_body_to_pb;
    bool pb_bytes_to_base64;
    bool pb_single_repeated_to_array;
    // Protocol types (0..127) for which the service's single method receives every request.
    std::vector<ProtocolType> raw_method_protocols;
};

// Counts of a server, read without locks.
struct ServerStatistics {
    size_t connection_count;
    int user_service_count;
    int builtin_service_count;
};

class Server {
public:
    enum Status {
        UNINITIALIZED = 0,
        READY = 1,
        RUNNING = 2,
        STOPPING = 3,
    };

    struct ServiceProperty {
        bool is_builtin_service;
        ServiceOwnership ownership;
        // Null for a virtual service, a name that exists only as the first component of paths.
        google::protobuf::Service* service;
        // Null for a real service; the paths under a virtual service's name.
        RestfulMap* restful_map;

        bool is_user_service() const { return !is_builtin_service && restful_map == nullptr; }
        const std::string& service_name() const;
    };

    struct MethodProperty {
        struct OpaqueParams {
            OpaqueParams();
            bool is_tabbed;
            bool allow_http_body_to_pb;
            bool pb_bytes_to_base64;
            bool pb_single_repeated_to_array;
        };

        MethodProperty();

        bool is_builtin_service;
        // This entry deletes status when it is removed (the idl alias shares it without owning).
        bool own_method_status;
        OpaqueParams params;
        // Every RESTful path mapped to the method, joined by " @"; null when none.
        std::string* http_url;
        google::protobuf::Service* service;
        const google::protobuf::MethodDescriptor* method;
        MethodStatus* status;
    };

    struct ThreadLocalOptions {
        ThreadLocalOptions() : tls_key(INVALID_ZTHREAD_KEY), thread_local_data_factory(nullptr) {}
        zthread_key_t tls_key;
        const DataFactory* thread_local_data_factory;
    };

    // One TLS context of the server, owned by it.
    struct SSLContext {
        SSLContext() : ctx(nullptr) {}
        SSL_CTX* ctx;
        // The certificate's sni_filters, then its subject-alternative and common names.
        std::vector<std::string> filters;
    };
    typedef base::CaseIgnoredFlatMap<SSL_CTX*> CertMap;
    struct CertMaps {
        CertMap cert_map;           // exact host names
        CertMap wildcard_cert_map;  // suffixes of "*." filters
    };

    typedef base::FlatMap<std::string, MethodProperty> MethodMap;
    typedef base::FlatMap<std::string, ServiceProperty> ServiceMap;
    typedef base::FlatMap<std::string, SSLContext> SSLContextMap;

    explicit Server(ProfilerLinker = ProfilerLinker());
    ~Server();

    // ------------------------------------------------------------------ registry

    int AddService(google::protobuf::Service* service, ServiceOwnership ownership);
    int AddService(google::protobuf::Service* service, ServiceOwnership ownership,
                   const base::StringPiece& restful_mappings);
    int AddService(google::protobuf::Service* service, const ServiceOptions& options);
    // Removes the service and its methods (deleting it when the server owns it). READY only.
    int RemoveService(google::protobuf::Service* service);
    // Removes every service, built-in ones included. READY only.
    void ClearServices();
    // The user services (neither built-in nor virtual).
    void ListServices(std::vector<google::protobuf::Service*>* services);

    // Lookups: no lock, no log on a miss; valid while the registry does not change.
    google::protobuf::Service* FindServiceByFullName(const base::StringPiece& full_name) const;
    google::protobuf::Service* FindServiceByName(const base::StringPiece& name) const;
    const ServiceProperty* FindServicePropertyByFullName(const base::StringPiece& name) const;
    const ServiceProperty* FindServicePropertyByName(const base::StringPiece& name) const;
    const MethodProperty* FindMethodPropertyByFullName(const base::StringPiece& full_name) const;
    const MethodProperty* FindMethodPropertyByFullName(const base::StringPiece& service_name,
                                                       const base::StringPiece& method_name) const;
    const MethodProperty* FindMethodPropertyByNameAndIndex(const base::StringPiece& service_name,
                                                           int method_index) const;
    const MethodProperty* FindRawMethodPropertyByProtocol(ProtocolType type) const;

    // The method's writable limit. For a missing method: an ERROR, a dummy reference, and the
    // next Start fails once.
    int& MaxConcurrencyOf(MethodProperty* property);
    int& MaxConcurrencyOf(const base::StringPiece& full_method_name);
    int& MaxConcurrencyOf(const base::StringPiece& full_service_name,
                          const base::StringPiece& method_name);
    int& MaxConcurrencyOf(google::protobuf::Service* service,
                          const base::StringPiece& method_name);
    // The method's limit, or 0 when the method or its status is missing; no log.
    int MaxConcurrencyOf(const MethodProperty* property) const;
    int MaxConcurrencyOf(const base::StringPiece& full_method_name) const;
    int MaxConcurrencyOf(const base::StringPiece& full_service_name,
                         const base::StringPiece& method_name) const;
    int MaxConcurrencyOf(google::protobuf::Service* service,
                         const base::StringPiece& method_name) const;
    // Changes max_concurrency of a RUNNING server.
    int ResetMaxConcurrency(int max_concurrency);

    // ------------------------------------------------------------------ start and stop

    int Start(const base::EndPoint& endpoint, const ServerOptions* options);
    int Start(const char* ip_port_str, const ServerOptions* options);
    int Start(int port, const ServerOptions* options);
    int Start(const char* ip_str, PortRange port_range, const ServerOptions* options);
    int Start(PortRange port_range, const ServerOptions* options);
    // Stops accepting; open connections close once their calls are done. -1 unless RUNNING.
    int Stop(int timeout_ms);
    // Waits until every connection and the listening sockets are recycled. -1 unless RUNNING or
    // STOPPING.
    int Join();
    // Waits (one-second steps) until the process is asked to quit, then Stop(0) and Join().
    void RunUntilAskedToQuit();

    // ------------------------------------------------------------------ TLS

    // Adds a certificate served by SNI; the same certificate and key twice is a no-op.
    int AddCertificate(const CertInfo& cert);
    // -1 for the default certificate; 0 when absent.
    int RemoveCertificate(const CertInfo& cert);
    // Replaces every certificate but the default one.
    int ResetCertificates(const std::vector<CertInfo>& certs);

    // ------------------------------------------------------------------ metrics and pages

    std::string ServerPrefix() const;
    void GetStat(ServerStatistics* stat) const;
    void PrintTabsBody(std::ostream& os, const char* current_tab_name) const;
    // Adds one built-in service, owned by the server (deleted on failure).
    int AddBuiltinService(google::protobuf::Service* service);
    // Counts requests that failed outside any method (the protocols add to it).
    zvar::Adder<int64_t>& nerror() { return _nerror; }
    const zvar::Adder<int64_t>& nerror() const { return _nerror; }
    // The services by full name, read by the built-in pages; changes only while not running.
    const ServiceMap& fullname_service_map() const { return _fullname_service_map; }

    // ------------------------------------------------------------------ accessors

    google::protobuf::Service* first_service() const { return _first_service; }
    const ServerOptions& options() const { return _options; }
    Status status() const { return _status.load(std::memory_order_acquire); }
    bool IsRunning() const { return status() == RUNNING; }
    const std::string& version() const { return _version; }
    void set_version(const std::string& version) { _version = version; }
    base::EndPoint listen_address() const { return _listen_addr; }
    time_t last_start_time() const { return _last_start_time; }
    SimpleDataPool* session_local_data_pool() const { return _session_local_data_pool; }
    const ThreadLocalOptions& thread_local_options() const { return _tl_options; }
    // Server-wide requests in flight against max_concurrency.
    int32_t concurrency() const { return _concurrency.load(std::memory_order_relaxed); }
    // The acceptor of the main port; null before the first start.
    Acceptor* acceptor() const { return _am; }
    // The acceptor of the internal port; null when the server has none.
    Acceptor* internal_acceptor() const { return _internal_am; }
    // Paths that begin with the wildcard, over every service; null when none.
    const RestfulMap* global_restful_map() const { return _global_restful_map; }

    static const char* status_str(Status status);

private:
    friend class ServerPrivateAccessor;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int InitializeOnce();
    // *registered (may be null) tells whether the service got as far as being registered: a
    // failure after that point has removed (and, when owned, deleted) it again.
    int AddServiceInternal(google::protobuf::Service* service, bool is_builtin_service,
                           const ServiceOptions& options, bool* registered = nullptr);
    int AddRestfulMappings(google::protobuf::Service* service, const ServiceOptions& options,
                           const MethodProperty::OpaqueParams& params);
    void RemoveMethodsOf(google::protobuf::Service* service);
    int AddBuiltinServices();
    int StartInternal(const base::EndPoint& endpoint, const PortRange& port_range,
                      const ServerOptions* options);
    int StartSteps(const base::EndPoint& endpoint, const PortRange& port_range,
                   const ServerOptions* options);
    int SetUpThreadLocalData();
    Acceptor* BuildAcceptor();
    void PutPidFileIfNeeded();
    void GenerateVersionIfNeeded();
    int& MaxConcurrencyNotFound();

    // TLS (server_ssl.cpp).
    int AddCertificateInternal(const CertInfo& cert, SSLContext* out);
    void FreeSSLContexts();
    void FreeSSLContextMap(SSLContextMap& map, bool keep_default);
    static int SSLSwitchCTXByHostname(SSL* ssl, int* al, void* arg);

    static void* UpdateDerivedVars(void* arg);

    SimpleDataPool* _session_local_data_pool;
    ThreadLocalOptions _tl_options;
    std::atomic<Status> _status;
    int _builtin_service_count;
    int _virtual_service_count;
    bool _failed_to_set_max_concurrency_of_method;
    Acceptor* _am;
    Acceptor* _internal_am;
    MethodMap _method_map;
    ServiceMap _fullname_service_map;
    ServiceMap _service_map;
    google::protobuf::Service* _first_service;
    // Null, or 128 slots indexed by protocol type.
    const google::protobuf::MethodDescriptor** _raw_method_descriptors;
    TabInfoList* _tab_info_list;
    RestfulMap* _global_restful_map;
    SSL_CTX* _default_ssl_ctx;
    base::DoublyBufferedData<CertMaps> _reload_cert_maps;
    SSLContextMap _ssl_ctx_map;
    ServerOptions _options;
    base::EndPoint _listen_addr;
    std::string _version;
    time_t _last_start_time;
    zthread_t _derivative_thread;
    // Key tables of the server's zthreads. Not freed at Join: zthreads started for the server may
    // still reach it; a later start replaces it (see server_start.cpp).
    zthread_keytable_pool_t* _keytable_pool;
    zvar::Adder<int64_t> _nerror;
    zvar::PerSecond<zvar::Adder<int64_t>> _nerror_per_second;
    std::atomic<int32_t> _concurrency;
};

// Servers that reached RUNNING and were not stopped since.
int32_t RunningServerCount();

// Starts the process-wide dummy server, which serves only the built-in services, on `port` of the
// address of the flag dummy_server_ip (127.0.0.1 by default). -1 when the port is invalid, a
// dummy server exists already, or it cannot start.
int StartDummyServerAt(int port, ProfilerLinker = ProfilerLinker());
bool IsDummyServerRunning();

}  // namespace rpc
}  // namespace zelno
