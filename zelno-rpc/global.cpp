#include "zelno-rpc/global.h"

#include <signal.h>
#include <stdlib.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/stubs/logging.h>
#include <openssl/ssl.h>

#include "base/logging.h"
#include "zelno-rpc/compress.h"
#include "zelno-rpc/details/usercode_backup_pool.h"
#include "zelno-rpc/event_dispatcher.h"
#include "zelno-rpc/global_update.h"
#include "zelno-rpc/policy/pindra_tracer.h"
#include "zelno-rpc/span.h"
#include "zelno-rpc/span_db.h"
#include "zelno-rpc/tracer.h"
#include "zelno-rpc/details/ssl_helper.h"
#include "zelno-rpc/input_messenger.h"
#include "zelno-rpc/policy/gzip_compress.h"
#include "zelno-rpc/policy/http_common_strings.h"
#include "zelno-rpc/policy/kolu_pbrpc_protocol.h"
#include "zelno-rpc/policy/mavo_pbrpc_protocol.h"
#include "zelno-rpc/policy/public_pbrpc_protocol.h"
#include "zelno-rpc/policy/jtp_protocol.h"
#include "zelno-rpc/policy/kurpc_protocol.h"
#include "zelno-rpc/policy/memcache_binary_protocol.h"
#include "zelno-rpc/policy/mongo_protocol.h"
#include "zelno-rpc/policy/quhead_protocol.h"
#include "zelno-rpc/policy/ulp_protocol.h"
#include "zelno-rpc/policy/redis_protocol.h"
#include "zelno-rpc/policy/http_rpc_protocol.h"
#include "zelno-rpc/policy/http2_rpc_protocol.h"
#include "zelno-rpc/policy/snappy_compress.h"
#include "zelno-rpc/policy/streaming_rpc_protocol.h"
#include "zelno-rpc/policy/vendi_protocol.h"
#include "zelno-rpc/policy/domain_naming_service.h"
#include "zelno-rpc/policy/file_naming_service.h"
#include "zelno-rpc/details/mesh_env.h"
#include "zelno-rpc/policy/isolation_naming_revisor.h"
#include "zelno-rpc/policy/zelno_naming_service.h"
#include "zelno-rpc/policy/list_naming_service.h"
#include "zelno-rpc/policy/consistent_hashing_load_balancer.h"
#include "zelno-rpc/policy/randomized_load_balancer.h"
#include "zelno-rpc/policy/remote_file_naming_service.h"
#include "zelno-rpc/policy/round_robin_load_balancer.h"
#include "zelno-rpc/policy/rtmp_protocol.h"
#include "zelno-rpc/policy/weighted_randomized_load_balancer.h"
#include "zelno-rpc/policy/weighted_round_robin_load_balancer.h"
#include "zelno-rpc/policy/dynpart_load_balancer.h"
#include "zelno-rpc/policy/failure_curve_load_balancer.h"
#include "zelno-rpc/policy/locality_aware_load_balancer.h"
#include "zelno-rpc/policy/locality_aware_plus_load_balancer.h"
#include "zelno-rpc/policy/zelno_rpc_protocol.h"
#include "zelno-rpc/policy/zhead_protocol.h"
#include "zelno-rpc/policy/zhead_velpack_protocol.h"
#include "zelno-rpc/protocol.h"

namespace zelno {
namespace rpc {

class NamingRevisor;

// The built-in prototypes, one member each, constructed with the process's first initialisation.
struct GlobalExtensions {
    GlobalExtensions()
        : ch_mh_lb(policy::MurmurHash32), ch_md5_lb(policy::MD5Hash32),
          zns(true), zns_without_mesh(false) {}

    policy::FileNamingService fns;
    policy::ListNamingService lns;
    policy::DomainNamingService dns;
    policy::RemoteFileNamingService rfns;

    // Load balancers.
    policy::RoundRobinLoadBalancer rr_lb;
    policy::WeightedRoundRobinLoadBalancer wrr_lb;
    policy::RandomizedLoadBalancer randomized_lb;
    policy::WeightedRandomizedLoadBalancer wr_lb;
    policy::ConsistentHashingLoadBalancer ch_mh_lb;
    policy::ConsistentHashingLoadBalancer ch_md5_lb;
    policy::LocalityAwareLoadBalancer la_lb;
    policy::LocalityAwarePlusLoadBalancer la_plus_lb;
    policy::DynPartLoadBalancer dynpart_lb;
    policy::FailureCurveLoadBalancer fc_lb;

    // zns naming, with and without the mesh, and its revisor.
    policy::ZelnoNamingService zns;
    policy::ZelnoNamingService zns_without_mesh;
    IsolationNamingRevisor isolation;
};

GlobalExtensions* g_ext = nullptr;

Extension<const NamingService>* NamingServiceExtension() {
    return Extension<const NamingService>::instance();
}

Extension<const LoadBalancer>* LoadBalancerExtension() {
    return Extension<const LoadBalancer>::instance();
}

namespace {

template <typename T>
struct NamedPrototype {
    const char* name;
    const T* prototype;
};

struct BuiltinCompressHandler {
    CompressType type;
    CompressHandler handler;
};

struct BuiltinProtocol {
    ProtocolType type;
    Protocol protocol;
    const ProtocolProperty* property;  // null: the default property
};

// The built-in registrations, each list in its registration order. Every layer adds its entries
// here as it joins the framework; until then a list holds what exists.
//
// Naming services by scheme: "zns", "zns_without_mesh", "file", "list", "http" (the domain naming
// service), "remotefile".
std::vector<NamedPrototype<NamingService>> BuiltinNamingServices(GlobalExtensions* ext) {
    return {
        {"zns", &ext->zns},
        {"zns_without_mesh", &ext->zns_without_mesh},
        {"file", &ext->fns},
        {"list", &ext->lns},
        {"http", &ext->dns},
        {"remotefile", &ext->rfns},
    };
}

// Load balancers: "rr", "wrr", "random", "wr", "la", "la_plus", "c_murmurhash", "c_md5",
// "_dynpart", "fc".
std::vector<NamedPrototype<LoadBalancer>> BuiltinLoadBalancers(GlobalExtensions* ext) {
    return {
        {"rr", &ext->rr_lb},
        {"wrr", &ext->wrr_lb},
        {"random", &ext->randomized_lb},
        {"wr", &ext->wr_lb},
        {"c_murmurhash", &ext->ch_mh_lb},
        {"c_md5", &ext->ch_md5_lb},
        {"la", &ext->la_lb},
        {"la_plus", &ext->la_plus_lb},
        {"_dynpart", &ext->dynpart_lb},
        {"fc", &ext->fc_lb},
    };
}

// Naming revisors: "isolation".
std::vector<NamedPrototype<NamingRevisor>> BuiltinNamingRevisors(GlobalExtensions* ext) {
    return {{"isolation", &ext->isolation}};
}

// Compressors: gzip (2), zlib (3), snappy (1).
std::vector<BuiltinCompressHandler> BuiltinCompressHandlers() {
    return {
        {COMPRESS_TYPE_GZIP, {policy::GzipCompress, policy::GzipDecompress, "gzip"}},
        {COMPRESS_TYPE_ZLIB, {policy::ZlibCompress, policy::ZlibDecompress, "zlib"}},
        {COMPRESS_TYPE_SNAPPY, {policy::SnappyCompress, policy::SnappyDecompress, "snappy"}},
    };
}

// Protocols: zelno_std (1), streaming_rpc (2), http (6), h2 (24), kolu_pbrpc (3), vendi_pbrpc (8),
// public_pbrpc (7), mavo_pbrpc (4), zhead (10), quhead (27), zhead_ext (25), memcache (17),
// redis (16), mongo (13), kurpc_dunpack (14), kurpc_velpack2 (22), jtp (18), zhead_velpack (19),
// rtmp (5), ulp (28).
std::vector<BuiltinProtocol> BuiltinProtocols() {
    return {
        {PROTOCOL_ZELNO_STD, policy::ZelnoStdProtocol(), policy::ZelnoStdProtocolProperty()},
        {PROTOCOL_STREAMING_RPC, policy::StreamingRpcProtocol(), nullptr},
        {PROTOCOL_KOLU_PBRPC, policy::KoluPbrpcProtocol(), nullptr},
        {PROTOCOL_MAVO_PBRPC, policy::MavoPbrpcProtocol(), nullptr},
        {PROTOCOL_PUBLIC_PBRPC, policy::PublicPbrpcProtocol(), nullptr},
        {PROTOCOL_VENDI_PBRPC, policy::VendiProtocol(), nullptr},
        {PROTOCOL_ZHEAD, policy::ZheadProtocol(), nullptr},
        {PROTOCOL_QUHEAD, policy::QuheadProtocol(), nullptr},
        {PROTOCOL_ZHEAD_EXT, policy::ZheadExtProtocol(), nullptr},
        {PROTOCOL_MEMCACHE, policy::MemcacheProtocol(), nullptr},
        {PROTOCOL_REDIS, policy::RedisProtocol(), nullptr},
        {PROTOCOL_MONGO, policy::MongoProtocol(), nullptr},
        {PROTOCOL_KURPC_DUNPACK, policy::KurpcDunpackProtocol(), nullptr},
        {PROTOCOL_KURPC_VELPACK2, policy::KurpcVelpack2Protocol(), nullptr},
        {PROTOCOL_JTP, policy::JtpProtocol(), nullptr},
        {PROTOCOL_ZHEAD_VELPACK, policy::ZheadVelpackProtocol(), nullptr},
        {PROTOCOL_HTTP, policy::HttpProtocol(), policy::HttpProtocolProperty()},
        {PROTOCOL_H2, policy::H2Protocol(), nullptr},
        // RTMP runs only for a process that creates an RTMP client or gives its server an
        // RTMP service.
        {PROTOCOL_RTMP, policy::RtmpProtocol(), nullptr},
        {PROTOCOL_ULP, policy::UlpProtocol(), nullptr},
    };
}

// Protobuf's messages keep protobuf's own file and line; a level protobuf adds later is treated
// as the worst.
void ZelnoStreamingLogHandler(google::protobuf::LogLevel level, const char* filename, int line,
                              const std::string& message) {
    logging::LogSeverity severity = logging::ZLOG_FATAL;
    switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
        severity = logging::ZLOG_INFO;
        break;
    case google::protobuf::LOGLEVEL_WARNING:
        severity = logging::ZLOG_WARNING;
        break;
    case google::protobuf::LOGLEVEL_ERROR:
        severity = logging::ZLOG_ERROR;
        break;
    default:
        break;
    }
    logging::LogMessage(filename, line, severity).stream() << message;
}

// A handler the program installed stays; only the default (which ends the process on a write to a
// closed connection) is replaced.
void IgnoreBrokenPipes() {
    struct sigaction old_action;
    if (sigaction(SIGPIPE, nullptr, &old_action) != 0 || old_action.sa_handler == SIG_DFL) {
        if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
            LOG(FATAL) << "Check failed: NULL == signal(SIGPIPE, SIG_IGN). ";
        }
    }
}

// Every protocol that processes responses gets its handler in the client-side messenger, which
// cuts the bytes of every connection this process opens.
void AddClientSideHandlersOrDie() {
    std::vector<std::pair<ProtocolType, Protocol>> protocols;
    ListProtocols(&protocols);
    InputMessenger* const messenger = get_or_new_client_side_messenger();
    for (const std::pair<ProtocolType, Protocol>& entry : protocols) {
        const Protocol& protocol = entry.second;
        if (protocol.process_response == nullptr) {
            continue;
        }
        InputMessageHandler handler;
        handler.parse = protocol.parse;
        handler.process = protocol.process_response;
        handler.verify = nullptr;
        handler.arg = nullptr;
        handler.name = protocol.name;
        if (messenger->AddHandler(handler) != 0) {
            exit(1);
        }
    }
}

template <typename T>
void RegisterPrototypesOrDie(Extension<const T>* registry,
                             const std::vector<NamedPrototype<T>>& prototypes) {
    for (const NamedPrototype<T>& entry : prototypes) {
        if (registry->Register(entry.name, entry.prototype) != 0) {
            exit(1);
        }
    }
}

// The steps run in this order: broken pipes, protobuf's log handler, OpenSSL, the TLS thread and
// Diffie-Hellman set-up, the HTTP layer's common strings, the built-in prototypes, the naming
// services, load balancers, naming revisors, compressors and protocols, one client-side input
// handler per protocol that processes responses, the user-code thread pool (with
// usercode_in_pthread), the request tracer, the service-mesh environment, and last the
// once-a-second background task.
void GlobalInitializeOrDieImpl() {
    // Already done during static initialisation; a no-op kept so the mesh variables are settled
    // before anything here reads them.
    MeshEnvInit();
    IgnoreBrokenPipes();
    google::protobuf::SetLogHandler(ZelnoStreamingLogHandler);
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    if (SSLThreadInit() != 0 || SSLDHInit() != 0) {
        LOG(FATAL) << "Fail to init ssl";
        exit(1);
    }
    policy::InitCommonStrings();
    policy::RegisterHttpH2Hooks(policy::H2HttpHooks());

    g_ext = new (std::nothrow) GlobalExtensions;
    if (g_ext == nullptr) {
        exit(1);
    }
    RegisterPrototypesOrDie(NamingServiceExtension(), BuiltinNamingServices(g_ext));
    RegisterPrototypesOrDie(LoadBalancerExtension(), BuiltinLoadBalancers(g_ext));
    RegisterPrototypesOrDie(Extension<const NamingRevisor>::instance(),
                            BuiltinNamingRevisors(g_ext));
    for (const BuiltinCompressHandler& entry : BuiltinCompressHandlers()) {
        if (RegisterCompressHandler(entry.type, entry.handler) != 0) {
            exit(1);
        }
    }
    for (const BuiltinProtocol& entry : BuiltinProtocols()) {
        if (RegisterProtocol(entry.type, entry.protocol, entry.property) != 0) {
            exit(1);
        }
    }
    AddClientSideHandlersOrDie();
    if (FLAGS_usercode_in_pthread) {
        InitUserCodeBackupPoolOnceOrDie();
    }
    RegisterTracer("pindra", policy::PindraTracer());
    // Sampled spans go to the span database of the rpcz page while enable_rpcz is on.
    SetSpanStore(StoreSpan);
    if (StartGlobalUpdate() != 0) {
        LOG(FATAL) << "Fail to start GlobalUpdate";
        exit(1);
    }
}

pthread_once_t s_global_initialize_once = PTHREAD_ONCE_INIT;

}  // namespace

void GlobalInitializeOrDie() {
    if (pthread_once(&s_global_initialize_once, GlobalInitializeOrDieImpl) != 0) {
        LOG(FATAL) << "Fail to pthread_once";
        exit(1);
    }
}

}  // namespace rpc
}  // namespace zelno
