// Pooled, short and agent sockets beside a main client socket, the SharedPart they all share, and
// the idle-close rule of the client socket map and the server's acceptor.

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/errno.h"
#include "base/logging.h"
#include "zelno-rpc/details/socket_shared_part.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/input_messenger.h"
#include "zelno-rpc/socket.h"

namespace zelno {
namespace rpc {

DEFINE_int32(max_connection_pool_size, 100,
             "Max number of pooled connections to a single endpoint");
DEFINE_bool(log_idle_connection_close, false, "Print log when an idle connection is closed");

namespace {

// Releases the additional reference of the socket when it can still be addressed.
void ReleaseAdditionalReferenceOf(SocketId id) {
    SocketUniquePtr socket;
    if (Socket::Address(id, &socket) == 0) {
        socket->ReleaseAdditionalReference();
    }
}

// A socket beside a main one: same peer and TLS context, never health-checked, and the main
// socket keeps the context.
int CreateSideSocket(const SocketOptions& main_options, SocketUniquePtr* out) {
    SocketOptions options = main_options;
    options.health_check_interval_s = -1;
    options.owns_ssl_ctx = false;
    options.fd = -1;
    options.initial_parsing_context = nullptr;
    SocketId id;
    if (get_or_new_client_side_messenger()->Create(options, &id) != 0) {
        return -1;
    }
    return Socket::Address(id, out);
}

}  // namespace

// -------------------------------------------------------------------------------- SharedPart

Socket::SharedPart::SharedPart(SocketId creator_socket_id)
    : socket_pool(nullptr), creator_socket_id(creator_socket_id),
      num_continuous_connect_timeouts(0), in_size(0), in_num_messages(0), out_size(0),
      out_num_messages(0), extended_stat(nullptr) {}

Socket::SharedPart::~SharedPart() {
    delete extended_stat;
    extended_stat = nullptr;
    delete socket_pool.exchange(nullptr, std::memory_order_relaxed);
}

Socket::SharedPart* Socket::GetOrNewSharedPart() {
    SharedPart* shared_part = GetSharedPart();
    if (shared_part != nullptr) {
        return shared_part;
    }
    SharedPart* const created = new SharedPart(_this_id);
    created->AddRefManually();
    if (_shared_part.compare_exchange_strong(shared_part, created, std::memory_order_acq_rel)) {
        return created;
    }
    created->RemoveRefManually();
    return shared_part;
}

void Socket::ShareStats(Socket* main_socket) {
    SharedPart* const main_part = main_socket->GetOrNewSharedPart();
    main_part->AddRefManually();
    SharedPart* const old = _shared_part.exchange(main_part, std::memory_order_acq_rel);
    if (old != nullptr) {
        old->RemoveRefManually();
    }
}

SocketId Socket::main_socket_id() const {
    SharedPart* const shared_part = GetSharedPart();
    return shared_part != nullptr ? shared_part->creator_socket_id : INVALID_SOCKET_ID;
}

bool Socket::is_main_socket() const {
    SharedPart* const shared_part = GetSharedPart();
    return shared_part == nullptr || shared_part->creator_socket_id == _this_id;
}

// -------------------------------------------------------------------------------- SocketPool

SocketPool::SocketPool(const SocketOptions& options)
    : _options(options), _remote_side(options.remote_side), _numfree(0), _numinflight(0) {}

SocketPool::~SocketPool() {
    for (SocketId id : _pool) {
        ReleaseAdditionalReferenceOf(id);
    }
}

int SocketPool::GetSocket(SocketUniquePtr* out) {
    if (FLAGS_max_connection_pool_size > 0) {
        while (true) {
            SocketId id;
            {
                base::AutoLock guard(_mutex);
                if (_pool.empty()) {
                    break;
                }
                id = _pool.back();
                _pool.pop_back();
            }
            _numfree.fetch_sub(1, std::memory_order_relaxed);
            // A free socket that failed meanwhile is dropped.
            if (Socket::Address(id, out) == 0) {
                _numinflight.fetch_add(1, std::memory_order_relaxed);
                return 0;
            }
        }
    }
    if (CreateSideSocket(_options, out) != 0) {
        return -1;
    }
    _numinflight.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void SocketPool::ReturnSocket(Socket* socket) {
    const int before = _numfree.fetch_add(1, std::memory_order_relaxed);
    if (before < FLAGS_max_connection_pool_size) {
        base::AutoLock guard(_mutex);
        _pool.push_back(socket->id());
    } else {
        _numfree.fetch_sub(1, std::memory_order_relaxed);
        socket->SetFailed(EUNUSED, "Close unused pooled socket");
    }
    _numinflight.fetch_sub(1, std::memory_order_relaxed);
}

void SocketPool::ListSockets(std::vector<SocketId>* out, size_t max_count) {
    out->clear();
    // Reserve without the lock; the count may change meanwhile.
    out->reserve(_numfree.load(std::memory_order_relaxed) + 4);
    base::AutoLock guard(_mutex);
    const size_t count = max_count == 0 ? _pool.size() : std::min(max_count, _pool.size());
    out->insert(out->end(), _pool.begin(), _pool.begin() + count);
}

// ---------------------------------------------------------------------- pooled, short, agent

int Socket::GetPooledSocket(Socket* main_socket, SocketUniquePtr* pooled_socket) {
    if (main_socket == nullptr || pooled_socket == nullptr) {
        LOG(ERROR) << "main_socket or pooled_socket is NULL";
        return -1;
    }
    SharedPart* const main_part = main_socket->GetOrNewSharedPart();
    if (main_part == nullptr) {
        LOG(ERROR) << "main_socket->_shared_part is NULL";
        return -1;
    }
    SocketPool* pool = main_part->socket_pool.load(std::memory_order_consume);
    if (pool == nullptr) {
        SocketPool* const created = new SocketPool(main_socket->_options);
        if (main_part->socket_pool.compare_exchange_strong(pool, created,
                                                           std::memory_order_acq_rel)) {
            pool = created;
        } else {
            delete created;
        }
    }
    if (pool->GetSocket(pooled_socket) != 0) {
        return -1;
    }
    (*pooled_socket)->ShareStats(main_socket);
    Destroyable* const context = (*pooled_socket)->parsing_context();
    if (context != nullptr) {
        LOG(FATAL) << "Check failed: (*pooled_socket)->parsing_context() == NULL. context="
                   << context << " is not NULL when socket={" << **pooled_socket
                   << "} is got from SocketPool, the protocol implementation is buggy";
    }
    return 0;
}

int Socket::ReturnToPool() {
    SharedPart* const shared_part = _shared_part.exchange(nullptr, std::memory_order_acq_rel);
    if (shared_part == nullptr) {
        LOG(ERROR) << "_shared_part is NULL";
        SetFailed(EINVAL, "_shared_part is NULL");
        return -1;
    }
    SocketPool* const pool = shared_part->socket_pool.load(std::memory_order_consume);
    if (pool == nullptr) {
        LOG(ERROR) << "_shared_part->socket_pool is NULL";
        SetFailed(EINVAL, "_shared_part->socket_pool is NULL");
        shared_part->RemoveRefManually();
        return -1;
    }
    Destroyable* const context = parsing_context();
    if (context != nullptr) {
        LOG(FATAL) << "Check failed: parsing_context() == NULL. context=" << context
                   << " is not released when socket=" << *this
                   << " is returned to SocketPool, the protocol implementation is buggy";
    }
    _connection_type_for_progressive_read = CONNECTION_TYPE_UNKNOWN;
    _controller_released_socket.store(false, std::memory_order_relaxed);
    pool->ReturnSocket(this);
    shared_part->RemoveRefManually();
    return 0;
}

int Socket::GetShortSocket(Socket* main_socket, SocketUniquePtr* short_socket) {
    if (main_socket == nullptr || short_socket == nullptr) {
        LOG(ERROR) << "main_socket or short_socket is NULL";
        return -1;
    }
    if (CreateSideSocket(main_socket->_options, short_socket) != 0) {
        return -1;
    }
    (*short_socket)->ShareStats(main_socket);
    return 0;
}

int Socket::GetAgentSocket(SocketUniquePtr* out, bool (*check_fn)(Socket*)) {
    SocketId current = _agent_socket_id.load(std::memory_order_acquire);
    while (true) {
        SocketUniquePtr agent;
        if (Socket::Address(current, &agent) == 0) {
            if (check_fn == nullptr || check_fn(agent.get())) {
                *out = std::move(agent);
                return 0;
            }
            // Rejected: it goes once nobody holds it.
            agent->ReleaseAdditionalReference();
        }
        SocketUniquePtr created;
        while (true) {
            if (Socket::GetShortSocket(this, &created) != 0) {
                LOG(ERROR) << "Fail to get short socket from " << *this;
                return -1;
            }
            if (check_fn == nullptr || check_fn(created.get())) {
                break;
            }
            created->ReleaseAdditionalReference();
        }
        if (_agent_socket_id.compare_exchange_strong(current, created->id(),
                                                     std::memory_order_acq_rel)) {
            *out = std::move(created);
            return 0;
        }
        // Another thread installed an agent meanwhile: this one is closed, theirs is used.
        created->ReleaseAdditionalReference();
    }
}

int Socket::PeekAgentSocket(SocketUniquePtr* out) const {
    const SocketId id = _agent_socket_id.load(std::memory_order_acquire);
    if (id == INVALID_SOCKET_ID) {
        return -1;
    }
    return Socket::Address(id, out);
}

void Socket::ListPooledSockets(std::vector<SocketId>* out, size_t max_count) {
    out->clear();
    SharedPart* const shared_part = GetSharedPart();
    if (shared_part == nullptr) {
        return;
    }
    SocketPool* const pool = shared_part->socket_pool.load(std::memory_order_consume);
    if (pool != nullptr) {
        pool->ListSockets(out, max_count);
    }
}

bool Socket::GetPooledSocketStats(int* numfree, int* numinflight) {
    SharedPart* const shared_part = GetSharedPart();
    if (shared_part == nullptr) {
        return false;
    }
    SocketPool* const pool = shared_part->socket_pool.load(std::memory_order_consume);
    if (pool == nullptr) {
        return false;
    }
    *numfree = pool->numfree();
    *numinflight = pool->numinflight();
    return true;
}

int Socket::ReleaseReferenceIfIdle(int idle_seconds) {
    const int64_t last_active_us =
        std::max(_last_readtime_us.load(std::memory_order_relaxed),
                 _last_writetime_us.load(std::memory_order_relaxed));
    if (base::cpuwide_time_us() - last_active_us <= static_cast<int64_t>(idle_seconds) * 1000000) {
        return 0;
    }
    LOG_IF(WARNING, FLAGS_log_idle_connection_close)
        << "Close " << *this << " due to no data transmission for " << idle_seconds
        << " seconds";
    if (shall_fail_me_at_server_stop()) {
        return SetFailed(EUNUSED, "No data transmission for %d seconds", idle_seconds);
    }
    return ReleaseAdditionalReference();
}

}  // namespace rpc
}  // namespace zelno
