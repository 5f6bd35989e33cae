// Connecting a client socket on its first write without blocking the writer, the waits for
// writability, and the TLS handshake of both sides.
//
// An asynchronous connect makes a short-lived extra socket whose user is an EpollOutRequest: the
// event dispatcher's writability report and the deadline timer both address that socket by id,
// and SetFailed on it decides which of the two completes the connect.

#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <new>

#include <gflags/gflags.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/clock.h"
#include "base/files/scoped_file.h"
#include "base/errno.h"
#include "base/logging.h"
#include "base/socket_helpers.h"
#include "zelno-rpc/details/socket_shared_part.h"
#include "zelno-rpc/details/socket_vars.h"
#include "zelno-rpc/details/socket_write_request.h"
#include "zelno-rpc/details/ssl_helper.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/event_dispatcher.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zelno-rpc/socket.h"
#include "zthread/fd.h"
#include "zthread/zthread.h"
#include "zthread/zutex.h"

namespace zelno {
namespace rpc {

DEFINE_int32(connect_timeout_as_unreachable, 3,
             "If the socket failed to connect due to ETIMEDOUT for so many times *continuously*, "
             "the error is changed to ENETUNREACH which fails the main socket as well when this "
             "socket is pooled.");
DEFINE_bool(log_connected, false, "Print log when a connection is established");
DEFINE_int32(ssl_bio_buffer_size, 16 * 1024, "Set buffer size for SSL read/write");
// The HTTP layer prints its traffic with it; the handshake prints its session.
DEFINE_bool(http_verbose, false, "[DEBUG] Print EVERY http request/response to stderr");

namespace {

bool ValidateConnectTimeoutAsUnreachable(const char*, int32_t value) {
    return value >= 2 && value < 1000;
}
const bool s_connect_timeout_as_unreachable_validated = RegisterFlagValidatorOrDie(
    &FLAGS_connect_timeout_as_unreachable, ValidateConnectTimeoutAsUnreachable);

// Carries a step of the connect completion into a zthread of its own.
struct ConnectStep {
    void (*function)(int fd, int error_code, void* data);
    int fd;
    int error_code;
    void* data;
};

void* RunConnectStep(void* arg) {
    ConnectStep* const step = static_cast<ConnectStep*>(arg);
    step->function(step->fd, step->error_code, step->data);
    delete step;
    return nullptr;
}

}  // namespace

// One asynchronous connect in progress; the user of the connect socket, deleted when that socket
// is recycled. The descriptor belongs to whoever completes the connect, never to the request.
class Socket::EpollOutRequest : public SocketUser {
public:
    EpollOutRequest() : fd(-1), timer_id(0), on_epollout_event(nullptr), data(nullptr) {}
    ~EpollOutRequest() override {
        if (timer_id != 0) {
            zthread_timer_del(timer_id);
        }
    }
    void BeforeRecycle(Socket*) override { delete this; }

    int fd;
    zthread_timer_t timer_id;
    int (*on_epollout_event)(int fd, int error_code, void* data);
    // The first WriteRequest of the queue.
    void* data;
};

int Socket::Connect(const timespec* abstime, int (*on_connect)(int, int, void*), void* data) {
    set_ssl_state(_options.ssl_ctx != nullptr ? SSL_CONNECTING : SSL_OFF);
    sockaddr_storage serv_addr;
    socklen_t addr_size = 0;
    if (base::endpoint2sockaddr(_remote_side, &serv_addr, &addr_size) != 0) {
        PLOG(ERROR) << "Fail to get sockaddr";
        return -1;
    }
    base::ScopedFD sockfd(socket(serv_addr.ss_family, SOCK_STREAM, 0));
    if (sockfd.get() < 0) {
        PLOG(ERROR) << "Fail to create socket";
        return -1;
    }
    if (base::make_close_on_exec(sockfd.get()) != 0) {
        LOG(FATAL) << "Check failed: 0 == base::make_close_on_exec(sockfd). ";
    }
    if (base::make_non_blocking(sockfd.get()) != 0) {
        LOG(FATAL) << "Check failed: 0 == base::make_non_blocking(sockfd). ";
    }
    if (::connect(sockfd.get(), reinterpret_cast<sockaddr*>(&serv_addr), addr_size) != 0 &&
        errno != EINPROGRESS) {
        PLOG(WARNING) << "Fail to connect to " << _remote_side;
        return -1;
    }
    if (on_connect == nullptr) {
        if (WaitEpollOut(sockfd.get(), false, abstime) != 0) {
            PLOG(WARNING) << "Fail to wait EPOLLOUT of fd=" << sockfd.get();
            return -1;
        }
        if (CheckConnected(sockfd.get()) != 0) {
            return -1;
        }
        return sockfd.release();
    }

    EpollOutRequest* req = new (std::nothrow) EpollOutRequest;
    if (req == nullptr) {
        LOG(FATAL) << "Fail to new EpollOutRequest";
        return -1;
    }
    req->fd = sockfd.get();
    req->on_epollout_event = on_connect;
    req->data = data;
    SocketId connect_id;
    if (Socket::Create(SocketOptions(), &connect_id) != 0) {
        LOG(FATAL) << "Fail to create Socket";
        delete req;
        return -1;
    }
    SocketUniquePtr connect_socket;
    if (Socket::Address(connect_id, &connect_socket) != 0) {
        LOG(FATAL) << "Check failed: 0 == Socket::Address(connect_id, &s). ";
        delete req;
        return -1;
    }
    // Set after the creation so that a failed creation cannot delete the request as well.
    connect_socket->_user = req;
    EventDispatcher& dispatcher = GetGlobalEventDispatcher(req->fd);
    if (dispatcher.AddEpollOut(connect_id, req->fd, false) != 0) {
        const int saved_errno = errno;
        PLOG(WARNING) << "Fail to add fd=" << req->fd << " into epoll";
        connect_socket->SetFailed(saved_errno, "Fail to add fd=%d into epoll: %s", req->fd,
                                  berror(saved_errno));
        return -1;
    }
    if (abstime != nullptr) {
        const int rc = zthread_timer_add(&req->timer_id, *abstime, HandleEpollOutTimeout,
                                         reinterpret_cast<void*>(connect_id));
        if (rc != 0) {
            LOG(ERROR) << "Fail to add timer: " << berror(rc);
            if (connect_socket->SetFailed(rc, "Fail to add timer: %s", berror(rc)) != 0) {
                // The writability report came first: the completion owns the descriptor now.
                return sockfd.release();
            }
            dispatcher.RemoveEpollOut(connect_id, req->fd, false);
            return -1;
        }
    }
    // From here the descriptor belongs to the completion chain.
    return sockfd.release();
}

int Socket::ConnectIfNot(const timespec* abstime, WriteRequest* req) {
    if (_fd.load(std::memory_order_acquire) >= 0) {
        return 0;
    }
    // The completion chain holds its own reference.
    SocketUniquePtr chain_ref;
    ReAddress(&chain_ref);
    req->socket = chain_ref.get();
    const int rc = _conn != nullptr ? _conn->Connect(this, abstime, KeepWriteIfConnected, req)
                                    : Connect(abstime, KeepWriteIfConnected, req);
    if (rc < 0) {
        return -1;
    }
    chain_ref.release();
    return 1;
}

int Socket::CheckConnected(int sockfd) {
    if (sockfd == STREAM_FAKE_FD) {
        return 0;
    }
    int err = 0;
    socklen_t errlen = sizeof(err);
    if (getsockopt(sockfd, SOL_SOCKET, SO_ERROR, &err, &errlen) < 0) {
        PLOG(ERROR) << "Fail to getsockopt of fd=" << sockfd;
        return -1;
    }
    if (err != 0) {
        if (err == EINPROGRESS) {
            LOG(FATAL) << "Check failed: err != 115 (" << err << " vs 115). ";
        }
        errno = err;
        return -1;
    }
    base::EndPoint local_point;
    if (base::get_local_side(sockfd, &local_point) != 0) {
        LOG(FATAL) << "Check failed: 0 == base::get_local_side(sockfd, &local_point). ";
    }
    LOG_IF(INFO, FLAGS_log_connected) << "Connected to " << _remote_side << " via fd=" << sockfd
                                      << " SocketId=" << _this_id << " local_side=" << local_point;
    if (SSLHandshake(sockfd, false) != 0) {
        return -1;
    }
    // Counted only once usable, so that a failed handshake does not leave the count raised.
    if (CreatedByConnect()) {
        GetSocketVars()->channel_conn << 1;
    }
    return 0;
}

int Socket::KeepWriteIfConnected(int fd, int error_code, void* data) {
    WriteRequest* const req = static_cast<WriteRequest*>(data);
    Socket* const s = req->socket;
    if (error_code == 0 && s->ssl_state() == SSL_CONNECTING) {
        // The TLS handshake would block the dispatcher.
        ConnectStep* step = new (std::nothrow)
            ConnectStep{CheckConnectedAndKeepWrite, fd, error_code, data};
        zthread_t tid;
        if (step != nullptr &&
            zthread_start_background(&tid, &ZTHREAD_ATTR_NORMAL, RunConnectStep, step) == 0) {
            return 0;
        }
        PLOG(ERROR) << "Fail to start zthread";
        delete step;
    }
    CheckConnectedAndKeepWrite(fd, error_code, data);
    return 0;
}

void Socket::CheckConnectedAndKeepWrite(int fd, int error_code, void* data) {
    base::ScopedFD sockfd(fd);
    WriteRequest* const req = static_cast<WriteRequest*>(data);
    Socket* const s = req->socket;
    if (error_code != 0) {
        // A failed connect may come without a descriptor (a stream closed before it connected).
        AfterAppConnected(error_code, req);
        return;
    }
    if (fd < 0) {
        LOG(FATAL) << "Check failed: sockfd >= 0 (" << fd << " vs 0). ";
    }
    if (s->CheckConnected(fd) != 0) {
        AfterAppConnected(errno != 0 ? errno : -1, req);
        return;
    }
    if (s->ResetFileDescriptor(fd) != 0) {
        const int saved_errno = errno != 0 ? errno : -1;
        // The connection was counted by CheckConnected but the socket did not take it.
        if (s->CreatedByConnect()) {
            GetSocketVars()->channel_conn << -1;
        }
        AfterAppConnected(saved_errno, req);
        return;
    }
    // The socket owns the descriptor now.
    const int owned_by_socket = sockfd.release();
    (void)owned_by_socket;
    if (s->_app_connect != nullptr) {
        s->_app_connect->StartConnect(s, AfterAppConnected, req);
    } else {
        AfterAppConnected(0, req);
    }
}

void Socket::AfterAppConnected(int error_code, void* data) {
    WriteRequest* const req = static_cast<WriteRequest*>(data);
    if (error_code == 0) {
        Socket* const s = req->socket;
        SharedPart* const shared_part = s->GetSharedPart();
        if (shared_part != nullptr) {
            shared_part->num_continuous_connect_timeouts.store(0, std::memory_order_relaxed);
        }
        req->Setup(s);
        // KeepWrite takes over the chain's reference.
        zthread_t tid;
        if (zthread_start_background(&tid, &ZTHREAD_ATTR_NORMAL, KeepWrite, req) != 0) {
            PLOG(WARNING) << "Fail to start KeepWrite";
            KeepWrite(req);
        }
        return;
    }
    SocketUniquePtr s(req->socket);
    if (error_code == ETIMEDOUT) {
        SharedPart* const shared_part = s->GetOrNewSharedPart();
        if (shared_part->num_continuous_connect_timeouts.fetch_add(1, std::memory_order_relaxed) +
                1 >=
            FLAGS_connect_timeout_as_unreachable) {
            shared_part->num_continuous_connect_timeouts.store(0, std::memory_order_relaxed);
            error_code = ENETUNREACH;
        }
    }
    s->SetFailed(error_code, "Fail to connect %s: %s", s->description().c_str(),
                 berror(error_code));
    s->ReleaseAllFailedWriteRequests(req);
}

// ------------------------------------------------------------------------ writability waits

int Socket::WaitEpollOut(int fd, bool pollin, const timespec* abstime) {
    if (fd < 0 || fd == STREAM_FAKE_FD) {
        return 0;
    }
    // Read before registering, so that a report arriving in between changes the word.
    const int expected = _epollout_zutex->load(std::memory_order_acquire);
    EventDispatcher& dispatcher = GetGlobalEventDispatcher(fd);
    if (dispatcher.AddEpollOut(_this_id, fd, pollin) != 0) {
        return -1;
    }
    int rc = ::zthread::zutex_wait(_epollout_zutex, expected, abstime);
    const int saved_errno = errno;
    if (rc < 0 && saved_errno == EWOULDBLOCK) {
        rc = 0;
    }
    dispatcher.RemoveEpollOut(_this_id, fd, pollin);
    errno = saved_errno;
    return rc;
}

int Socket::HandleEpollOut(SocketId id) {
    SocketUniquePtr s;
    // A failed socket's waiters must be woken as well.
    if (Socket::AddressFailedAsWell(id, &s) < 0) {
        return -1;
    }
    EpollOutRequest* const req = dynamic_cast<EpollOutRequest*>(s->user());
    if (req != nullptr) {
        return s->HandleEpollOutRequest(0, req);
    }
    s->WakeAsEpollOut();
    return 0;
}

void Socket::HandleEpollOutTimeout(void* arg) {
    const SocketId id = reinterpret_cast<SocketId>(arg);
    SocketUniquePtr s;
    if (Socket::Address(id, &s) != 0) {
        // The connect completed already.
        return;
    }
    EpollOutRequest* const req = dynamic_cast<EpollOutRequest*>(s->user());
    if (req == nullptr) {
        LOG(FATAL) << "Impossible! SocketUser MUST be EpollOutRequest here";
        return;
    }
    s->HandleEpollOutRequest(ETIMEDOUT, req);
}

int Socket::HandleEpollOutRequest(int error_code, EpollOutRequest* req) {
    // Whichever of the writability report and the deadline fails the connect socket first
    // completes the connect; the other does nothing.
    if (SetFailed() != 0) {
        return -1;
    }
    GetGlobalEventDispatcher(req->fd).RemoveEpollOut(_this_id, req->fd, false);
    return req->on_epollout_event(req->fd, error_code, req->data);
}

// ------------------------------------------------------------------------------------- TLS

int Socket::SSLHandshake(int fd, bool server_mode) {
    SSL_CTX* const ctx = _options.ssl_ctx;
    if (ctx == nullptr) {
        if (server_mode) {
            LOG(ERROR) << "Lack SSL configuration to handle SSL request";
            return -1;
        }
        return 0;
    }
    FreeSSLSession();
    _ssl_session = CreateSSLSession(ctx, _this_id, fd, server_mode);
    if (_ssl_session == nullptr) {
        return -1;
    }
    if (!server_mode) {
        const std::string& sni_name = _options.sni_name;
        if (!sni_name.empty()) {
            SSL_set_tlsext_host_name(_ssl_session, sni_name.c_str());
        }
        if (SSL_CTX_get_verify_mode(ctx) & SSL_VERIFY_PEER) {
            // The certificate must name the server: its SNI name, or else the address dialled.
            SSL_set_hostflags(_ssl_session, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (!sni_name.empty()) {
                SSL_set1_host(_ssl_session, sni_name.c_str());
            } else {
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(_ssl_session),
                                              base::ip2str(_remote_side.ip).c_str());
            }
        }
    }
    set_ssl_state(SSL_CONNECTING);
    while (true) {
        ERR_clear_error();
        const int rc = SSL_do_handshake(_ssl_session);
        if (rc == 1) {
            set_ssl_state(SSL_CONNECTED);
            AddBIOBuffer(_ssl_session, fd, FLAGS_ssl_bio_buffer_size);
            if (FLAGS_http_verbose) {
                PrintSSLSession(std::cerr, _ssl_session);
                std::cerr << std::endl;
            }
            return 0;
        }
        const int ssl_error = SSL_get_error(_ssl_session, rc);
        if (ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE) {
            if (zthread_fd_wait(fd, ssl_error == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT) != 0) {
                return -1;
            }
            continue;
        }
        // A failed handshake is the peer's doing (or its certificate's): it fails this connection
        // only, at WARNING.
        const unsigned long error = ERR_get_error();
        if (ssl_error == SSL_ERROR_ZERO_RETURN || (error == 0 && ssl_error != SSL_ERROR_SYSCALL)) {
            errno = ECONNRESET;
            LOG(WARNING) << "SSL connection was shutdown by peer: " << _remote_side;
        } else if (ssl_error == SSL_ERROR_SYSCALL && error == 0) {
            if (errno == 0) {
                errno = ECONNRESET;
            }
            PLOG(WARNING) << "Fail to SSL_do_handshake";
        } else {
            errno = ESSL;
            LOG(WARNING) << "Fail to SSL_do_handshake: " << SSLError(error);
        }
        return -1;
    }
}

X509* Socket::GetPeerCertificate() const {
    if (ssl_state() != SSL_CONNECTED || _ssl_session == nullptr) {
        return nullptr;
    }
    return SSL_get1_peer_certificate(_ssl_session);
}

}  // namespace rpc
}  // namespace zelno
