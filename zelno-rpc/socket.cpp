// The core of Socket: versioned ids and references, creation, failure, revival, recycling and
// the descriptor's options. The write path, connecting, input, health checks, pooled sockets and
// statistics live in the socket_*.cpp files beside this one.

#include "zelno-rpc/socket.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include <gflags/gflags.h>
#include <openssl/ssl.h>

#include "base/clock.h"
#include "base/errno.h"
#include "base/logging.h"
#include "base/resource_pool.h"
#include "base/socket_helpers.h"
#include "base/strings/string_appendf.h"
#include "zelno-rpc/authenticator.h"
#include "zelno-rpc/details/socket_shared_part.h"
#include "zelno-rpc/details/socket_vars.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/event_dispatcher.h"
#include "zelno-rpc/input_messenger.h"
#include "zelno-rpc/rdma/rdma_endpoint.h"
#include "zthread/zthread.h"
#include "zthread/zutex.h"

namespace zelno {
namespace rpc {

DEFINE_int32(socket_send_buffer_size, -1,
             "Set send buffer size of sockets if this value is positive");
DEFINE_int32(socket_recv_buffer_size, -1,
             "Set the recv buffer size of socket if this value is positive");

namespace {

// The reference word: the slot's version in the high 32 bits, the count (signed) in the low 32.
inline uint64_t MakeVRef(uint32_t version, int32_t nref) {
    return (static_cast<uint64_t>(version) << 32) | static_cast<uint32_t>(nref);
}
inline uint32_t VersionOfVRef(uint64_t vref) { return static_cast<uint32_t>(vref >> 32); }
inline int32_t NRefOfVRef(uint64_t vref) { return static_cast<int32_t>(vref & 0xFFFFFFFFul); }

inline bool ValidFileDescriptor(int fd) { return fd >= 0 && fd != Socket::STREAM_FAKE_FD; }

inline base::ResourceId<Socket> SlotIdOf(SocketId id) {
    return base::ResourceId<Socket>{SlotOfSocketId(id)};
}

void CloseDescriptorIfValid(int fd) {
    if (ValidFileDescriptor(fd)) {
        close(fd);
    }
}

// What Create takes over when no socket could be made for it.
void ReleaseUnusedOptions(const SocketOptions& options) {
    CloseDescriptorIfValid(options.fd);
    if (options.owns_ssl_ctx && options.ssl_ctx != nullptr) {
        SSL_CTX_free(options.ssl_ctx);
    }
    if (options.initial_parsing_context != nullptr) {
        options.initial_parsing_context->Destroy();
    }
}

}  // namespace

SocketOptions::SocketOptions()
    : fd(-1), user(nullptr), on_edge_triggered_events(nullptr), health_check_interval_s(-1),
      owns_ssl_ctx(false), ssl_ctx(nullptr), use_rdma(false), keytable_pool(nullptr),
      conn(nullptr), app_connect(nullptr), initial_parsing_context(nullptr) {}

int SocketUser::CheckHealth(Socket* socket) { return socket->CheckHealth(); }

void SocketUser::AfterRevived(Socket* socket) { LOG(INFO) << "Revived " << *socket; }

// ------------------------------------------------------------------------------ construction

Socket::Socket(Forbidden)
    : _versioned_ref(0), _shared_part(nullptr), _nevent(0), _keytable_pool(nullptr), _fd(-1),
      _tos(0), _reset_fd_real_us(-1), _on_edge_triggered_events(nullptr), _user(nullptr),
      _conn(nullptr), _app_connect(nullptr), _this_id(0), _preferred_index(-1), _hc_count(0),
      _last_msg_size(0), _avg_msg_size(0), _last_readtime_us(0), _parsing_context(nullptr),
      _correlation_id(0), _health_check_interval_s(-1), _ninprocess(1), _auth_flag_error(0),
      _auth_id(INVALID_ZTHREAD_ID), _auth_context(nullptr), _ssl_state(SSL_UNKNOWN),
      _ssl_session(nullptr), _connection_type_for_progressive_read(CONNECTION_TYPE_UNKNOWN),
      _controller_released_socket(false), _overcrowded(false), _fail_me_at_server_stop(false),
      _logoff_flag(false), _recycle_flag(false), _error_code(0),
      _agent_socket_id(INVALID_SOCKET_ID), _pipeline_q(nullptr), _last_writetime_us(0),
      _unwritten_bytes(0), _epollout_zutex(nullptr), _write_head(nullptr), _stream_set(nullptr),
      _rdma_ep(nullptr), _rdma_state(RDMA_OFF), _incomplete_msg_read_begin_time_us(0) {
    GetSocketVars();
    pthread_mutex_init(&_pipeline_mutex, nullptr);
    pthread_mutex_init(&_id_wait_list_mutex, nullptr);
    pthread_mutex_init(&_stream_mutex, nullptr);
    pthread_mutex_init(&_ssl_session_mutex, nullptr);
    memset(&_id_wait_list, 0, sizeof(_id_wait_list));
    _epollout_zutex = static_cast<std::atomic<int>*>(::zthread::zutex_create());
    CHECK(_epollout_zutex != nullptr) << "Fail to create the epollout zutex";
    if (_epollout_zutex != nullptr) {
        _epollout_zutex->store(0, std::memory_order_relaxed);
    }
}

// Sockets live in a pool that never destroys them; this runs only if the process does.
Socket::~Socket() {
    pthread_mutex_destroy(&_pipeline_mutex);
    pthread_mutex_destroy(&_id_wait_list_mutex);
    pthread_mutex_destroy(&_stream_mutex);
    pthread_mutex_destroy(&_ssl_session_mutex);
    ::zthread::zutex_destroy(_epollout_zutex);
}

// --------------------------------------------------------------------------------- creation

int Socket::Create(const SocketOptions& options, SocketId* id) {
    base::ResourceId<Socket> slot;
    Socket* const m = base::get_resource(&slot, Forbidden());
    if (m == nullptr) {
        LOG(FATAL) << "Fail to get_resource<Socket>";
        ReleaseUnusedOptions(options);
        return -1;
    }
    if (slot.value > UINT32_MAX) {
        // A SocketId keeps the slot in 32 bits: this slot can never be named.
        LOG(ERROR) << "Too many sockets: slot " << slot.value << " does not fit a SocketId";
        base::return_resource(slot);
        ReleaseUnusedOptions(options);
        return -1;
    }
    GetSocketVars()->nsocket << 1;
    if (m->_shared_part.load(std::memory_order_relaxed) != nullptr) {
        LOG(FATAL) << "Check failed: NULL == m->_shared_part.load(base::memory_order_relaxed). ";
    }
    m->_nevent.store(0, std::memory_order_relaxed);
    m->_tos = 0;
    m->_keytable_pool = options.keytable_pool;
    m->_remote_side = options.remote_side;
    m->_on_edge_triggered_events = options.on_edge_triggered_events;
    m->_user = options.user;
    m->_conn = options.conn;
    m->_app_connect = options.app_connect;
    // The additional reference, which lives until SetFailed or an idle close releases it.
    const uint64_t vref = m->_versioned_ref.fetch_add(1, std::memory_order_release);
    m->_this_id = MakeSocketId(VersionOfVRef(vref), static_cast<uint32_t>(slot.value));
    m->_preferred_index = -1;
    m->_hc_count = 0;
    CHECK(m->_read_buf.empty());
    const int64_t cpuwide_now = base::cpuwide_time_us();
    m->_last_readtime_us.store(cpuwide_now, std::memory_order_relaxed);
    m->reset_parsing_context(options.initial_parsing_context);
    m->_correlation_id = 0;
    m->_health_check_interval_s = options.health_check_interval_s;
    m->_ninprocess.store(1, std::memory_order_relaxed);
    m->_auth_flag_error.store(0, std::memory_order_relaxed);
    m->_ssl_session = nullptr;
    m->_connection_type_for_progressive_read = CONNECTION_TYPE_UNKNOWN;
    m->set_ssl_state(options.ssl_ctx == nullptr ? SSL_OFF : SSL_UNKNOWN);
    m->_controller_released_socket.store(false, std::memory_order_relaxed);
    m->_overcrowded.store(false, std::memory_order_relaxed);
    m->_fail_me_at_server_stop = false;
    m->_logoff_flag.store(false, std::memory_order_relaxed);
    m->_recycle_flag.store(false, std::memory_order_relaxed);
    {
        pthread_mutex_lock(&m->_id_wait_list_mutex);
        m->_error_code = 0;
        m->_error_text.clear();
        pthread_mutex_unlock(&m->_id_wait_list_mutex);
    }
    m->_agent_socket_id.store(INVALID_SOCKET_ID, std::memory_order_relaxed);
    m->_rdma_state = RDMA_OFF;
    m->_incomplete_msg_read_begin_time_us = 0;
    m->_last_writetime_us.store(cpuwide_now, std::memory_order_relaxed);
    m->_unwritten_bytes.store(0, std::memory_order_relaxed);
    // Before any failure below: the recycle of a failed creation frees an owned TLS context.
    m->_options = options;
    m->_keepalive_options = options.keepalive_options;
    CHECK(m->_write_head.load(std::memory_order_relaxed) == nullptr);

    // From here a failure goes through the ordinary failure and recycle path, which releases
    // whatever was set up.
    int rc = zthread_id_create(&m->_auth_id, nullptr, nullptr);
    if (rc != 0) {
        LOG(ERROR) << "Fail to create auth_id: " << berror(rc);
        m->SetFailed(rc, "Fail to create auth_id: %s", berror(rc));
        CloseDescriptorIfValid(options.fd);
        return -1;
    }
    CHECK(m->_rdma_ep == nullptr);
    if (options.use_rdma) {
        m->_rdma_ep = new (std::nothrow) rdma::RdmaEndpoint(m);
        if (m->_rdma_ep == nullptr) {
            const int saved_errno = errno;
            PLOG(ERROR) << "Fail to create RdmaEndpoint";
            m->SetFailed(saved_errno, "Fail to create RdmaEndpoint: %s", berror(saved_errno));
            CloseDescriptorIfValid(options.fd);
            return -1;
        }
        m->_rdma_state = RDMA_UNKNOWN;
    }
    rc = zthread_id_list_init(&m->_id_wait_list, 512, 512);
    if (rc != 0) {
        LOG(ERROR) << "Fail to init _id_wait_list: " << berror(rc);
        m->SetFailed(rc, "Fail to init _id_wait_list: %s", berror(rc));
        CloseDescriptorIfValid(options.fd);
        return -1;
    }
    if (m->ResetFileDescriptor(options.fd) != 0) {
        const int saved_errno = errno;
        PLOG(ERROR) << "Fail to ResetFileDescriptor";
        m->SetFailed(saved_errno, "Fail to ResetFileDescriptor: %s", berror(saved_errno));
        // The socket did not take the descriptor: it is closed here, once.
        CloseDescriptorIfValid(options.fd);
        return -1;
    }
    *id = m->_this_id;
    return 0;
}

int Socket::ResetFileDescriptor(int fd) {
    _last_msg_size = 0;
    _avg_msg_size = 0;
    _fd.store(fd, std::memory_order_release);
    _reset_fd_real_us = base::gettimeofday_us();
    // A reused slot must not show its previous connection's address.
    _local_side = base::EndPoint();
    if (!ValidFileDescriptor(fd)) {
        return 0;
    }
    if (base::get_local_side(fd, &_local_side) != 0) {
        _local_side = base::EndPoint();
    }
    base::make_close_on_exec(fd);
    if (base::make_non_blocking(fd) != 0) {
        PLOG(ERROR) << "Fail to set fd=" << fd << " to non-blocking";
        _fd.store(-1, std::memory_order_release);
        return -1;
    }
    base::make_no_delay(fd);
    if (_tos > 0 && setsockopt(fd, IPPROTO_IP, IP_TOS, &_tos, sizeof(_tos)) != 0) {
        PLOG(ERROR) << "Fail to set tos of fd=" << fd << " to " << _tos;
    }
    if (FLAGS_socket_send_buffer_size > 0) {
        const int size = FLAGS_socket_send_buffer_size;
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0) {
            PLOG(ERROR) << "Fail to set sndbuf of fd=" << fd << " to " << size;
        }
    }
    if (FLAGS_socket_recv_buffer_size > 0) {
        const int size = FLAGS_socket_recv_buffer_size;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
            PLOG(ERROR) << "Fail to set rcvbuf of fd=" << fd << " to " << size;
        }
    }
    EnableKeepaliveIfNeeded(fd);
    if (_on_edge_triggered_events != nullptr &&
        GetGlobalEventDispatcher(fd).AddConsumer(_this_id, fd) != 0) {
        PLOG(ERROR) << "Fail to add SocketId=" << _this_id << " into EventDispatcher";
        _fd.store(-1, std::memory_order_release);
        return -1;
    }
    return 0;
}

void Socket::EnableKeepaliveIfNeeded(int fd) {
    if (!_keepalive_options) {
        return;
    }
    const int enabled = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &enabled, sizeof(enabled)) != 0) {
        PLOG(ERROR) << "Fail to set keepalive of fd=" << fd;
        return;
    }
    const SocketKeepaliveOptions& options = *_keepalive_options;
    if (options.keepalive_idle_s > 0 &&
        setsockopt(fd, SOL_TCP, TCP_KEEPIDLE, &options.keepalive_idle_s,
                   sizeof(options.keepalive_idle_s)) != 0) {
        PLOG(ERROR) << "Fail to set keepidle of fd=" << fd;
    }
    if (options.keepalive_interval_s > 0 &&
        setsockopt(fd, SOL_TCP, TCP_KEEPINTVL, &options.keepalive_interval_s,
                   sizeof(options.keepalive_interval_s)) != 0) {
        PLOG(ERROR) << "Fail to set keepintvl of fd=" << fd;
    }
    if (options.keepalive_count > 0 &&
        setsockopt(fd, SOL_TCP, TCP_KEEPCNT, &options.keepalive_count,
                   sizeof(options.keepalive_count)) != 0) {
        PLOG(ERROR) << "Fail to set keepcnt of fd=" << fd;
    }
}

// ------------------------------------------------------------------------------- references

int Socket::Address(SocketId id, SocketUniquePtr* ptr) {
    Socket* const m = base::address_resource(SlotIdOf(id));
    if (m == nullptr) {
        return -1;
    }
    // acquire: a successful address sees everything written before the reference it takes.
    const uint64_t vref = m->_versioned_ref.fetch_add(1, std::memory_order_acquire);
    if (VersionOfVRef(vref) == VersionOfSocketId(id)) {
        ptr->reset(m);
        return 0;
    }
    m->UndoAddress(id, VersionOfVRef(vref));
    return -1;
}

int Socket::AddressFailedAsWell(SocketId id, SocketUniquePtr* ptr) {
    Socket* const m = base::address_resource(SlotIdOf(id));
    if (m == nullptr) {
        return -1;
    }
    const uint64_t vref = m->_versioned_ref.fetch_add(1, std::memory_order_acquire);
    const uint32_t ver = VersionOfVRef(vref);
    if (ver == VersionOfSocketId(id)) {
        ptr->reset(m);
        return 0;
    }
    if (ver == VersionOfSocketId(id) + 1) {
        ptr->reset(m);
        return 1;
    }
    m->UndoAddress(id, ver);
    return -1;
}

void Socket::UndoAddress(SocketId id, uint32_t ver1) {
    const uint64_t vref2 = _versioned_ref.fetch_sub(1, std::memory_order_release);
    const int32_t nref = NRefOfVRef(vref2);
    if (nref > 1) {
        return;
    }
    if (nref < 1) {
        LOG(FATAL) << "Over dereferenced SocketId=" << id;
        return;
    }
    // This call took the count from 1 to 0: a failed socket whose last holder let go while the
    // address was in flight is recycled here, and only once thanks to the version.
    const uint32_t ver2 = VersionOfVRef(vref2);
    if ((ver2 & 1) == 0) {
        if (ver1 != ver2) {
            LOG(FATAL) << "Check failed: ver1 == ver2 (" << ver1 << " vs " << ver2 << "). ";
        }
        return;
    }
    if (ver1 != ver2 && ver1 + 1 != ver2) {
        LOG(FATAL) << "ref-version=" << ver1 << " unref-version=" << ver2;
        return;
    }
    TryRecycle(id, vref2 - 1, ver2 + 1);
}

bool Socket::TryRecycle(SocketId id, uint64_t expected_vref, uint32_t recycled_version) {
    // The slot comes from the caller's id: a stale caller must not read _this_id, which a
    // Create of the slot may be writing.
    if (!_versioned_ref.compare_exchange_strong(expected_vref, MakeVRef(recycled_version, 0),
                                                std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
        // The count was raised again, or another party recycles.
        return false;
    }
    OnRecycle();
    base::return_resource(SlotIdOf(id));
    return true;
}

int Socket::Status(SocketId id, int32_t* nref) {
    Socket* const m = base::address_resource(SlotIdOf(id));
    if (m == nullptr) {
        return -1;
    }
    const uint64_t vref = m->_versioned_ref.load(std::memory_order_relaxed);
    const uint32_t ver = VersionOfVRef(vref);
    if (ver == VersionOfSocketId(id)) {
        if (nref != nullptr) {
            *nref = NRefOfVRef(vref);
        }
        return 0;
    }
    if (ver == VersionOfSocketId(id) + 1) {
        if (nref != nullptr) {
            *nref = NRefOfVRef(vref);
        }
        return 1;
    }
    return -1;
}

void Socket::ReAddress(SocketUniquePtr* ptr) {
    _versioned_ref.fetch_add(1, std::memory_order_acquire);
    ptr->reset(this);
}

int Socket::Dereference() {
    const SocketId id = _this_id;
    const uint64_t vref = _versioned_ref.fetch_sub(1, std::memory_order_release);
    const int32_t nref = NRefOfVRef(vref);
    if (nref > 1) {
        return 0;
    }
    if (nref == 1) {
        const uint32_t ver = VersionOfVRef(vref);
        const uint32_t id_ver = VersionOfSocketId(id);
        if (ver == id_ver || ver == id_ver + 1) {
            return TryRecycle(id, vref - 1, id_ver + 2) ? 1 : 0;
        }
        LOG(FATAL) << "Invalid SocketId=" << id;
        return -1;
    }
    LOG(FATAL) << "Over dereferenced SocketId=" << id;
    return -1;
}

void DereferenceSocket(Socket* socket) {
    if (socket != nullptr) {
        socket->Dereference();
    }
}

// ---------------------------------------------------------------------------------- failure

bool Socket::Failed() const {
    return VersionOfVRef(_versioned_ref.load(std::memory_order_relaxed)) !=
           VersionOfSocketId(_this_id);
}

int Socket::SetFailed(int error_code, const char* error_fmt, ...) {
    if (error_code == 0) {
        LOG(FATAL) << "Check failed: error_code is 0";
        error_code = EFAILEDSOCKET;
    }
    const uint32_t id_ver = VersionOfSocketId(_this_id);
    uint64_t vref = _versioned_ref.load(std::memory_order_relaxed);
    while (true) {
        if (VersionOfVRef(vref) != id_ver) {
            return -1;
        }
        if (_versioned_ref.compare_exchange_strong(vref, MakeVRef(id_ver + 1, NRefOfVRef(vref)),
                                                   std::memory_order_release,
                                                   std::memory_order_relaxed)) {
            break;
        }
    }
    // Only the winner gets here.
    std::string error_text;
    if (error_fmt != nullptr) {
        va_list args;
        va_start(args, error_fmt);
        base::string_vprintf(&error_text, error_fmt, args);
        va_end(args);
    }
    pthread_mutex_lock(&_id_wait_list_mutex);
    _error_code = error_code;
    _error_text = error_text;
    pthread_mutex_unlock(&_id_wait_list_mutex);

    if (_health_check_interval_s > 0) {
        zthread_t tid;
        const int rc = zthread_start_background(&tid, &ZTHREAD_ATTR_SMALL, HealthCheckThread,
                                                reinterpret_cast<void*>(_this_id));
        if (rc != 0) {
            LOG(FATAL) << "Check failed: 0 == rc (" << rc << " vs 0). ";
        }
    }
    // Writers waiting for the descriptor notice the failure at once instead of at their deadline.
    WakeAsEpollOut();
    const int rc = zthread_id_list_reset2_pthreadsafe(&_id_wait_list, error_code, error_text,
                                                      &_id_wait_list_mutex);
    if (rc != 0) {
        LOG(FATAL) << "Check failed: 0 == zthread_id_list_reset2_pthreadsafe (" << rc << "). ";
    }
    ResetAllStreams();
    // The socket may be recycled from here on: nothing of it is touched afterwards.
    ReleaseAdditionalReference();
    return 0;
}

int Socket::SetFailed() { return SetFailed(EFAILEDSOCKET, nullptr); }

int Socket::SetFailed(SocketId id) {
    SocketUniquePtr socket;
    if (Address(id, &socket) != 0) {
        return -1;
    }
    return socket->SetFailed();
}

int Socket::ReleaseAdditionalReference() {
    bool expected = false;
    if (!_recycle_flag.compare_exchange_strong(expected, true, std::memory_order_relaxed)) {
        return -1;
    }
    return Dereference();
}

void Socket::GetFailure(int* error_code, std::string* error_text) {
    pthread_mutex_lock(&_id_wait_list_mutex);
    *error_code = _error_code != 0 ? _error_code : EFAILEDSOCKET;
    *error_text = _error_text;
    pthread_mutex_unlock(&_id_wait_list_mutex);
}

void Socket::NotifyOnFailed(zthread_id_t id) {
    pthread_mutex_lock(&_id_wait_list_mutex);
    // A socket that is failed but whose winner has not stored its code yet will reset the list
    // after storing it: joining the list gets the right code instead of a generic one.
    if (!Failed() || _error_code == 0) {
        const int rc = zthread_id_list_add(&_id_wait_list, id);
        pthread_mutex_unlock(&_id_wait_list_mutex);
        if (rc != 0) {
            zthread_id_error(id, rc);
        }
        return;
    }
    const int error_code = _error_code;
    const std::string error_text = _error_text;
    pthread_mutex_unlock(&_id_wait_list_mutex);
    zthread_id_error2(id, error_code, error_text);
}

void Socket::WakeAsEpollOut() {
    _epollout_zutex->fetch_add(1, std::memory_order_release);
    ::zthread::zutex_wake_except(_epollout_zutex, 0);
}

// ------------------------------------------------------------------------- revival, recycle

void Socket::Revive() {
    const uint32_t id_ver = VersionOfSocketId(_this_id);
    uint64_t vref = _versioned_ref.load(std::memory_order_relaxed);
    while (true) {
        if (VersionOfVRef(vref) != id_ver + 1) {
            LOG(FATAL) << "Check failed: id_ver + 1 == VersionOfVRef(vref). ";
            return;
        }
        const int32_t nref = NRefOfVRef(vref);
        if (nref <= 1) {
            // Only the checker holds the socket: nobody wants it back.
            if (nref != 1) {
                LOG(FATAL) << "Check failed: 1 == nref (1 vs " << nref << "). ";
            }
            LOG(WARNING) << *this << " was abandoned during revival";
            return;
        }
        // The old version again, plus the reference that SetFailed released.
        if (_versioned_ref.compare_exchange_strong(vref, MakeVRef(id_ver, nref + 1),
                                                   std::memory_order_release,
                                                   std::memory_order_relaxed)) {
            _recycle_flag.store(false, std::memory_order_relaxed);
            if (_user != nullptr) {
                _user->AfterRevived(this);
            } else {
                LOG(INFO) << "Revived " << *this;
            }
            return;
        }
    }
}

void Socket::CloseFileDescriptor(bool created_by_connect) {
    const int prev_fd = _fd.exchange(-1, std::memory_order_relaxed);
    if (!ValidFileDescriptor(prev_fd)) {
        return;
    }
    if (_on_edge_triggered_events != nullptr) {
        GetGlobalEventDispatcher(prev_fd).RemoveConsumer(prev_fd);
    }
    close(prev_fd);
    if (created_by_connect) {
        GetSocketVars()->channel_conn << -1;
    }
}

void Socket::OnRecycle() {
    // Read before the user is cleared.
    const bool created_by_connect = CreatedByConnect();
    if (_app_connect != nullptr) {
        AppConnect* const saved = _app_connect;
        _app_connect = nullptr;
        saved->StopConnect(this);
    }
    if (_conn != nullptr) {
        SocketConnection* const saved = _conn;
        _conn = nullptr;
        saved->BeforeRecycle(this);
    }
    if (_user != nullptr) {
        SocketUser* const saved = _user;
        _user = nullptr;
        saved->BeforeRecycle(this);
    }
    SharedPart* const shared_part = _shared_part.exchange(nullptr, std::memory_order_acquire);
    if (shared_part != nullptr) {
        shared_part->RemoveRefManually();
    }
    CloseFileDescriptor(created_by_connect);
    if (_rdma_ep != nullptr) {
        delete _rdma_ep;
        _rdma_ep = nullptr;
        _rdma_state = RDMA_UNKNOWN;
    }
    reset_parsing_context(nullptr);
    _read_buf.clear();
    _auth_flag_error.store(0, std::memory_order_relaxed);
    zthread_id_error(_auth_id, 0);
    zthread_id_list_destroy(&_id_wait_list);
    memset(&_id_wait_list, 0, sizeof(_id_wait_list));
    FreeSSLSession();
    if (_options.owns_ssl_ctx && _options.ssl_ctx != nullptr) {
        SSL_CTX_free(_options.ssl_ctx);
    }
    // The options may hold a shared keepalive record and an endpoint record: let them go now.
    _options = SocketOptions();
    _keepalive_options.reset();
    delete _pipeline_q;
    _pipeline_q = nullptr;
    delete _auth_context;
    _auth_context = nullptr;
    delete _stream_set;
    _stream_set = nullptr;
    const SocketId agent_id = _agent_socket_id.exchange(INVALID_SOCKET_ID, std::memory_order_relaxed);
    if (agent_id != INVALID_SOCKET_ID) {
        SocketUniquePtr agent;
        if (Address(agent_id, &agent) == 0) {
            agent->ReleaseAdditionalReference();
        }
    }
    GetSocketVars()->nsocket << -1;
}

void Socket::FreeSSLSession() {
    if (_ssl_session != nullptr) {
        SSL_free(_ssl_session);
        _ssl_session = nullptr;
    }
}

// ---------------------------------------------------------------------------------- helpers

void Socket::reset_parsing_context(Destroyable* context) {
    Destroyable* const old = _parsing_context.exchange(context, std::memory_order_acq_rel);
    if (old != nullptr) {
        old->Destroy();
    }
}

Destroyable* Socket::release_parsing_context() {
    return _parsing_context.exchange(nullptr, std::memory_order_acq_rel);
}

bool Socket::CreatedByConnect() const {
    return _user != nullptr && _user == get_client_side_messenger();
}

}  // namespace rpc
}  // namespace zelno
