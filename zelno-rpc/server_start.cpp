// Server: construction, start on an endpoint or a port range, stop, join, destruction, the pid
// file and the process-wide dummy server.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/service.h>
#include <openssl/ssl.h>

#include "base/logging.h"
#include "base/socket_helpers.h"
#include "base/strings/string_split.h"
#include "zelno-rpc/acceptor.h"
#include "zelno-rpc/authenticator.h"
#include "zelno-rpc/builtin/tabbed.h"
#include "zelno-rpc/details/method_status.h"
#include "zelno-rpc/details/usercode_backup_pool.h"
#include "zelno-rpc/event_dispatcher.h"
#include "zelno-rpc/protocol.h"
#include "zelno-rpc/quit_signal.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zelno-rpc/restful.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/simple_data_pool.h"
#include "zelno-rpc/thread_local_data.h"
#include "zelno-rpc/ulp_service.h"
#include "zelno-rpc/rdma/rdma_helper.h"
#include "zelno-rpc/version_report.h"
#include "zelno-rpc/zhead_service.h"
#include "zthread/key.h"
#include "zthread/zthread.h"
#include "zvar/variable.h"

namespace zelno {
namespace rpc {

DEFINE_bool(reuse_addr, true, "Bind to ports in TIME_WAIT state");
DEFINE_string(dummy_server_ip, "127.0.0.1",
              "IP address the dummy server listens on; 0.0.0.0 serves the built-in pages to "
              "every network");

namespace {

const bool s_reuse_addr_reloadable = RegisterFlagValidatorOrDie(&FLAGS_reuse_addr, PassValidate);

std::atomic<int32_t> g_running_server_count(0);

std::mutex g_dummy_server_mutex;
Server* g_dummy_server = nullptr;

int DefaultNumThreads() {
    static const long nprocs = sysconf(_SC_NPROCESSORS_ONLN);
    return nprocs > 0 ? static_cast<int>(nprocs) + 1 : 8;
}

// Key-table pools of joined servers. Zthreads started for a server may reach its pool after the
// join, so a pool is never freed; keeping it here bounds that to one small record per start.
void RetireKeytablePool(zthread_keytable_pool_t* pool) {
    static std::mutex* const mutex = new std::mutex;
    static std::vector<zthread_keytable_pool_t*>* const retired =
        new std::vector<zthread_keytable_pool_t*>;
    std::lock_guard<std::mutex> guard(*mutex);
    retired->push_back(pool);
}

int DefaultListen(base::EndPoint point, bool reuse_addr) {
    return base::tcp_listen(point, reuse_addr);
}

// One record per zthread that runs the user's initialisation function at start.
struct ZthreadInitArgs {
    bool (*zthread_init_fn)(void*);
    void* zthread_init_args;
    std::atomic<bool> result;
    std::atomic<bool> done;
    std::atomic<bool> stop;
    zthread_t th;
};

void* ZthreadInitEntry(void* arg) {
    ZthreadInitArgs* args = static_cast<ZthreadInitArgs*>(arg);
    args->result.store(args->zthread_init_fn(args->zthread_init_args));
    args->done.store(true);
    // Staying alive until every thread has run the function puts each call on a distinct zthread.
    while (!args->stop.load()) {
        zthread_usleep(1000);
    }
    return nullptr;
}

// Creates each missing directory of `path` up to its last '/' without following symbolic links,
// so that a link planted on the way cannot redirect where the pid file goes. Returns an open
// descriptor of the last directory (AT_FDCWD-relative when the path has no '/'), or -1 with errno
// and *failed_dir set.
int OpenParentDirectoryNoFollow(const std::string& path, std::string* failed_dir) {
    int dirfd = open(path.size() > 0 && path[0] == '/' ? "/" : ".",
                     O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        *failed_dir = path[0] == '/' ? "/" : ".";
        return -1;
    }
    size_t begin = path[0] == '/' ? 1 : 0;
    while (true) {
        const size_t slash = path.find('/', begin);
        if (slash == std::string::npos) {
            return dirfd;
        }
        const std::string component = path.substr(begin, slash - begin);
        begin = slash + 1;
        if (component.empty() || component == ".") {
            continue;
        }
        if (mkdirat(dirfd, component.c_str(), 0740) != 0 && errno != EEXIST) {
            *failed_dir = path.substr(0, slash + 1);
            const int saved_errno = errno;
            close(dirfd);
            errno = saved_errno;
            return -1;
        }
        const int next = openat(dirfd, component.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int saved_errno = errno;
        close(dirfd);
        if (next < 0) {
            *failed_dir = path.substr(0, slash + 1);
            errno = saved_errno;
            return -1;
        }
        dirfd = next;
    }
}

}  // namespace

ServerOptions::ServerOptions()
    : idle_timeout_sec(-1),
      zhead_service(nullptr),
      ulp_service(nullptr),
      mongo_service_adaptor(nullptr),
      auth(nullptr),
      server_owns_auth(false),
      num_threads(DefaultNumThreads()),
      max_concurrency(0),
      session_local_data_factory(nullptr),
      reserved_session_local_data(0),
      thread_local_data_factory(nullptr),
      reserved_thread_local_data(0),
      zthread_init_fn(nullptr),
      zthread_init_args(nullptr),
      zthread_init_count(0),
      internal_port(-1),
      has_builtin_services(true),
      http_master_service(nullptr),
      health_reporter(nullptr),
      rtmp_service(nullptr),
      use_rdma(false),
      listen_sockfd(DefaultListen),
      global_concurrency_limiter(nullptr) {}

int32_t RunningServerCount() { return g_running_server_count.load(std::memory_order_relaxed); }

Server::Server(ProfilerLinker)
    : _session_local_data_pool(nullptr),
      _status(UNINITIALIZED),
      _builtin_service_count(0),
      _virtual_service_count(0),
      _failed_to_set_max_concurrency_of_method(false),
      _am(nullptr),
      _internal_am(nullptr),
      _first_service(nullptr),
      _raw_method_descriptors(nullptr),
      _tab_info_list(nullptr),
      _global_restful_map(nullptr),
      _default_ssl_ctx(nullptr),
      _last_start_time(0),
      _derivative_thread(INVALID_ZTHREAD),
      _keytable_pool(nullptr),
      _nerror_per_second(&_nerror, 60),
      _concurrency(0) {}

Server::~Server() {
    Stop(0);
    Join();
    ClearServices();
    FreeSSLContexts();
    delete _session_local_data_pool;
    _session_local_data_pool = nullptr;
    delete _options.zhead_service;
    _options.zhead_service = nullptr;
    delete _options.ulp_service;
    _options.ulp_service = nullptr;
    delete _options.http_master_service;
    _options.http_master_service = nullptr;
    delete _am;
    _am = nullptr;
    delete _internal_am;
    _internal_am = nullptr;
    delete _tab_info_list;
    _tab_info_list = nullptr;
    delete _global_restful_map;
    _global_restful_map = nullptr;
    if (!_options.pid_file.empty()) {
        unlink(_options.pid_file.c_str());
    }
    if (_options.server_owns_auth) {
        delete _options.auth;
        _options.auth = nullptr;
    }
    _nerror.hide();
    _nerror_per_second.hide();
}

int Server::Start(const base::EndPoint& endpoint, const ServerOptions* options) {
    return StartInternal(endpoint, PortRange(endpoint.port, endpoint.port), options);
}

int Server::Start(const char* ip_port_str, const ServerOptions* options) {
    base::EndPoint point;
    if (base::str2endpoint(ip_port_str, &point) != 0 &&
        base::hostname2endpoint(ip_port_str, &point) != 0) {
        LOG(ERROR) << "Invalid address=`" << ip_port_str << '\'';
        return -1;
    }
    return Start(point, options);
}

int Server::Start(int port, const ServerOptions* options) {
    if (port < 0 || port > 65535) {
        LOG(ERROR) << "Invalid port=" << port;
        return -1;
    }
    return Start(base::EndPoint(base::IP_ANY, port), options);
}

int Server::Start(const char* ip_str, PortRange port_range, const ServerOptions* options) {
    base::ip_t ip;
    if (base::str2ip(ip_str, &ip) != 0 && base::hostname2ip(ip_str, &ip) != 0) {
        LOG(ERROR) << "Invalid address=`" << ip_str << '\'';
        return -1;
    }
    return StartInternal(base::EndPoint(ip, 0), port_range, options);
}

int Server::Start(PortRange port_range, const ServerOptions* options) {
    return StartInternal(base::EndPoint(base::IP_ANY, 0), port_range, options);
}

int Server::StartInternal(const base::EndPoint& endpoint, const PortRange& port_range,
                          const ServerOptions* options) {
    // A start of a running server is refused and leaves it running: the failure path below would
    // otherwise stop a server that serves.
    if (status() == RUNNING) {
        LOG(ERROR) << "Server[" << _version << "] is already running on " << _listen_addr;
        return -1;
    }
    if (StartSteps(endpoint, port_range, options) != 0) {
        Stop(0);
        if (Join() != 0) {
            // Never reached RUNNING: nothing but this thread saw what the start set up.
            if (_tl_options.thread_local_data_factory != nullptr) {
                zthread_key_delete(_tl_options.tls_key);
                _tl_options = ThreadLocalOptions();
            }
            if (_keytable_pool != nullptr) {
                zthread_keytable_pool_destroy(_keytable_pool);
                delete _keytable_pool;
                _keytable_pool = nullptr;
            }
        }
        return -1;
    }
    return 0;
}

Acceptor* Server::BuildAcceptor() {
    std::set<std::string> enabled;
    {
        std::istringstream names(_options.enabled_protocols);
        std::string name;
        while (names >> name) {
            enabled.insert(name);
        }
    }
    Acceptor* acceptor = new (std::nothrow) Acceptor(_keytable_pool);
    if (acceptor == nullptr) {
        LOG(ERROR) << "Fail to new Acceptor";
        return nullptr;
    }
    std::vector<Protocol> protocols;
    ListProtocols(&protocols);
    for (const Protocol& protocol : protocols) {
        if (!protocol.support_server()) {
            continue;
        }
        const std::string name = protocol.name;
        if (!enabled.empty() && name != "http" && name != "h2" && enabled.erase(name) == 0) {
            VLOG(99) << "Skip protocol=" << name;
            continue;
        }
        enabled.erase(name);
        InputMessageHandler handler;
        handler.parse = protocol.parse;
        handler.process = protocol.process_request;
        handler.verify = protocol.verify;
        handler.arg = this;
        handler.name = protocol.name;
        if (acceptor->AddHandler(handler) != 0) {
            LOG(ERROR) << "Fail to add handler into Acceptor(" << acceptor << ")";
            delete acceptor;
            return nullptr;
        }
    }
    if (!enabled.empty()) {
        std::ostringstream err;
        err << "ServerOptions.enabled_protocols has unknown protocols=`";
        for (const std::string& name : enabled) {
            err << name << ' ';
        }
        err << '\'';
        LOG(ERROR) << err.str();
        delete acceptor;
        return nullptr;
    }
    return acceptor;
}

int Server::SetUpThreadLocalData() {
    if (_options.thread_local_data_factory != nullptr) {
        _tl_options.thread_local_data_factory = _options.thread_local_data_factory;
        if (zthread_key_create2(&_tl_options.tls_key, DestroyServerTLS,
                                _options.thread_local_data_factory) != 0) {
            LOG(ERROR) << "Fail to create thread-local key";
            return -1;
        }
        if (_options.reserved_thread_local_data > 0) {
            zthread_keytable_pool_reserve(_keytable_pool, _options.reserved_thread_local_data,
                                          _tl_options.tls_key, CreateServerTLS,
                                          _options.thread_local_data_factory);
        }
    } else {
        _tl_options = ThreadLocalOptions();
    }
    if (_options.zthread_init_count == 0 || _options.zthread_init_fn == nullptr) {
        return 0;
    }
    const size_t count = _options.zthread_init_count;
    std::vector<ZthreadInitArgs> init_args(count);
    size_t ncreated = 0;
    zthread_attr_t attr = ZTHREAD_ATTR_NORMAL;
    attr.keytable_pool = _keytable_pool;
    for (; ncreated < count; ++ncreated) {
        ZthreadInitArgs& a = init_args[ncreated];
        a.zthread_init_fn = _options.zthread_init_fn;
        a.zthread_init_args = _options.zthread_init_args;
        a.result.store(false);
        a.done.store(false);
        a.stop.store(false);
        if (zthread_start_background(&a.th, &attr, ZthreadInitEntry, &a) != 0) {
            break;
        }
    }
    // Every started thread waits for the others, so the wait below ends once all have run.
    for (size_t i = 0; i < ncreated; ++i) {
        while (!init_args[i].done.load()) {
            zthread_usleep(1000);
        }
    }
    for (size_t i = 0; i < ncreated; ++i) {
        init_args[i].stop.store(true);
    }
    size_t nfailed = 0;
    for (size_t i = 0; i < ncreated; ++i) {
        zthread_join(init_args[i].th, nullptr);
        if (!init_args[i].result.load()) {
            ++nfailed;
        }
    }
    if (ncreated != count) {
        LOG(ERROR) << "Fail to create " << count - ncreated << " zthreads";
        return -1;
    }
    if (nfailed != 0) {
        LOG(ERROR) << nfailed << " zthread_init_fn failed";
        return -1;
    }
    return 0;
}

int Server::StartSteps(const base::EndPoint& endpoint, const PortRange& port_range,
                       const ServerOptions* opt) {
    if (_failed_to_set_max_concurrency_of_method) {
        _failed_to_set_max_concurrency_of_method = false;
        LOG(ERROR) << "previous call to MaxConcurrencyOf() was failed, fix it before starting "
                      "server";
        return -1;
    }
    if (InitializeOnce() != 0) {
        LOG(ERROR) << "Fail to initialize Server[" << _version << "]";
        return -1;
    }
    const Status st = status();
    if (st != READY) {
        if (st == RUNNING) {
            LOG(ERROR) << "Server[" << _version << "] is already running on " << _listen_addr;
        } else {
            LOG(ERROR) << "Can't start Server[" << _version << "] which is " << status_str(st);
        }
        return -1;
    }
    if (_raw_method_descriptors != nullptr) {
        for (int type = 0; type < MAX_PROTOCOL_SIZE; ++type) {
            const google::protobuf::MethodDescriptor* md = _raw_method_descriptors[type];
            if (md == nullptr) {
                continue;
            }
            const ProtocolType ptype = static_cast<ProtocolType>(type);
            if (!IsRawMethodOfProtocol(ptype, md)) {
                const Protocol* protocol = FindProtocol(ptype);
                if (protocol != nullptr) {
                    LOG(ERROR) << "The method " << md->full_name()
                               << " can't be used as raw method for protocol " << protocol->name;
                } else {
                    LOG(ERROR) << "Protocol " << type << " has not been registered";
                }
                return -1;
            }
        }
    }
    // The pointers owned by the server pass over with the copy; the previous start's ones are
    // the same objects unless the caller replaced them, in which case the old ones go.
    {
        const ServerOptions fresh = opt != nullptr ? *opt : ServerOptions();
        if (_options.zhead_service != fresh.zhead_service) {
            delete _options.zhead_service;
        }
        if (_options.ulp_service != fresh.ulp_service) {
            delete _options.ulp_service;
        }
        if (_options.http_master_service != fresh.http_master_service) {
            delete _options.http_master_service;
        }
        if (_options.server_owns_auth && _options.auth != fresh.auth) {
            delete _options.auth;
        }
        _options = fresh;
    }
    if (!_options.h2_settings.IsValid(true)) {
        LOG(ERROR) << "Invalid h2_settings";
        return -1;
    }
    if (_options.use_rdma) {
        if (_options.rtmp_service != nullptr) {
            LOG(WARNING) << "RTMP is not supported by RDMA";
            return -1;
        }
        if (!_options.ssl_options.default_cert.certificate.empty()) {
            LOG(WARNING) << "SSL is not supported by RDMA";
            return -1;
        }
        if (_options.ulp_service != nullptr) {
            LOG(WARNING) << "ULP is not supported by RDMA";
            return -1;
        }
        if (_options.mongo_service_adaptor != nullptr) {
            LOG(WARNING) << "MONGO is not supported by RDMA";
            return -1;
        }
        rdma::GlobalRdmaInitializeOrDie();
    }
    if (_options.http_master_service != nullptr) {
        const google::protobuf::ServiceDescriptor* sd =
            _options.http_master_service->GetDescriptor();
        const google::protobuf::MethodDescriptor* md = sd->FindMethodByName("default_method");
        if (md == nullptr) {
            LOG(ERROR) << "http_master_service must have a method named `default_method'";
            return -1;
        }
        if (md->input_type()->field_count() != 0) {
            LOG(ERROR) << "The request type of http_master_service must have no fields, actually "
                       << md->input_type()->field_count();
            return -1;
        }
        if (md->output_type()->field_count() != 0) {
            LOG(ERROR) << "The response type of http_master_service must have no fields, actually "
                       << md->output_type()->field_count();
            return -1;
        }
    }
    if (_options.session_local_data_factory != nullptr) {
        if (_session_local_data_pool != nullptr) {
            _session_local_data_pool->Reset(_options.session_local_data_factory);
        } else {
            _session_local_data_pool =
                new (std::nothrow) SimpleDataPool(_options.session_local_data_factory);
            if (_session_local_data_pool == nullptr) {
                LOG(ERROR) << "Fail to new SimpleDataPool";
                return -1;
            }
        }
        _session_local_data_pool->Reserve(_options.reserved_session_local_data);
    }
    _keytable_pool = new zthread_keytable_pool_t;
    if (zthread_keytable_pool_init(_keytable_pool) != 0) {
        LOG(ERROR) << "Fail to init _keytable_pool";
        delete _keytable_pool;
        _keytable_pool = nullptr;
        return -1;
    }
    if (SetUpThreadLocalData() != 0) {
        return -1;
    }
    FreeSSLContexts();
    if (!_options.ssl_options.default_cert.certificate.empty()) {
        if (AddCertificate(_options.ssl_options.default_cert) != 0) {
            return -1;
        }
        _default_ssl_ctx = _ssl_ctx_map.begin()->second.ctx;
        for (const CertInfo& cert : _options.ssl_options.certs) {
            if (AddCertificate(cert) != 0) {
                return -1;
            }
        }
    }
    _concurrency.store(0, std::memory_order_relaxed);
    if (_options.has_builtin_services) {
        if (_builtin_service_count <= 0 && AddBuiltinServices() != 0) {
            LOG(ERROR) << "Fail to add builtin services";
            return -1;
        }
    } else if (_builtin_service_count > 0) {
        LOG(ERROR) << "A server started/stopped for multiple times must be consistent on "
                      "ServerOptions.has_builtin_services";
        return -1;
    }
    for (ServiceMap::iterator it = _fullname_service_map.begin();
         it != _fullname_service_map.end(); ++it) {
        if (it->second.restful_map != nullptr) {
            it->second.restful_map->PrepareForFinding();
        }
    }
    if (_global_restful_map != nullptr) {
        _global_restful_map->PrepareForFinding();
    }
    if (_options.num_threads > 0) {
        int num_threads = _options.num_threads;
        if (FLAGS_usercode_in_pthread) {
            num_threads += FLAGS_usercode_backup_threads;
        }
        if (num_threads < 4) {
            num_threads = 4;
        }
        _options.num_threads = num_threads;
        zthread_setconcurrency(num_threads);
    }
    if (port_range.max_port < port_range.min_port) {
        LOG(ERROR) << "Invalid port_range=[" << port_range.min_port << '-'
                   << port_range.max_port << ']';
        return -1;
    }
    if (base::is_endpoint_extended(endpoint) &&
        (port_range.min_port != endpoint.port || port_range.max_port != endpoint.port)) {
        LOG(ERROR) << "Only IPv4 address supports port range feature";
        return -1;
    }
    _listen_addr = endpoint;
    int sockfd = -1;
    for (int port = port_range.min_port; port <= port_range.max_port; ++port) {
        _listen_addr.port = port;
        sockfd = _options.listen_sockfd(_listen_addr, FLAGS_reuse_addr);
        if (sockfd >= 0) {
            break;
        }
    }
    if (sockfd < 0) {
        if (port_range.min_port != port_range.max_port) {
            LOG(ERROR) << "Fail to listen " << base::ip2str(_listen_addr.ip).c_str() << ":[" << port_range.min_port
                       << '-' << port_range.max_port << ']';
        } else {
            LOG(ERROR) << "Fail to listen " << _listen_addr;
        }
        return -1;
    }
    if (_listen_addr.port == 0) {
        base::EndPoint bound;
        if (base::get_local_side(sockfd, &bound) != 0 || bound.port == 0) {
            LOG(ERROR) << "Fail to get port from fd=" << sockfd;
            close(sockfd);
            return -1;
        }
        _listen_addr.port = bound.port;
    }
    if (_am == nullptr) {
        _am = BuildAcceptor();
        if (_am == nullptr) {
            LOG(ERROR) << "Fail to build acceptor";
            close(sockfd);
            return -1;
        }
    }
    _am->set_use_rdma(_options.use_rdma);
    _status.store(RUNNING, std::memory_order_release);
    time(&_last_start_time);
    GenerateVersionIfNeeded();
    g_running_server_count.fetch_add(1, std::memory_order_relaxed);
    if (_am->StartAccept(sockfd, _options.idle_timeout_sec, _default_ssl_ctx) != 0) {
        LOG(ERROR) << "Fail to start acceptor";
        return -1;
    }
    if (_options.internal_port >= 0 && _options.has_builtin_services) {
        if (_options.internal_port == _listen_addr.port) {
            LOG(ERROR) << "ServerOptions.internal_port=" << _options.internal_port
                       << " is same with port=" << _listen_addr.port << " to Start()";
            return -1;
        }
        if (_options.internal_port == 0) {
            LOG(ERROR) << "ServerOptions.internal_port cannot be 0, which allocates a dynamic "
                          "and probabaly unfiltered port, against the purpose of \"being "
                          "internal\".";
            return -1;
        }
        if (base::is_endpoint_extended(endpoint)) {
            LOG(ERROR) << "internal_port is available in IPv4 address only";
            return -1;
        }
        base::EndPoint internal_point = _listen_addr;
        internal_point.port = _options.internal_port;
        const int internal_fd = base::tcp_listen(internal_point, FLAGS_reuse_addr);
        if (internal_fd < 0) {
            LOG(ERROR) << "Fail to listen " << internal_point << " (internal)";
            return -1;
        }
        if (_internal_am == nullptr) {
            _internal_am = BuildAcceptor();
            if (_internal_am == nullptr) {
                LOG(ERROR) << "Fail to build internal acceptor";
                close(internal_fd);
                return -1;
            }
        }
        if (_internal_am->StartAccept(internal_fd, _options.idle_timeout_sec,
                                      _default_ssl_ctx) != 0) {
            LOG(ERROR) << "Fail to start internal_acceptor";
            return -1;
        }
    }
    PutPidFileIfNeeded();
    if (_derivative_thread != INVALID_ZTHREAD) {
        LOG(ERROR) << "Check failed: INVALID_ZTHREAD == _derivative_thread";
        return -1;
    }
    if (zthread_start_background(&_derivative_thread, nullptr, UpdateDerivedVars, this) != 0) {
        _derivative_thread = INVALID_ZTHREAD;
        LOG(ERROR) << "Fail to create _derivative_thread";
        return -1;
    }
    if (base::is_endpoint_extended(_listen_addr)) {
        LOG(INFO) << "Server[" << _version << "] is serving on " << _listen_addr
                  << (_options.has_builtin_services ? " with builtin service" : "") << '.';
        return 0;
    }
    SetTrackMeAddress(base::EndPoint(base::my_ip(), _listen_addr.port));
    std::ostringstream serving;
    serving << "Server[" << _version << "] is serving on port=" << _listen_addr.port;
    if (_options.internal_port >= 0 && _options.has_builtin_services) {
        serving << " and internal_port=" << _options.internal_port;
    }
    serving << '.';
    LOG(INFO) << serving.str();
    if (_options.has_builtin_services) {
        const int page_port =
            _options.internal_port >= 0 ? _options.internal_port : _listen_addr.port;
        if (page_port < 8000 || page_port > 8999) {
            LOG(INFO) << "The port is not in [8000-8999], thus cannot be accessed in web browser"
                         "(inside Zelno), use \"tools/rpc_view/rpc_view "
                      << base::my_hostname() << ':' << page_port << "\" instead";
        } else {
            LOG(INFO) << "Check out http://" << base::my_hostname() << ':' << page_port
                      << " in web browser.";
        }
    } else {
        LOG(WARNING) << "Builtin services are disabled according to "
                        "ServerOptions.has_builtin_services";
    }
    return 0;
}

int Server::Stop(int timeout_ms) {
    if (status() != RUNNING) {
        return -1;
    }
    _status.store(STOPPING, std::memory_order_release);
    LOG(INFO) << "Server[" << _version << "] is going to quit";
    if (_am != nullptr) {
        _am->StopAccept(timeout_ms);
    }
    if (_internal_am != nullptr) {
        _internal_am->StopAccept(timeout_ms);
    }
    g_running_server_count.fetch_sub(1, std::memory_order_relaxed);
    return 0;
}

int Server::Join() {
    const Status st = status();
    if (st != RUNNING && st != STOPPING) {
        return -1;
    }
    if (_am != nullptr) {
        _am->Join();
    }
    if (_internal_am != nullptr) {
        _internal_am->Join();
    }
    if (_session_local_data_pool != nullptr) {
        _session_local_data_pool->Reset(nullptr);
    }
    if (_keytable_pool != nullptr) {
        if (zthread_keytable_pool_destroy(_keytable_pool) != 0) {
            LOG(FATAL) << "Check failed: 0 == zthread_keytable_pool_destroy(_keytable_pool.get())";
        }
        // Zthreads started for the server may still reach the pool: it is retired, not freed.
        RetireKeytablePool(_keytable_pool);
        _keytable_pool = nullptr;
    }
    if (_tl_options.thread_local_data_factory != nullptr) {
        if (zthread_key_delete(_tl_options.tls_key) != 0) {
            LOG(FATAL) << "Check failed: 0 == zthread_key_delete(_tl_options.tls_key)";
        }
        _tl_options = ThreadLocalOptions();
    }
    if (_derivative_thread != INVALID_ZTHREAD) {
        zthread_stop(_derivative_thread);
        zthread_join(_derivative_thread, nullptr);
        _derivative_thread = INVALID_ZTHREAD;
    }
    _status.store(READY, std::memory_order_release);
    return 0;
}

void Server::RunUntilAskedToQuit() {
    while (!IsAskedToQuit()) {
        zthread_usleep(1000000L);
    }
    Stop(0);
    Join();
}

void Server::PutPidFileIfNeeded() {
    if (_options.pid_file.empty()) {
        return;
    }
    VLOG(99) << "pid_file = " << _options.pid_file;
    std::string failed_dir;
    const int dirfd = OpenParentDirectoryNoFollow(_options.pid_file, &failed_dir);
    if (dirfd < 0) {
        PLOG(WARNING) << "Fail to create " << failed_dir;
        _options.pid_file.clear();
        return;
    }
    const size_t last_slash = _options.pid_file.rfind('/');
    const std::string name = last_slash == std::string::npos
                                 ? _options.pid_file
                                 : _options.pid_file.substr(last_slash + 1);
    // 0644 and no link followed: the file is written by a process that may run as root.
    const int fd = openat(dirfd, name.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    close(dirfd);
    if (fd < 0) {
        PLOG(WARNING) << "Fail to open " << _options.pid_file;
        _options.pid_file.clear();
        return;
    }
    char buf[32];
    const int nw = snprintf(buf, sizeof(buf), "%lld", static_cast<long long>(getpid()));
    const ssize_t written = write(fd, buf, nw);
    if (written != nw) {
        LOG(FATAL) << "Check failed: nw == write(fd, buf, nw) (" << nw << " vs " << written
                   << ')';
    }
    if (close(fd) != 0) {
        LOG(FATAL) << "Check failed: 0 == close(fd)";
    }
}

int StartDummyServerAt(int port, ProfilerLinker) {
    if (port < 0 || port >= 65536) {
        LOG(ERROR) << "Invalid port=" << port;
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_dummy_server_mutex);
    if (g_dummy_server != nullptr) {
        LOG(ERROR) << "Already have dummy_server at port="
                   << g_dummy_server->listen_address().port;
        return -1;
    }
    base::EndPoint point;
    if (base::str2endpoint(FLAGS_dummy_server_ip.c_str(), port, &point) != 0) {
        LOG(ERROR) << "Invalid dummy_server_ip=`" << FLAGS_dummy_server_ip << '\'';
        return -1;
    }
    Server* dummy = new (std::nothrow) Server;
    if (dummy == nullptr) {
        LOG(ERROR) << "Fail to start dummy_server at port=" << port;
        return -1;
    }
    char version[256];
    snprintf(version, sizeof(version), "DummyServerOf(%s)", zvar::read_command_name().c_str());
    dummy->set_version(version);
    ServerOptions options;
    options.num_threads = 0;
    if (dummy->Start(point, &options) != 0) {
        LOG(ERROR) << "Fail to start dummy_server at port=" << port;
        delete dummy;
        return -1;
    }
    g_dummy_server = dummy;
    return 0;
}

bool IsDummyServerRunning() {
    std::lock_guard<std::mutex> guard(g_dummy_server_mutex);
    return g_dummy_server != nullptr;
}

}  // namespace rpc
}  // namespace zelno
