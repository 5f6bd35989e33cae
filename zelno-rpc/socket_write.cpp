// The write path of Socket: a wait-free multi-producer queue of write requests. The producer
// that finds the queue empty becomes the writer and writes its own data in place; later producers
// only link their request and return. What the writer cannot finish at once is drained, in push
// order, by one KeepWrite zthread that waits for writability when the kernel buffer is full.

#include <errno.h>
#include <sched.h>
#include <time.h>

#include <gflags/gflags.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/clock.h"
#include "base/errno.h"
#include "base/logging.h"
#include "base/object_pool.h"
#include "zelno-rpc/details/socket_vars.h"
#include "zelno-rpc/details/socket_write_request.h"
#include "zelno-rpc/details/ssl_helper.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/rdma/rdma_endpoint.h"
#include "zelno-rpc/socket.h"
#include "zthread/zthread.h"
#include "zthread/zutex.h"

namespace zelno {
namespace rpc {

DEFINE_int64(socket_max_unwritten_bytes, 64 * 1024 * 1024,
             "Max unwritten bytes in each socket, if the limit is reached, Socket.Write fails "
             "with EOVERCROWDED");

namespace {

// The most requests gathered into one write call.
const size_t WRITE_GATHER_COUNT = 256;
// The most bytes of one in-place write.
const size_t IN_PLACE_WRITE_SIZE = 1024 * 1024;
// How long KeepWrite waits for writability before it looks at the queue again.
const int64_t KEEP_WRITE_WAIT_US = 50000;

// Reports error_code on id_wait (0) or in errno (-1).
int ReportWriteError(zthread_id_t id_wait, int error_code) {
    if (id_wait != INVALID_ZTHREAD_ID) {
        zthread_id_error(id_wait, error_code);
        return 0;
    }
    errno = error_code;
    return -1;
}

inline Socket::WriteRequest* LoadNext(Socket::WriteRequest* req) {
    return __atomic_load_n(&req->next, __ATOMIC_ACQUIRE);
}

}  // namespace

Socket::WriteRequest* const Socket::WriteRequest::UNCONNECTED =
    reinterpret_cast<Socket::WriteRequest*>(~static_cast<uintptr_t>(0));

bool Socket::WriteRequest::reset_pipelined_count_and_user_message() {
    SocketMessage* const message = user_message();
    if (message != nullptr) {
        base::IOBuf scratch;
        message->AppendAndDestroySelf(&scratch, nullptr);
    }
    _pc_and_udmsg = 0;
    return message != nullptr;
}

void Socket::WriteRequest::Setup(Socket* s) {
    SocketMessage* const message = user_message();
    if (message != nullptr) {
        clear_user_message();
        const base::Status status = message->AppendAndDestroySelf(&data, s);
        if (!status.ok()) {
            data.clear();
            if (id_wait != INVALID_ZTHREAD_ID) {
                zthread_id_error2(id_wait, status.error_code(), status.error_cstr());
            }
            // The request stays in the queue without bytes and without a pipelined record.
            clear_pipelined_count_and_with_auth();
            return;
        }
        s->AddUnwrittenBytes(data.size());
    }
    const uint32_t count = pipelined_count();
    if (count != 0) {
        PipelinedInfo info;
        info.count = count;
        info.with_auth = is_with_auth();
        info.id_wait = id_wait;
        clear_pipelined_count_and_with_auth();
        s->PushPipelinedInfo(info);
    }
}

// ------------------------------------------------------------------------------ the producers

Socket::WriteRequest* Socket::NewWriteRequest(const WriteOptions& options, int* rc) {
    if (options.pipelined_count > MAX_PIPELINED_COUNT) {
        LOG(ERROR) << "pipelined_count=" << options.pipelined_count << " is too large";
        *rc = ReportWriteError(options.id_wait, EOVERFLOW);
        return nullptr;
    }
    if (Failed()) {
        *rc = ConductError(options.id_wait);
        if (*rc <= 0) {
            return nullptr;
        }
    }
    if (!options.ignore_eovercrowded && _overcrowded.load(std::memory_order_relaxed)) {
        *rc = ReportWriteError(options.id_wait, EOVERCROWDED);
        return nullptr;
    }
    WriteRequest* req = base::get_object<WriteRequest>();
    if (req == nullptr) {
        *rc = ReportWriteError(options.id_wait, ENOMEM);
        return nullptr;
    }
    req->next = WriteRequest::UNCONNECTED;
    req->id_wait = options.id_wait;
    return req;
}

int Socket::Write(base::IOBuf* data, const WriteOptions* options_in) {
    const WriteOptions options = options_in != nullptr ? *options_in : WriteOptions();
    if (data->empty()) {
        return ReportWriteError(options.id_wait, EINVAL);
    }
    int rc = 0;
    WriteRequest* req = NewWriteRequest(options, &rc);
    if (req == nullptr) {
        return rc;
    }
    req->data.swap(*data);
    req->set_pipelined_count_and_user_message(options.pipelined_count, nullptr, options.with_auth);
    // Counted when queued, not when the writer gets to them: while the writer waits for the
    // peer, producers would otherwise queue without bound.
    AddUnwrittenBytes(req->data.size());
    return StartWrite(req, options);
}

int Socket::Write(SocketMessagePtr& message, const WriteOptions* options_in) {
    const WriteOptions options = options_in != nullptr ? *options_in : WriteOptions();
    // Taken over in every case: a refused write discards the message.
    SocketMessagePtr taken(message.release());
    int rc = 0;
    WriteRequest* req = NewWriteRequest(options, &rc);
    if (req == nullptr) {
        return rc;
    }
    req->set_pipelined_count_and_user_message(options.pipelined_count, taken.release(),
                                              options.with_auth);
    return StartWrite(req, options);
}

int Socket::ConductError(zthread_id_t id_wait) {
    pthread_mutex_lock(&_id_wait_list_mutex);
    if (!Failed()) {
        pthread_mutex_unlock(&_id_wait_list_mutex);
        return 1;
    }
    const int error_code = _error_code != 0 ? _error_code : EFAILEDSOCKET;
    const std::string error_text = _error_text;
    pthread_mutex_unlock(&_id_wait_list_mutex);
    if (id_wait != INVALID_ZTHREAD_ID) {
        zthread_id_error2(id_wait, error_code, error_text);
        return 0;
    }
    errno = error_code;
    return -1;
}

int Socket::StartWrite(WriteRequest* req, const WriteOptions& options) {
    WriteRequest* const prev_head = _write_head.exchange(req, std::memory_order_acq_rel);
    if (prev_head != nullptr) {
        // Another writer is active and will write this request; this store ends the UNCONNECTED
        // window the writer may be spinning on.
        __atomic_store_n(&req->next, prev_head, __ATOMIC_RELEASE);
        return 0;
    }
    // This thread is the writer now.
    const zthread_id_t id_wait = req->id_wait;
    int saved_errno = 0;
    req->next = nullptr;
    const int rc = ConnectIfNot(options.abstime, req);
    if (rc < 0) {
        saved_errno = errno;
        SetFailed(saved_errno, "Fail to connect %s directly: %s", description().c_str(),
                  berror(saved_errno));
        ReleaseAllFailedWriteRequests(req);
        errno = saved_errno;
        return id_wait != INVALID_ZTHREAD_ID ? 0 : -1;
    }
    if (rc == 1) {
        // The connect completion continues the write.
        return 0;
    }
    req->Setup(this);
    // A TLS socket never writes in place: its records are written by KeepWrite.
    if (ssl_state() == SSL_OFF) {
        ssize_t nw = 0;
        if (_conn != nullptr) {
            base::IOBuf* pieces[1] = {&req->data};
            nw = _conn->CutMessageIntoFileDescriptor(fd(), pieces, 1);
        } else if (_rdma_ep != nullptr && _rdma_state != RDMA_OFF) {
            base::IOBuf* pieces[1] = {&req->data};
            nw = _rdma_ep->CutFromIOBufList(pieces, 1);
        } else {
            nw = req->data.cut_into_file_descriptor(fd(), IN_PLACE_WRITE_SIZE);
        }
        if (nw < 0) {
            if (errno != EAGAIN && errno != EOVERCROWDED) {
                saved_errno = errno;
                PLOG_IF(WARNING, saved_errno != EPIPE) << "Fail to write into " << *this;
                SetFailed(saved_errno, "Fail to write into %s: %s", description().c_str(),
                          berror(saved_errno));
                ReleaseAllFailedWriteRequests(req);
                errno = saved_errno;
                return id_wait != INVALID_ZTHREAD_ID ? 0 : -1;
            }
        } else {
            AddOutputBytes(nw);
        }
        if (IsWriteComplete(req, true, nullptr)) {
            ReturnSuccessfulWriteRequest(req);
            return 0;
        }
    }
    SocketUniquePtr keep_write_ref;
    ReAddress(&keep_write_ref);
    req->socket = keep_write_ref.release();
    zthread_t tid;
    if (zthread_start_background(&tid, &ZTHREAD_ATTR_NORMAL, KeepWrite, req) != 0) {
        LOG(FATAL) << "Fail to start KeepWrite";
        KeepWrite(req);
    }
    return 0;
}

// --------------------------------------------------------------------------------- the writer

bool Socket::IsWriteComplete(WriteRequest* old_head, bool singular_node,
                             WriteRequest** new_tail) {
    WriteRequest* desired = nullptr;
    bool finished = true;
    if (!singular_node || !old_head->data.empty()) {
        desired = old_head;
        finished = false;
    }
    WriteRequest* new_head = old_head;
    if (_write_head.compare_exchange_strong(new_head, desired, std::memory_order_acquire)) {
        if (new_tail != nullptr) {
            *new_tail = old_head;
        }
        return finished;
    }
    if (new_head == old_head) {
        LOG(FATAL) << "Check failed: new_head != old_head (" << new_head << " vs " << old_head
                   << "). ";
    }
    // Requests were pushed after old_head: turn their chain around so that it continues after
    // old_head in push order.
    WriteRequest* tail = nullptr;
    WriteRequest* p = new_head;
    do {
        WriteRequest* next = LoadNext(p);
        while (next == WriteRequest::UNCONNECTED) {
            // The pusher has swapped itself in but not yet stored its link: a few instructions.
            sched_yield();
            next = LoadNext(p);
        }
        p->next = tail;
        tail = p;
        p = next;
        CHECK(p != nullptr);
    } while (p != old_head);
    old_head->next = tail;
    for (WriteRequest* q = tail; q != nullptr; q = q->next) {
        q->Setup(this);
    }
    if (new_tail != nullptr) {
        *new_tail = new_head;
    }
    return false;
}

bool Socket::HasUnflushedTLSBytes() {
    if (_conn != nullptr || ssl_state() != SSL_CONNECTED || _ssl_session == nullptr) {
        return false;
    }
    return CallOnSSLSession([this] {
               return static_cast<ssize_t>(BIO_wpending(SSL_get_wbio(_ssl_session)));
           }) > 0;
}

void* Socket::KeepWrite(void* arg) {
    GetSocketVars()->nkeepwrite << 1;
    WriteRequest* req = static_cast<WriteRequest*>(arg);
    SocketUniquePtr s(req->socket);
    WriteRequest* cur_tail = nullptr;
    int saved_errno = 0;
    while (true) {
        if (req->next != nullptr && req->data.empty()) {
            WriteRequest* const done = req;
            req = req->next;
            s->ReturnSuccessfulWriteRequest(done);
        }
        const ssize_t nw = s->DoWrite(req);
        if (nw < 0) {
            if (errno != EAGAIN && errno != EOVERCROWDED) {
                saved_errno = errno;
                PLOG_IF(WARNING, saved_errno != EPIPE) << "Fail to keep-write into " << *s;
                s->SetFailed(saved_errno, "%s %s: %s", "Fail to keep-write into",
                             s->description().c_str(), berror(saved_errno));
                break;
            }
        } else {
            s->AddOutputBytes(nw);
        }
        while (req->next != nullptr && req->data.empty()) {
            WriteRequest* const done = req;
            req = req->next;
            s->ReturnSuccessfulWriteRequest(done);
        }
        // TLS records held in the session's write buffer count as unwritten: the queue must not
        // end before they reach the kernel.
        const bool tls_pending = s->HasUnflushedTLSBytes();
        const bool has_bytes = !req->data.empty() || req->next != nullptr || tls_pending;
        if (nw <= 0 && has_bytes && s->_rdma_state == RDMA_ON) {
            // Waiting for credits: the completion handler bumps the zutex when they return.
            const int expected = s->_epollout_zutex->load(std::memory_order_acquire);
            if (!s->_rdma_ep->IsWritable()) {
                const timespec duetime = base::microseconds_from_now(KEEP_WRITE_WAIT_US);
                GetSocketVars()->nwaitepollout << 1;
                if (::zthread::zutex_wait(s->_epollout_zutex, expected, &duetime) < 0 &&
                    errno != EWOULDBLOCK && errno != ETIMEDOUT) {
                    saved_errno = errno;
                    PLOG(WARNING) << "Fail to wait rdma window of " << *s;
                    s->SetFailed(saved_errno, "%s %s: %s", "Fail to wait rdma window of",
                                 s->description().c_str(), berror(saved_errno));
                }
                if (s->Failed()) {
                    break;
                }
            }
        } else if (nw <= 0 && has_bytes) {
            const timespec duetime = base::microseconds_from_now(KEEP_WRITE_WAIT_US);
            GetSocketVars()->nwaitepollout << 1;
            const bool pollin = s->_on_edge_triggered_events != nullptr;
            if (s->WaitEpollOut(s->fd(), pollin, &duetime) != 0 && errno != ETIMEDOUT) {
                saved_errno = errno;
                PLOG(WARNING) << "Fail to wait epollout of " << *s;
                s->SetFailed(saved_errno, "%s %s: %s", "Fail to wait epollout of",
                             s->description().c_str(), berror(saved_errno));
                break;
            }
        }
        if (tls_pending) {
            continue;
        }
        if (cur_tail == nullptr) {
            for (cur_tail = req; cur_tail->next != nullptr; cur_tail = cur_tail->next) {
            }
        }
        if (s->IsWriteComplete(cur_tail, req == cur_tail, &cur_tail)) {
            if (cur_tail != req) {
                LOG(FATAL) << "Check failed: cur_tail == req (" << cur_tail << " vs " << req
                           << "). ";
            }
            s->ReturnSuccessfulWriteRequest(req);
            return nullptr;
        }
    }
    s->ReleaseAllFailedWriteRequests(req);
    errno = saved_errno;
    return nullptr;
}

ssize_t Socket::DoWrite(WriteRequest* req) {
    base::IOBuf* pieces[WRITE_GATHER_COUNT];
    size_t count = 0;
    for (WriteRequest* p = req; p != nullptr && count < WRITE_GATHER_COUNT; p = p->next) {
        pieces[count++] = &p->data;
    }
    if (ssl_state() == SSL_OFF) {
        if (_conn != nullptr) {
            return _conn->CutMessageIntoFileDescriptor(fd(), pieces, count);
        }
        if (_rdma_ep != nullptr && _rdma_state != RDMA_OFF) {
            return _rdma_ep->CutFromIOBufList(pieces, count);
        }
        return base::IOBuf::cut_multiple_into_file_descriptor(fd(), pieces, count);
    }
    if (ssl_state() != SSL_CONNECTED) {
        LOG(WARNING) << "Ssl state is not SSL_CONNECTED ssl_fd=" << fd();
        errno = ESSL;
        return -1;
    }
    if (_conn != nullptr) {
        return _conn->CutMessageIntoSSLChannel(_ssl_session, pieces, count);
    }
    int ssl_error = 0;
    ERR_clear_error();
    const ssize_t nw = CallOnSSLSession([&] {
        return base::IOBuf::cut_multiple_into_SSL_channel(_ssl_session, pieces, count, &ssl_error);
    });
    switch (ssl_error) {
    case SSL_ERROR_NONE:
        break;
    case SSL_ERROR_WANT_WRITE:
        errno = EAGAIN;
        break;
    case SSL_ERROR_WANT_READ:
        // Renegotiation is refused.
        errno = EPROTO;
        return -1;
    default: {
        const unsigned long error = ERR_get_error();
        if (error != 0) {
            LOG(WARNING) << "Fail to write into ssl_fd=" << fd() << ": " << SSLError(error);
            errno = ESSL;
        } else {
            PLOG(WARNING) << "Fail to write into ssl_fd=" << fd() << " ssl_error=" << ssl_error;
            if (ssl_error == SSL_ERROR_SYSCALL) {
                errno = ESSL;
                return -1;
            }
        }
        break;
    }
    }
    return nw;
}

// ------------------------------------------------------------------------ returning requests

void Socket::ReturnSuccessfulWriteRequest(WriteRequest* req) {
    AddOutputMessages(1);
    const zthread_id_t id_wait = req->id_wait;
    base::return_object(req);
    if (id_wait != INVALID_ZTHREAD_ID) {
        // The call waits on this connection from now on.
        NotifyOnFailed(id_wait);
    }
}

void Socket::ReturnFailedWriteRequest(WriteRequest* req, int error_code,
                                      const std::string& error_text) {
    if (!req->reset_pipelined_count_and_user_message()) {
        CancelUnwrittenBytes(req->data.size());
    }
    req->data.clear();
    const zthread_id_t id_wait = req->id_wait;
    base::return_object(req);
    if (id_wait != INVALID_ZTHREAD_ID) {
        zthread_id_error2(id_wait, error_code, error_text);
    }
}

Socket::WriteRequest* Socket::ReleaseWriteRequestsExceptLast(WriteRequest* req, int error_code,
                                                            const std::string& error_text) {
    WriteRequest* p = req;
    while (p->next != nullptr) {
        WriteRequest* const next = p->next;
        ReturnFailedWriteRequest(p, error_code, error_text);
        p = next;
    }
    return p;
}

void Socket::ReleaseAllFailedWriteRequests(WriteRequest* req) {
    if (!Failed()) {
        LOG(FATAL) << "Check failed: Failed(). ";
    }
    int error_code = 0;
    std::string error_text;
    GetFailure(&error_code, &error_text);
    // Requests pushed while this runs are linked by IsWriteComplete and failed in the next round,
    // so nothing accepted before the queue ends stays in it.
    do {
        req = ReleaseWriteRequestsExceptLast(req, error_code, error_text);
        if (!req->reset_pipelined_count_and_user_message()) {
            CancelUnwrittenBytes(req->data.size());
        }
        req->data.clear();
    } while (!IsWriteComplete(req, true, nullptr));
    ReturnFailedWriteRequest(req, error_code, error_text);
}

// ------------------------------------------------------------------------- pipelined records

void Socket::PushPipelinedInfo(const PipelinedInfo& info) {
    pthread_mutex_lock(&_pipeline_mutex);
    PipelineQueue()->push_back(info);
    pthread_mutex_unlock(&_pipeline_mutex);
}

bool Socket::PopPipelinedInfo(PipelinedInfo* info) {
    pthread_mutex_lock(&_pipeline_mutex);
    const bool found = _pipeline_q != nullptr && !_pipeline_q->empty();
    if (found) {
        *info = _pipeline_q->front();
        _pipeline_q->pop_front();
    }
    pthread_mutex_unlock(&_pipeline_mutex);
    return found;
}

void Socket::GivebackPipelinedInfo(const PipelinedInfo& info) {
    pthread_mutex_lock(&_pipeline_mutex);
    PipelineQueue()->push_front(info);
    pthread_mutex_unlock(&_pipeline_mutex);
}

std::deque<PipelinedInfo>* Socket::PipelineQueue() {
    if (_pipeline_q == nullptr) {
        _pipeline_q = new std::deque<PipelinedInfo>;
    }
    return _pipeline_q;
}

}  // namespace rpc
}  // namespace zelno
