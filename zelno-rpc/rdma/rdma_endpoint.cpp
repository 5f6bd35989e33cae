// The RDMA endpoint's handshake over TCP and its queue-pair resources: the client and server
// handshakes in their zthreads, the TCP input handler of an RDMA socket, the connector of the
// client's connect chain, attaching, connecting and detaching a queue pair.

#include "zelno-rpc/rdma/rdma_endpoint.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/errno.h"
#include "base/logging.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/event_dispatcher.h"
#include "zelno-rpc/input_messenger.h"
#include "zelno-rpc/rdma/rdma_helper.h"
#include "zthread/zthread.h"
#include "zthread/zutex.h"

namespace {
bool AcceptAnyValue(const char*, bool) { return true; }
}  // namespace

DEFINE_int32(rdma_sq_size, 128, "SQ size for RDMA");
DEFINE_int32(rdma_rq_size, 128, "RQ size for RDMA");
DEFINE_bool(rdma_trace_verbose, false, "Print log message verbosely");
DEFINE_validator(rdma_trace_verbose, AcceptAnyValue);
DEFINE_string(rdma_pod_info, "", "rdma pod info means pod informantion of local host.");

namespace zelno {
namespace rpc {
namespace rdma {

namespace {

uint16_t QueueSizeOf(int32_t flag) {
    const uint16_t size = static_cast<uint16_t>(flag);
    return size < MIN_QP_SIZE ? MIN_QP_SIZE : size;
}

bool Verbose() { return FLAGS_rdma_trace_verbose && LOG_IS_ON(INFO); }

// Bit 31 of Socket::_ninprocess: the end of file was read.
const uint32_t EOF_MARK = 0x80000000u;

// A deadline WAIT_TIMEOUT_MS from now, on the wall clock.
timespec HandshakeDeadline() {
    return base::milliseconds_from_now(WAIT_TIMEOUT_MS);
}

}  // namespace

// ------------------------------------------------------------------------------ the connector

void RdmaConnect::StartConnect(const Socket* socket, void (*done)(int, void*), void* data) {
    if (socket->_rdma_ep == nullptr) {
        LOG(ERROR) << "Check failed: socket->_rdma_ep != NULL. ";
        done(EINVAL, data);
        return;
    }
    SocketUniquePtr s;
    if (Socket::Address(socket->id(), &s) != 0) {
        // Failed meanwhile. The chain still holds the first write: it must hear of the failure,
        // or that write and its reference on the socket would never be released.
        done(EFAILEDSOCKET, data);
        return;
    }
    RdmaEndpoint* ep = s->_rdma_ep;
    if (!IsRdmaAvailable()) {
        ep->set_state(RdmaEndpoint::FALLBACK_TCP);
        s->_rdma_state = RDMA_OFF;
        done(0, data);
        return;
    }
    _done = done;
    _data = data;
    zthread_t tid;
    Socket* const held = s.release();
    const int rc =
        zthread_start_background(&tid, &ZTHREAD_ATTR_NORMAL, RdmaEndpoint::ProcessHandshakeAtClient, ep);
    if (rc != 0) {
        LOG(FATAL) << "Fail to start handshake zthread";
        SocketUniquePtr dropped(held);
        // The connect must end: the chain's first write is waiting on it.
        done(rc, data);
    }
}

void RdmaConnect::StopConnect(Socket*) { delete this; }

void RdmaConnect::Run() {
    if (_done != nullptr) _done(errno, _data);
}

namespace {

// Calls the connector's Run when the client handshake ends, however it ends.
class RunGuard {
public:
    explicit RunGuard(RdmaConnect* connect) : _connect(connect) {}
    ~RunGuard() {
        if (_connect != nullptr) _connect->Run();
    }

private:
    RdmaConnect* _connect;
};

}  // namespace

// ------------------------------------------------------------------------- the endpoint object

RdmaEndpoint::RdmaEndpoint(Socket* s)
    : _socket(s),
      _state(UNINIT),
      _resource(nullptr),
      _cq_events(0),
      _cq_sid(INVALID_SOCKET_ID),
      _sq_size(QueueSizeOf(FLAGS_rdma_sq_size)),
      _rq_size(QueueSizeOf(FLAGS_rdma_rq_size)),
      _sq_signal_threshold(1),
      _remote_recv_block_size(0),
      _accumulated_ack(0),
      _unsolicited(0),
      _unsolicited_bytes(0),
      _sq_current(0),
      _sq_unsignaled(0),
      _sq_sent(0),
      _rq_received(0),
      _local_window_capacity(0),
      _remote_window_capacity(0),
      _window_size(0),
      _sq_window(static_cast<uint16_t>(_sq_size - RESERVED_WR_NUM)),
      _new_rq_wrs(0),
      _read_zutex(static_cast<std::atomic<int>*>(::zthread::zutex_create())) {
    if (_read_zutex != nullptr) _read_zutex->store(0, std::memory_order_relaxed);
}

RdmaEndpoint::~RdmaEndpoint() {
    Reset();
    ::zthread::zutex_destroy(_read_zutex);
}

int RdmaEndpoint::GlobalInitialize() { return InitializeQpPool(); }

void RdmaEndpoint::GlobalRelease() { ReleaseQpPool(); }

void RdmaEndpoint::Reset() {
    DeallocateResources();
    _cq_events = 0;
    _cq_sid = INVALID_SOCKET_ID;
    set_state(UNINIT);
    _sbuf.clear();
    _rbuf.clear();
    _rbuf_data.clear();
    _sq_window.store(static_cast<uint16_t>(_sq_size - RESERVED_WR_NUM), std::memory_order_relaxed);
    _accumulated_ack = 0;
    _unsolicited = 0;
    _unsolicited_bytes = 0;
    _sq_current = 0;
    _sq_unsignaled = 0;
    _sq_sent = 0;
    _rq_received = 0;
    _local_window_capacity = 0;
    _remote_window_capacity = 0;
    _sq_signal_threshold = 1;
    _window_size.store(0, std::memory_order_relaxed);
    _new_rq_wrs.store(0, std::memory_order_relaxed);
}

std::string RdmaEndpoint::GetStateStr() const {
    switch (state()) {
    case UNINIT: return "UNINIT";
    case C_ALLOC_QPCQ: return "C_ALLOC_QPCQ";
    case C_HELLO_SEND: return "C_HELLO_SEND";
    case C_HELLO_WAIT: return "C_HELLO_WAIT";
    case C_BRINGUP_QP: return "C_BRINGUP_QP";
    case C_ACK_SEND: return "C_ACK_SEND";
    case S_HELLO_WAIT: return "S_HELLO_WAIT";
    case S_ALLOC_QPCQ: return "S_ALLOC_QPCQ";
    case S_BRINGUP_QP: return "S_BRINGUP_QP";
    case S_HELLO_SEND: return "S_HELLO_SEND";
    case S_ACK_WAIT: return "S_ACK_WAIT";
    case ESTABLISHED: return "ESTABLISHED";
    case FALLBACK_TCP: return "FALLBACK_TCP";
    case FAILED: return "FAILED";
    }
    return "UNKNOWN";
}

// ------------------------------------------------------------------------------- resources

int RdmaEndpoint::AllocateResources() {
    if (_resource != nullptr) {
        LOG(ERROR) << "Check failed: _resource == NULL. ";
        errno = EINVAL;
        return -1;
    }
    _resource = TakePreparedResource(_sq_size, _rq_size);
    if (_resource == nullptr) return -1;
    // A fatal event of this queue pair fails this socket.
    _resource->qp->qp_context = reinterpret_cast<void*>(_socket->id());
    SocketOptions options;
    options.fd = _resource->comp_channel->fd;
    options.user = this;
    options.on_edge_triggered_events = PollCq;
    options.keytable_pool = _socket->_keytable_pool;
    if (Socket::Create(options, &_cq_sid) != 0) {
        PLOG(WARNING) << "Fail to create socket for cq";
        return -1;
    }
    if (ibv_req_notify_cq(_resource->cq, 1) != 0) {
        PLOG(WARNING) << "Fail to arm CQ comp channel";
        return -1;
    }
    _sbuf.resize(_sq_size - RESERVED_WR_NUM);
    _rbuf.resize(_rq_size);
    _rbuf_data.assign(_rq_size, nullptr);
    return 0;
}

void RdmaEndpoint::DeallocateResources() {
    // The completion socket first: once it has no user and no descriptor, no handler of it can
    // reach this endpoint or the channel that is about to be reused or destroyed.
    bool is_fd_removed = false;
    if (_cq_sid != INVALID_SOCKET_ID) {
        SocketUniquePtr m;
        if (Socket::Address(_cq_sid, &m) == 0) {
            m->_user = nullptr;
            const int fd = m->fd();
            if (fd >= 0) {
                GetGlobalEventDispatcher(fd).RemoveConsumer(fd);
                is_fd_removed = true;
            }
            // The channel's descriptor belongs to the resource: the socket must not close it.
            m->_fd.store(-1, std::memory_order_release);
            m->SetFailed();
        }
        _cq_sid = INVALID_SOCKET_ID;
    }
    if (_resource == nullptr) return;
    RdmaResource* res = _resource;
    _resource = nullptr;
    const int fd = res->comp_channel != nullptr ? res->comp_channel->fd : -1;
    if (!is_fd_removed && fd >= 0) GetGlobalEventDispatcher(fd).RemoveConsumer(fd);
    bool is_reusable = _sq_size <= FLAGS_rdma_prepared_qp_size &&
                       _rq_size <= FLAGS_rdma_prepared_qp_size && FLAGS_rdma_prepared_qp_cnt > 0;
    if (is_reusable) {
        ibv_qp_attr attr;
        memset(&attr, 0, sizeof(attr));
        attr.qp_state = IBV_QPS_RESET;
        is_reusable = IbvModifyQp(res->qp, &attr, IBV_QP_STATE) >= 0;
    }
    if (!is_reusable) {
        if (_cq_events > 0) IbvAckCqEvents(res->cq, _cq_events);
        _cq_events = 0;
        delete res;
        return;
    }
    // The next connection must not see this one's completions or channel events.
    ibv_wc wc[16];
    while (ibv_poll_cq(res->cq, 16, wc) > 0) {
    }
    ibv_cq* cq = nullptr;
    void* context = nullptr;
    while (IbvGetCqEvent(res->comp_channel, &cq, &context) == 0) ++_cq_events;
    if (_cq_events > 0) IbvAckCqEvents(res->cq, _cq_events);
    _cq_events = 0;
    res->qp->qp_context = nullptr;
    ReturnPreparedResource(res);
}

int RdmaEndpoint::BringUpQp(uint16_t lid, ibv_gid gid, uint32_t qp_num) {
    ibv_qp_attr attr;
    memset(&attr, 0, sizeof(attr));
    attr.qp_state = IBV_QPS_INIT;
    attr.pkey_index = 0;
    attr.port_num = GetRdmaPortNum();
    attr.qp_access_flags = IBV_ACCESS_REMOTE_WRITE;
    if (IbvModifyQp(_resource->qp, &attr,
                    IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS) < 0) {
        PLOG(WARNING) << "Fail to modify QP from RESET to INIT";
        return -1;
    }
    // The receives are in place before the peer can learn that this side is ready.
    if (PostRecv(_rq_size, true) < 0) {
        PLOG(WARNING) << "Fail to post recv wr";
        return -1;
    }
    memset(&attr, 0, sizeof(attr));
    attr.qp_state = IBV_QPS_RTR;
    attr.path_mtu = IBV_MTU_1024;
    attr.dest_qp_num = qp_num;
    attr.rq_psn = 0;
    attr.max_dest_rd_atomic = 0;
    attr.min_rnr_timer = 0;
    attr.ah_attr.is_global = 1;
    attr.ah_attr.dlid = lid;
    attr.ah_attr.sl = 0;
    attr.ah_attr.src_path_bits = 0;
    attr.ah_attr.static_rate = 0;
    attr.ah_attr.port_num = GetRdmaPortNum();
    attr.ah_attr.grh.dgid = gid;
    attr.ah_attr.grh.flow_label = 0;
    attr.ah_attr.grh.sgid_index = GetRdmaGidIndex();
    attr.ah_attr.grh.hop_limit = MAX_HOP_LIMIT;
    attr.ah_attr.grh.traffic_class = 0;
    if (IbvModifyQp(_resource->qp, &attr,
                    IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN |
                        IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER) < 0) {
        PLOG(WARNING) << "Fail to modify QP from INIT to RTR";
        return -1;
    }
    memset(&attr, 0, sizeof(attr));
    attr.qp_state = IBV_QPS_RTS;
    attr.timeout = TIMEOUT;
    attr.retry_cnt = RETRY_CNT;
    attr.rnr_retry = 0;
    attr.sq_psn = 0;
    attr.max_rd_atomic = 0;
    if (IbvModifyQp(_resource->qp, &attr,
                    IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY |
                        IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC) < 0) {
        PLOG(WARNING) << "Fail to modify QP from RTR to RTS";
        return -1;
    }
    return 0;
}

// ------------------------------------------------------------------------------ handshake I/O

bool RdmaEndpoint::IsAbandoned() const {
    // A silent peer must not hold the handshake zthread, and the socket it references, forever:
    // the wait ends once the socket failed or its owner let it go.
    if (_socket->Failed() || _socket->DidReleaseAdditionalRereference()) {
        errno = EFAILEDSOCKET;
        return true;
    }
    return false;
}

int RdmaEndpoint::ReadFromFd(void* data, size_t len) {
    if (data == nullptr) {
        LOG(ERROR) << "Check failed: data != NULL. ";
        errno = EINVAL;
        return -1;
    }
    char* to = static_cast<char*>(data);
    size_t done = 0;
    while (done < len) {
        if (IsAbandoned()) return -1;
        const int expected = _read_zutex->load(std::memory_order_acquire);
        const timespec deadline = HandshakeDeadline();
        const ssize_t nr = read(_socket->fd(), to + done, len - done);
        if (nr > 0) {
            done += static_cast<size_t>(nr);
            continue;
        }
        if (nr == 0) {
            errno = EEOF;
            return -1;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return -1;
        if (::zthread::zutex_wait(_read_zutex, expected, &deadline) < 0 && errno != ETIMEDOUT &&
            errno != EWOULDBLOCK && errno != EINTR) {
            return -1;
        }
    }
    return 0;
}

int RdmaEndpoint::WriteToFd(void* data, size_t len) {
    if (data == nullptr) {
        LOG(ERROR) << "Check failed: data != NULL. ";
        errno = EINVAL;
        return -1;
    }
    const char* from = static_cast<const char*>(data);
    size_t done = 0;
    while (done < len) {
        if (IsAbandoned()) return -1;
        const timespec deadline = HandshakeDeadline();
        const ssize_t nw = write(_socket->fd(), from + done, len - done);
        if (nw >= 0) {
            done += static_cast<size_t>(nw);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return -1;
        if (_socket->WaitEpollOut(_socket->fd(), true, &deadline) < 0 && errno != ETIMEDOUT) {
            return -1;
        }
    }
    return 0;
}

// ------------------------------------------------------------------------------- handshakes

void RdmaEndpoint::FailHandshake(int error_code) {
    _socket->SetFailed(error_code, "Fail to complete rdma handshake from %s: %s",
                       _socket->description().c_str(), berror(error_code));
    set_state(FAILED);
    errno = error_code;
}

void RdmaEndpoint::ApplyPeerHello(const HelloMessage& remote) {
    _remote_recv_block_size = remote.block_size;
    _local_window_capacity =
        static_cast<uint16_t>(std::min(_sq_size, remote.rq_size) - RESERVED_WR_NUM);
    _sq_signal_threshold = static_cast<uint16_t>(_local_window_capacity >> SIGNAL_THRESHOLD_SHIFT);
    if (_sq_signal_threshold == 0) _sq_signal_threshold = 1;
    _remote_window_capacity =
        static_cast<uint16_t>(std::min(_rq_size, remote.sq_size) - RESERVED_WR_NUM);
    _window_size.store(_local_window_capacity, std::memory_order_relaxed);
}

void RdmaEndpoint::FillLocalHello(HelloMessage* msg) const {
    msg->hello_ver = 1;
    msg->impl_ver = 1;
    msg->block_size = GetRecvBlockSize();
    msg->sq_size = _sq_size;
    msg->rq_size = _rq_size;
    msg->lid = GetRdmaLid();
    msg->gid = GetRdmaGid();
    msg->qp_num = _resource != nullptr ? _resource->qp->qp_num : 0;
}

void* RdmaEndpoint::ProcessHandshakeAtClient(void* arg) {
    RdmaEndpoint* ep = static_cast<RdmaEndpoint*>(arg);
    // The reference StartConnect took; dropped last, after the connector reported.
    SocketUniquePtr s(ep->_socket);
    RunGuard run_guard(static_cast<RdmaConnect*>(s->_app_connect));
    LOG_IF(INFO, Verbose()) << "Start handshake on " << s->remote_side();

    ep->set_state(C_ALLOC_QPCQ);
    if (ep->AllocateResources() < 0) {
        LOG(WARNING) << "Fallback to tcp:" << s->description();
        s->_rdma_state = RDMA_OFF;
        ep->set_state(FALLBACK_TCP);
        errno = 0;
        return nullptr;
    }

    ep->set_state(C_HELLO_SEND);
    HelloMessage local;
    ep->FillLocalHello(&local);
    if (!FLAGS_rdma_pod_info.empty() && !SetPodInfo(&local, FLAGS_rdma_pod_info)) {
        LOG(WARNING) << "rdma_pod_info is too long for the hello, sent without it";
    }
    char data[HELLO_MSG_LEN_MAX];
    local.Serialize(data);
    if (ep->WriteToFd(data, local.msg_len) < 0) {
        const int saved_errno = errno;
        PLOG(WARNING) << "Fail to send hello message to server:" << s->description();
        ep->FailHandshake(saved_errno);
        return nullptr;
    }

    ep->set_state(C_HELLO_WAIT);
    if (ep->ReadFromFd(data, MAGIC_STR_LEN) < 0) {
        const int saved_errno = errno;
        PLOG(WARNING) << "Fail to get hello message from server:" << s->description();
        ep->FailHandshake(saved_errno);
        return nullptr;
    }
    if (memcmp(data, MAGIC_STR, MAGIC_STR_LEN) != 0) {
        LOG(WARNING) << "Read unexpected data during handshake:" << s->description();
        ep->FailHandshake(EPROTO);
        return nullptr;
    }
    if (ep->ReadFromFd(data, HELLO_MSG_LEN_MIN - MAGIC_STR_LEN) < 0) {
        const int saved_errno = errno;
        PLOG(WARNING) << "Fail to get Hello Message from server:" << s->description();
        ep->FailHandshake(saved_errno);
        return nullptr;
    }
    HelloMessage remote;
    remote.Deserialize(data);
    if (remote.msg_len < HELLO_MSG_LEN_MIN) {
        LOG(WARNING) << "Fail to parse Hello Message length from server:" << s->description();
        ep->FailHandshake(EPROTO);
        return nullptr;
    }

    uint32_t flags = 0;
    if (HelloNegotiationValid(remote)) {
        ep->ApplyPeerHello(remote);
        ep->set_state(C_BRINGUP_QP);
        if (ep->BringUpQp(remote.lid, remote.gid, remote.qp_num) < 0) {
            LOG(WARNING) << "Fail to bringup QP, fallback to tcp:" << s->description();
        } else {
            flags = ACK_MSG_RDMA_OK;
        }
    } else {
        LOG(WARNING) << "Fail to negotiate with server, fallback to tcp:" << s->description();
    }

    s->_rdma_state = flags == ACK_MSG_RDMA_OK ? RDMA_ON : RDMA_OFF;
    ep->set_state(C_ACK_SEND);
    SerializeAck(flags == ACK_MSG_RDMA_OK, data);
    if (ep->WriteToFd(data, ACK_MSG_LEN) < 0) {
        const int saved_errno = errno;
        PLOG(WARNING) << "Fail to send Ack Message to server:" << s->description();
        ep->FailHandshake(saved_errno);
        return nullptr;
    }
    if (s->_rdma_state == RDMA_ON) {
        ep->set_state(ESTABLISHED);
        LOG_IF(INFO, Verbose()) << "Handshake ends (use rdma) on " << s->description();
    } else {
        ep->set_state(FALLBACK_TCP);
        LOG_IF(INFO, Verbose()) << "Handshake ends (use tcp) on " << s->description();
    }
    errno = 0;
    return nullptr;
}

void* RdmaEndpoint::ProcessHandshakeAtServer(void* arg) {
    RdmaEndpoint* ep = static_cast<RdmaEndpoint*>(arg);
    // The reference OnNewDataFromTcp took before the start.
    SocketUniquePtr s(ep->_socket);
    LOG_IF(INFO, Verbose()) << "Start handshake on " << s->description();
    const bool has_pod_info = !FLAGS_rdma_pod_info.empty();

    ep->set_state(S_HELLO_WAIT);
    char data[HELLO_MSG_LEN_MAX];
    if (ep->ReadFromFd(data, MAGIC_STR_LEN) < 0) {
        const int saved_errno = errno;
        PLOG(WARNING) << "Fail to read Hello Message from client:" << s->description() << " "
                      << s->remote_side();
        ep->FailHandshake(saved_errno);
        return nullptr;
    }
    if (memcmp(data, MAGIC_STR, MAGIC_STR_LEN) != 0) {
        LOG_IF(INFO, Verbose()) << "It seems that the "
                                << "client does not use RDMA, fallback to TCP:"
                                << s->description();
        // The start of the client's first request.
        s->_read_buf.append(data, MAGIC_STR_LEN);
        ep->set_state(FALLBACK_TCP);
        s->_rdma_state = RDMA_OFF;
        ep->TryReadOnTcp();
        return nullptr;
    }
    if (ep->ReadFromFd(data, HELLO_MSG_LEN_MIN - MAGIC_STR_LEN) < 0) {
        const int saved_errno = errno;
        PLOG(WARNING) << "Fail to read Hello Message from client:" << s->description();
        ep->FailHandshake(saved_errno);
        return nullptr;
    }
    HelloMessage remote;
    remote.Deserialize(data);
    if (remote.msg_len < HELLO_MSG_LEN_MIN || CheckHelloLength(remote) != 0) {
        LOG(WARNING) << "Fail to parse Hello Message length from client:" << s->description();
        ep->FailHandshake(EPROTO);
        return nullptr;
    }
    if (remote.msg_len > HELLO_MSG_LEN_MIN) {
        const size_t option_len = remote.msg_len - HELLO_MSG_LEN_MIN;
        if (ep->ReadFromFd(data, option_len) < 0) {
            const int saved_errno = errno;
            PLOG(WARNING) << "Fail to read Hello Message from client:" << s->description();
            ep->FailHandshake(saved_errno);
            return nullptr;
        }
        if (ParseHelloOptions(data, option_len, &remote) != 0) {
            LOG(WARNING) << "Fail to parse Hello Message option from client:" << s->description();
            ep->FailHandshake(EPROTO);
            return nullptr;
        }
    }

    if (HelloNegotiationValid(remote)) {
        ep->ApplyPeerHello(remote);
        ep->set_state(S_ALLOC_QPCQ);
        if (ep->AllocateResources() < 0) {
            LOG(WARNING) << "Fail to allocate rdma resources, fallback to tcp:" << s->description();
            s->_rdma_state = RDMA_OFF;
        } else {
            ep->set_state(S_BRINGUP_QP);
            if (ep->BringUpQp(remote.lid, remote.gid, remote.qp_num) < 0) {
                LOG(WARNING) << "Fail to bringup QP, fallback to tcp:" << s->description();
                s->_rdma_state = RDMA_OFF;
            }
        }
    } else {
        LOG(WARNING) << "Fail to negotiate with client, fallback to tcp:" << s->description();
        s->_rdma_state = RDMA_OFF;
    }
    const bool pods_agree =
        (!has_pod_info && remote.use_rdma_pod_info == 0) ||
        (has_pod_info && remote.use_rdma_pod_info == 1 && remote.rdma_pod_info == FLAGS_rdma_pod_info);
    if (!pods_agree) s->_rdma_state = RDMA_OFF;

    ep->set_state(S_HELLO_SEND);
    HelloMessage local;
    if (s->_rdma_state != RDMA_OFF) ep->FillLocalHello(&local);
    local.msg_len = HELLO_MSG_LEN_MIN;
    local.Serialize(data);
    if (ep->WriteToFd(data, HELLO_MSG_LEN_MIN) < 0) {
        const int saved_errno = errno;
        PLOG(WARNING) << "Fail to send Hello Message to client:" << s->description();
        ep->FailHandshake(saved_errno);
        return nullptr;
    }

    ep->set_state(S_ACK_WAIT);
    if (ep->ReadFromFd(data, ACK_MSG_LEN) < 0) {
        const int saved_errno = errno;
        PLOG(WARNING) << "Fail to read ack message from client:" << s->description();
        ep->FailHandshake(saved_errno);
        return nullptr;
    }
    if (AckAsksForRdma(data)) {
        if (s->_rdma_state == RDMA_OFF) {
            // The client contradicts the server's refusal.
            ep->FailHandshake(EPROTO);
            return nullptr;
        }
        s->_rdma_state = RDMA_ON;
        ep->set_state(ESTABLISHED);
        LOG_IF(INFO, Verbose()) << "Handshake ends (use rdma) on " << s->description();
    } else {
        s->_rdma_state = RDMA_OFF;
        ep->set_state(FALLBACK_TCP);
        LOG_IF(INFO, Verbose()) << "Handshake ends (use tcp) on " << s->description();
    }
    ep->TryReadOnTcp();
    return nullptr;
}

// --------------------------------------------------------------------------- TCP input side

void RdmaEndpoint::TryReadOnTcpDuringRdmaEst(Socket* s) {
    int progress = Socket::PROGRESS_INIT;
    while (true) {
        char c;
        const ssize_t nr = read(s->fd(), &c, 1);
        if (nr == 1) {
            LOG(WARNING) << "Read unexpected data from " << s;
            s->SetFailed(EPROTO, "Read unexpected data from %s", s->description().c_str());
            return;
        }
        if (nr == 0) {
            // The socket's end-of-file step: the reading side gives its count back once, which
            // fails a server connection at once.
            if ((s->_ninprocess.fetch_or(EOF_MARK, std::memory_order_relaxed) & EOF_MARK) == 0) {
                s->ReleaseInProcess();
            }
            return;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            if (!s->MoreReadEvents(&progress)) return;
            continue;
        }
        const int saved_errno = errno;
        PLOG(WARNING) << "Fail to read from " << s;
        s->SetFailed(saved_errno, "Fail to read from %s: %s", s->description().c_str(),
                     berror(saved_errno));
        return;
    }
}

void RdmaEndpoint::TryReadOnTcp() {
    if (_socket->_nevent.fetch_add(1, std::memory_order_acq_rel) != 0) {
        // The running handler sees the new count and dispatches by the new state.
        return;
    }
    if (state() == FALLBACK_TCP) {
        InputMessenger::OnNewMessages(_socket);
    } else if (state() == ESTABLISHED) {
        TryReadOnTcpDuringRdmaEst(_socket);
    }
}

void RdmaEndpoint::OnNewDataFromTcp(Socket* m) {
    RdmaEndpoint* ep = m->_rdma_ep;
    if (ep == nullptr) {
        LOG(ERROR) << "Check failed: ep != NULL. ";
        return;
    }
    int progress = Socket::PROGRESS_INIT;
    while (true) {
        const State state = ep->state();
        if (state == UNINIT) {
            if (!m->CreatedByConnect()) {
                if (!IsRdmaAvailable()) {
                    ep->set_state(FALLBACK_TCP);
                    m->_rdma_state = RDMA_OFF;
                    continue;
                }
                ep->set_state(S_HELLO_WAIT);
                SocketUniquePtr held;
                m->ReAddress(&held);
                zthread_t tid;
                Socket* const raw = held.release();
                if (zthread_start_background(&tid, &ZTHREAD_ATTR_NORMAL, ProcessHandshakeAtServer,
                                             ep) != 0) {
                    ep->set_state(UNINIT);
                    SocketUniquePtr dropped(raw);
                    LOG(FATAL) << "Fail to start handshake zthread";
                }
            }
        } else if (state < ESTABLISHED) {
            ep->_read_zutex->fetch_add(1, std::memory_order_release);
            ::zthread::zutex_wake(ep->_read_zutex);
        } else if (state == ESTABLISHED) {
            TryReadOnTcpDuringRdmaEst(m);
            return;
        } else if (state == FALLBACK_TCP) {
            InputMessenger::OnNewMessages(m);
            return;
        }
        if (!m->MoreReadEvents(&progress)) return;
    }
}

}  // namespace rdma
}  // namespace rpc
}  // namespace zelno
