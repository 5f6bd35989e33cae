#include "zelno-rpc/acceptor.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "base/clock.h"
#include "base/endpoint.h"
#include "base/logging.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/rdma/rdma_endpoint.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {

namespace {

// Wall clock of the last "Fail to accept" line, shared by every acceptor of the process.
std::atomic<int64_t> s_last_accept_error_us(0);

bool ShouldLogAcceptError() {
    const int64_t now = base::gettimeofday_us();
    int64_t last = s_last_accept_error_us.load(std::memory_order_relaxed);
    return now - last > 999999 &&
           s_last_accept_error_us.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

// While the process is out of descriptors the pending connection stays queued: waiting a while
// before the next attempt keeps the loop from spinning on the same error.
const uint64_t DESCRIPTOR_SHORTAGE_BACKOFF_US = 100000;

}  // namespace

Acceptor::Acceptor(zthread_keytable_pool_t* keytable_pool)
    : InputMessenger(MAX_PROTOCOL_SIZE),
      _keytable_pool(keytable_pool),
      _status(UNINITIALIZED),
      _idle_timeout_sec(-1),
      _close_idle_tid(0),
      _listened_fd(-1),
      _acception_id(0),
      _use_rdma(false),
      _connection_count(0),
      _ssl_ctx(nullptr) {}

Acceptor::~Acceptor() {
    StopAccept(0);
    Join();
}

Acceptor::Status Acceptor::status() const {
    std::lock_guard<std::mutex> guard(_map_mutex);
    return _status;
}

int Acceptor::Initialize() {
    if (_socket_map.init(65536, 80) != 0) {
        LOG(FATAL) << "Fail to initialize FlatMap, size=" << 65536;
        return -1;
    }
    return 0;
}

int Acceptor::StartAccept(int listened_fd, int idle_timeout_sec, SSL_CTX* ssl_ctx) {
    if (listened_fd < 0) {
        LOG(FATAL) << "Invalid listened_fd=" << listened_fd;
        return -1;
    }
    std::unique_lock<std::mutex> lock(_map_mutex);
    if (_status == UNINITIALIZED) {
        if (Initialize() != 0) {
            LOG(FATAL) << "Fail to initialize Acceptor";
            close(listened_fd);
            return -1;
        }
        _status = READY;
    }
    if (_status != READY) {
        LOG(FATAL) << "Acceptor hasn't stopped yet: status=" << _status;
        close(listened_fd);
        return -1;
    }
    zthread_t started_idle_tid = 0;
    if (idle_timeout_sec > 0) {
        if (zthread_start_background(&_close_idle_tid, nullptr, CloseIdleConnections, this) != 0) {
            LOG(FATAL) << "Fail to start zthread";
            close(listened_fd);
            return -1;
        }
        started_idle_tid = _close_idle_tid;
    }
    _idle_timeout_sec = idle_timeout_sec;
    _ssl_ctx = ssl_ctx;

    SocketOptions options;
    options.fd = listened_fd;
    options.user = this;
    options.on_edge_triggered_events = OnNewConnections;
    if (Socket::Create(options, &_acception_id) != 0) {
        // Create has closed the descriptor.
        LOG(FATAL) << "Fail to create _acception_id";
        _idle_timeout_sec = -1;
        _close_idle_tid = 0;
        lock.unlock();
        if (started_idle_tid != 0) {
            zthread_stop(started_idle_tid);
            zthread_join(started_idle_tid, nullptr);
        }
        return -1;
    }
    _listened_fd = listened_fd;
    _status = RUNNING;
    return 0;
}

void* Acceptor::CloseIdleConnections(void* arg) {
    Acceptor* am = static_cast<Acceptor*>(arg);
    std::vector<SocketId> checking_fds;
    const uint64_t CHECK_INTERVAL_US = 1000000UL;
    while (zthread_usleep(CHECK_INTERVAL_US) == 0) {
        am->ListConnections(&checking_fds);
        for (SocketId id : checking_fds) {
            SocketUniquePtr s;
            if (Socket::Address(id, &s) == 0) {
                int idle_timeout_sec;
                {
                    std::lock_guard<std::mutex> guard(am->_map_mutex);
                    idle_timeout_sec = am->_idle_timeout_sec;
                }
                if (idle_timeout_sec > 0) {
                    s->ReleaseReferenceIfIdle(idle_timeout_sec);
                }
            }
        }
    }
    return nullptr;
}

void Acceptor::StopAccept(int /*closewait_ms*/) {
    {
        std::lock_guard<std::mutex> guard(_map_mutex);
        if (_status != RUNNING) {
            return;
        }
        _status = STOPPING;
    }
    Socket::SetFailed(_acception_id);
    std::vector<SocketId> erasing_ids;
    ListConnections(&erasing_ids);
    for (SocketId id : erasing_ids) {
        SocketUniquePtr socket;
        if (Socket::Address(id, &socket) == 0) {
            if (socket->shall_fail_me_at_server_stop()) {
                socket->SetFailed(ELOGOFF, "Server is stopping");
            } else {
                socket->ReleaseAdditionalReference();
            }
        }
    }
}

void Acceptor::Join() {
    std::unique_lock<std::mutex> lock(_map_mutex);
    if (_status != STOPPING && _status != RUNNING) {
        return;
    }
    _empty_cond.wait(lock, [this] { return _listened_fd == -1 && _socket_map.empty(); });
    const int saved_idle_timeout_sec = _idle_timeout_sec;
    const zthread_t saved_close_idle_tid = _close_idle_tid;
    _idle_timeout_sec = 0;
    lock.unlock();
    if (saved_idle_timeout_sec > 0) {
        zthread_stop(saved_close_idle_tid);
        zthread_join(saved_close_idle_tid, nullptr);
    }
    lock.lock();
    _close_idle_tid = 0;
    _status = READY;
}

size_t Acceptor::ConnectionCount() const {
    return _connection_count.load(std::memory_order_relaxed);
}

void Acceptor::ListConnections(std::vector<SocketId>* conn_list) {
    ListConnections(conn_list, static_cast<size_t>(-1));
}

void Acceptor::ListConnections(std::vector<SocketId>* conn_list, size_t max_copied) {
    if (conn_list == nullptr) {
        LOG(FATAL) << "Param[conn_list] is NULL";
        return;
    }
    conn_list->clear();
    conn_list->reserve(ConnectionCount() + 10);
    std::unique_lock<std::mutex> lock(_map_mutex);
    if (!_socket_map.initialized()) {
        return;
    }
    typedef base::FlatMap<SocketId, ConnectStatistics> Map;
    Map::const_iterator it = static_cast<const Map&>(_socket_map).begin();
    const Map::const_iterator end_it = static_cast<const Map&>(_socket_map).end();
    size_t ntotal = 0;
    for (; it != end_it && conn_list->size() < max_copied; ++it) {
        if (ntotal != 0 && ntotal % 256 == 0) {
            // Let the accepting and recycling threads in between batches.
            Map::PositionHint hint;
            _socket_map.save_iterator(it, &hint);
            lock.unlock();
            lock.lock();
            it = static_cast<const Map&>(_socket_map).restore_iterator(hint);
            if (it == static_cast<const Map&>(_socket_map).begin()) {
                conn_list->clear();
            }
            if (it == static_cast<const Map&>(_socket_map).end()) {
                break;
            }
        }
        conn_list->push_back(it->first);
        ++ntotal;
    }
}

void Acceptor::OnNewConnectionsUntilEAGAIN(Socket* acception) {
    Acceptor* am = dynamic_cast<Acceptor*>(acception->user());
    if (am == nullptr) {
        LOG(FATAL) << "Impossible! acception->user() MUST be Acceptor";
        acception->SetFailed(EINVAL, "Impossible! acception->user() MUST be Acceptor");
        return;
    }
    while (!acception->Failed()) {
        sockaddr_storage in_addr;
        memset(&in_addr, 0, sizeof(in_addr));
        socklen_t in_len = sizeof(in_addr);
        const int in_fd = accept(acception->fd(), reinterpret_cast<sockaddr*>(&in_addr), &in_len);
        if (in_fd < 0) {
            const int saved_errno = errno;
            if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK) {
                return;
            }
            if (ShouldLogAcceptError()) {
                PLOG(ERROR) << "Fail to accept from listened_fd=" << acception->fd();
            }
            if (saved_errno == EMFILE || saved_errno == ENFILE || saved_errno == ENOBUFS ||
                saved_errno == ENOMEM) {
                if (zthread_usleep(DESCRIPTOR_SHORTAGE_BACKOFF_US) != 0) {
                    return;
                }
            }
            continue;
        }
        SocketOptions options;
        options.keytable_pool = am->_keytable_pool;
        options.fd = in_fd;
        base::sockaddr2endpoint(&in_addr, in_len, &options.remote_side);
        options.user = acception->user();
        options.ssl_ctx = am->_ssl_ctx;
        options.use_rdma = am->_use_rdma;
        // An RDMA connection's first bytes belong to the handshake.
        options.on_edge_triggered_events = am->_use_rdma ? rdma::RdmaEndpoint::OnNewDataFromTcp
                                                         : InputMessenger::OnNewMessages;
        SocketId socket_id;
        if (Socket::Create(options, &socket_id) != 0) {
            // Create closed the descriptor.
            LOG(ERROR) << "Fail to create Socket";
            continue;
        }
        SocketUniquePtr sock;
        if (Socket::AddressFailedAsWell(socket_id, &sock) < 0) {
            // Recycled already: its BeforeRecycle has run, it must not enter the map.
            continue;
        }
        bool is_running;
        {
            std::lock_guard<std::mutex> guard(am->_map_mutex);
            is_running = am->_status == RUNNING;
            am->_socket_map.insert(socket_id, ConnectStatistics());
            am->_connection_count.store(am->_socket_map.size(), std::memory_order_relaxed);
        }
        if (!is_running) {
            LOG(WARNING) << "Acceptor on fd=" << acception->fd()
                         << " has been stopped, discard newly created " << *sock;
            sock->SetFailed(ELOGOFF, "Acceptor on fd=%d has been stopped, discard newly created %s",
                            acception->fd(), sock->description().c_str());
            return;
        }
    }
}

void Acceptor::OnNewConnections(Socket* acception) {
    int progress = Socket::PROGRESS_INIT;
    do {
        OnNewConnectionsUntilEAGAIN(acception);
        if (acception->Failed()) {
            return;
        }
    } while (acception->MoreReadEvents(&progress));
}

void Acceptor::BeforeRecycle(Socket* sock) {
    std::lock_guard<std::mutex> guard(_map_mutex);
    if (sock->id() == _acception_id) {
        _listened_fd = -1;
        _empty_cond.notify_all();
        return;
    }
    _socket_map.erase(sock->id());
    _connection_count.store(_socket_map.size(), std::memory_order_relaxed);
    if (_socket_map.empty()) {
        _empty_cond.notify_all();
    }
}

}  // namespace rpc
}  // namespace zelno
