// Input of Socket: at most one zthread processes a socket's input at a time, decided by a counter
// of pending events without a lock; reading plain or TLS bytes (TLS told from the first bytes of a
// server connection); the once-per-connection authentication; the end of progressive reads; and
// the streams that live on a socket and fail with it.

#include <errno.h>
#include <sys/epoll.h>

#include <atomic>

#include <gflags/gflags_declare.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/errno.h"
#include "base/logging.h"
#include "zelno-rpc/authenticator.h"
#include "zelno-rpc/details/socket_vars.h"
#include "zelno-rpc/details/ssl_helper.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/socket.h"
#include "zthread/zthread.h"

// The scheduler's flag: with one global balancer, processing zthreads are queued, not run at once.
DECLARE_bool(task_group_use_global_balancer);

namespace zelno {
namespace rpc {

namespace {

std::atomic<HostSocketFailedHandler> g_host_socket_failed_handler(nullptr);

const uint64_t AUTH_FLAG = 1ULL << 32;

}  // namespace

void SetHostSocketFailedHandler(HostSocketFailedHandler handler) {
    g_host_socket_failed_handler.store(handler, std::memory_order_release);
}

// --------------------------------------------------------------------------------- events

int Socket::StartInputEvent(SocketId id, uint32_t epoll_events, const zthread_attr_t& attr) {
    SocketUniquePtr s;
    if (Address(id, &s) < 0) {
        return -1;
    }
    if (s->_on_edge_triggered_events == nullptr) {
        return 0;
    }
    if (s->fd() < 0) {
        if (epoll_events & EPOLLIN) {
            LOG(FATAL) << "Check failed: !(epoll_events & EPOLLIN). epoll_events=" << epoll_events;
        }
        return -1;
    }
    // Only the event that finds no other pending starts the processing zthread; the running one
    // sees later events through MoreReadEvents.
    if (s->_nevent.fetch_add(1, std::memory_order_acq_rel) != 0) {
        return 0;
    }
    GetSocketVars()->neventthread << 1;
    zthread_attr_t thread_attr = attr;
    thread_attr.keytable_pool = s->_keytable_pool;
    Socket* const socket = s.release();
    zthread_t tid;
    const int rc = FLAGS_task_group_use_global_balancer
                       ? zthread_start_background(&tid, &thread_attr, ProcessEvent, socket)
                       : zthread_start_urgent(&tid, &thread_attr, ProcessEvent, socket);
    if (rc != 0) {
        LOG(FATAL) << "Fail to start ProcessEvent";
        ProcessEvent(socket);
    }
    return 0;
}

void* Socket::ProcessEvent(void* arg) {
    // Takes over the reference StartInputEvent held.
    SocketUniquePtr s(static_cast<Socket*>(arg));
    s->_on_edge_triggered_events(s.get());
    return nullptr;
}

bool Socket::MoreReadEvents(int* progress) {
    return !_nevent.compare_exchange_strong(*progress, 0, std::memory_order_release,
                                            std::memory_order_acquire);
}

// --------------------------------------------------------------------------------- reading

ssize_t Socket::DoRead(size_t size_hint) {
    if (ssl_state() == SSL_UNKNOWN) {
        int error_code = 0;
        set_ssl_state(DetectSSLState(fd(), &error_code));
        switch (ssl_state()) {
        case SSL_UNKNOWN:
            if (error_code == 0) {
                return 0;
            }
            errno = error_code;
            return -1;
        case SSL_CONNECTING:
            if (SSLHandshake(fd(), true) != 0) {
                errno = EINVAL;
                return -1;
            }
            break;
        case SSL_CONNECTED:
            LOG(FATAL) << "Impossible to reach here";
            break;
        case SSL_OFF:
            break;
        }
    }
    if (ssl_state() == SSL_OFF) {
        return _read_buf.append_from_file_descriptor(fd(), size_hint);
    }
    if (ssl_state() != SSL_CONNECTED) {
        LOG(FATAL) << "Check failed: ssl_state() == SSL_CONNECTED. ";
        errno = ESSL;
        return -1;
    }
    int ssl_error = 0;
    ERR_clear_error();
    const ssize_t nr = CallOnSSLSession([&] {
        return _read_buf.append_from_SSL_channel(_ssl_session, &ssl_error, size_hint);
    });
    switch (ssl_error) {
    case SSL_ERROR_NONE:
        break;
    case SSL_ERROR_WANT_READ:
        errno = EAGAIN;
        break;
    case SSL_ERROR_WANT_WRITE:
        // Renegotiation is refused.
        errno = EPROTO;
        return -1;
    default:
        if (nr != 0) {
            const unsigned long error = ERR_get_error();
            if (error != 0) {
                LOG(WARNING) << "Fail to read from ssl_fd=" << fd() << ": " << SSLError(error);
                errno = ESSL;
            } else {
                PLOG(WARNING) << "Fail to read from ssl_fd=" << fd();
            }
        }
        break;
    }
    return nr;
}

void Socket::ReleaseInProcess() {
    const uint32_t before = _ninprocess.fetch_sub(1, std::memory_order_acq_rel);
    if ((before & 0x7FFFFFFFu) == 1) {
        SetFailed(EEOF, "Got EOF of %s", description().c_str());
    }
}

// --------------------------------------------------------------------------- authentication

int Socket::FightAuthentication(int* auth_error) {
    const uint64_t flag = _auth_flag_error.load(std::memory_order_acquire);
    if (flag & AUTH_FLAG) {
        *auth_error = static_cast<int32_t>(flag & 0xFFFFFFFFULL);
        return EINVAL;
    }
    if (zthread_id_trylock(_auth_id, nullptr) == 0) {
        return 0;
    }
    // Another user authenticates the connection: wait for its result.
    zthread_id_join(_auth_id);
    *auth_error = static_cast<int32_t>(_auth_flag_error.load(std::memory_order_acquire) &
                                       0xFFFFFFFFULL);
    return EINVAL;
}

void Socket::SetAuthentication(int error_code) {
    uint64_t expected = 0;
    if (_auth_flag_error.compare_exchange_strong(
            expected, AUTH_FLAG | static_cast<uint32_t>(error_code), std::memory_order_release,
            std::memory_order_relaxed)) {
        if (error_code != 0) {
            SetFailed(error_code, "Fail to authenticate %s", description().c_str());
        }
        const int rc = zthread_id_unlock_and_destroy(_auth_id);
        if (rc != 0) {
            LOG(FATAL) << "Check failed: 0 == zthread_id_unlock_and_destroy(_auth_id). ";
        }
    }
}

AuthContext* Socket::mutable_auth_context() {
    if (_auth_context != nullptr) {
        LOG(FATAL) << "Impossible! This function is supposed to be called only once when "
                      "verification succeeds in server side";
        return nullptr;
    }
    _auth_context = new (std::nothrow) AuthContext();
    if (_auth_context == nullptr) {
        LOG(FATAL) << "Check failed: _auth_context. ";
    }
    return _auth_context;
}

// ------------------------------------------------------------------------ progressive reads

void Socket::OnProgressiveReadCompleted() {
    if (!is_read_progressive()) {
        return;
    }
    if (!_controller_released_socket.exchange(true, std::memory_order_acq_rel)) {
        // The other party has not finished with the socket yet.
        return;
    }
    if (_connection_type_for_progressive_read == CONNECTION_TYPE_POOLED) {
        ReturnToPool();
    } else if (_connection_type_for_progressive_read == CONNECTION_TYPE_SHORT) {
        SetFailed(EUNUSED, "[%s]Close short connection", "OnProgressiveReadCompleted");
    }
}

// --------------------------------------------------------------------------------- streams

int Socket::AddStream(StreamId stream_id) {
    pthread_mutex_lock(&_stream_mutex);
    if (Failed()) {
        pthread_mutex_unlock(&_stream_mutex);
        return -1;
    }
    if (_stream_set == nullptr) {
        _stream_set = new std::set<StreamId>;
    }
    _stream_set->insert(stream_id);
    pthread_mutex_unlock(&_stream_mutex);
    return 0;
}

int Socket::RemoveStream(StreamId stream_id) {
    pthread_mutex_lock(&_stream_mutex);
    if (_stream_set == nullptr) {
        pthread_mutex_unlock(&_stream_mutex);
        LOG(FATAL) << "AddStream was not called";
        return -1;
    }
    _stream_set->erase(stream_id);
    pthread_mutex_unlock(&_stream_mutex);
    return 0;
}

void Socket::ResetAllStreams() {
    std::set<StreamId> saved;
    pthread_mutex_lock(&_stream_mutex);
    if (_stream_set != nullptr) {
        saved.swap(*_stream_set);
    }
    pthread_mutex_unlock(&_stream_mutex);
    const HostSocketFailedHandler handler =
        g_host_socket_failed_handler.load(std::memory_order_acquire);
    if (handler == nullptr) {
        return;
    }
    for (StreamId stream_id : saved) {
        handler(stream_id);
    }
}

}  // namespace rpc
}  // namespace zelno
