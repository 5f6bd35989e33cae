// The RDMA endpoint's data path: sends with immediate data cut from the writer's IOBufs without
// copying, receive buffers lent to the socket's read buffer, completion handling driven by the
// completion channel's descriptor, and the credits that keep every send matched by a receive
// posted on the peer.

#include <alloca.h>
#include <arpa/inet.h>
#include <errno.h>

#include <algorithm>
#include <ostream>
#include <vector>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/errno.h"
#include "base/iobuf_zero_copy_stream.h"
#include "base/logging.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/input_messenger.h"
#include "zelno-rpc/rdma/rdma_endpoint.h"
#include "zelno-rpc/rdma/rdma_helper.h"
#include "zelno-rpc/rdma/rdma_iobuf.h"

DEFINE_bool(rdma_recv_zerocopy, true, "Enable zerocopy for receive side");
DEFINE_int32(rdma_zerocopy_min_size, 512, "The minimal size for receive zerocopy");
DEFINE_int32(rdma_cqe_poll_once, 32, "The maximum of cqe number polled once.");

namespace zelno {
namespace rpc {
namespace rdma {

namespace {

// A send that follows this many unsolicited bytes is solicited.
const uint32_t UNSOLICITED_BYTES_LIMIT = 1048576;

}  // namespace

bool RdmaEndpoint::IsWritable() const {
    return _window_size.load(std::memory_order_acquire) > 0 &&
           _sq_window.load(std::memory_order_acquire) > 0;
}

ssize_t RdmaEndpoint::CutFromIOBufList(base::IOBuf** from, size_t ndata) {
    if (from == nullptr) {
        LOG(ERROR) << "Check failed: from != NULL. ";
        errno = EINVAL;
        return -1;
    }
    if (ndata == 0) {
        LOG(ERROR) << "Check failed: ndata > 0. ";
        return 0;
    }
    const size_t max_sge = static_cast<size_t>(std::max(GetRdmaMaxSge(), 1));
    ibv_sge* sglist = static_cast<ibv_sge*>(alloca(sizeof(ibv_sge) * max_sge));
    const uint16_t ring_size = static_cast<uint16_t>(_sq_size - RESERVED_WR_NUM);
    size_t total = 0;
    size_t current = 0;
    while (current < ndata) {
        const uint16_t window = _window_size.load(std::memory_order_acquire);
        if (window == 0 || _sq_window.load(std::memory_order_acquire) == 0) {
            if (total > 0) return static_cast<ssize_t>(total);
            errno = EAGAIN;
            return -1;
        }
        ibv_send_wr wr;
        memset(&wr, 0, sizeof(wr));
        wr.opcode = IBV_WR_SEND_WITH_IMM;
        wr.sg_list = sglist;
        base::IOBuf* slot = &_sbuf[_sq_current];
        size_t sge_index = 0;
        size_t this_len = 0;
        while (sge_index < max_sge && this_len < _remote_recv_block_size) {
            if (from[current]->empty()) {
                if (current + 1 >= ndata) break;
                ++current;
                continue;
            }
            const ssize_t len = static_cast<RdmaIOBuf*>(from[current])
                                    ->cut_into_sglist_and_iobuf(sglist, &sge_index, slot, max_sge,
                                                                _remote_recv_block_size - this_len);
            if (len < 0) return -1;
            if (len == 0) {
                LOG(ERROR) << "Check failed: len > 0. ";
                errno = EINVAL;
                return -1;
            }
            this_len += static_cast<size_t>(len);
            total += static_cast<size_t>(len);
        }
        if (this_len == 0) {
            // Every remaining buffer is empty.
            break;
        }
        const uint16_t imm = _new_rq_wrs.exchange(0, std::memory_order_acq_rel);
        wr.imm_data = htonl(imm);
        wr.num_sge = static_cast<int>(sge_index);
        if (window == 1 || current + 1 >= ndata || _unsolicited > _local_window_capacity / 4 ||
            _accumulated_ack > _remote_window_capacity / 4 ||
            _unsolicited_bytes > UNSOLICITED_BYTES_LIMIT) {
            wr.send_flags |= IBV_SEND_SOLICITED;
            _unsolicited = 0;
            _unsolicited_bytes = 0;
            _accumulated_ack = 0;
        } else {
            ++_unsolicited;
            _unsolicited_bytes += static_cast<uint32_t>(this_len);
            _accumulated_ack = static_cast<uint16_t>(_accumulated_ack + imm);
        }
        if (++_sq_unsignaled >= _sq_signal_threshold) {
            wr.send_flags |= IBV_SEND_SIGNALED;
            wr.wr_id = WR_ID_SEND_DATA;
            _sq_unsignaled = 0;
        }
        // The credit is spent before the post: the peer's acknowledgement of this send may come
        // back before ibv_post_send returns, and must find the send counted as outstanding.
        _window_size.fetch_sub(1, std::memory_order_acq_rel);
        _sq_window.fetch_sub(1, std::memory_order_acq_rel);
        ibv_send_wr* bad = nullptr;
        const int rc = ibv_post_send(_resource->qp, &wr, &bad);
        if (rc != 0) {
            errno = rc;
            PLOG(WARNING) << "Fail to ibv_post_send";
            return -1;
        }
        if (++_sq_current == ring_size) _sq_current = 0;
    }
    return static_cast<ssize_t>(total);
}

int RdmaEndpoint::SendImm(uint32_t imm) {
    if (imm == 0) return 0;
    ibv_send_wr wr;
    memset(&wr, 0, sizeof(wr));
    wr.wr_id = WR_ID_IMM_ONLY;
    wr.opcode = IBV_WR_SEND_WITH_IMM;
    wr.send_flags = IBV_SEND_SIGNALED | IBV_SEND_SOLICITED;
    wr.imm_data = htonl(imm);
    ibv_send_wr* bad = nullptr;
    const int rc = ibv_post_send(_resource->qp, &wr, &bad);
    if (rc != 0) {
        errno = rc;
        PLOG(WARNING) << "Fail to ibv_post_send";
        return -1;
    }
    return 0;
}

int RdmaEndpoint::SendAck(int num) {
    const uint16_t before =
        _new_rq_wrs.fetch_add(static_cast<uint16_t>(num), std::memory_order_acq_rel);
    if (before > _remote_window_capacity / 2) {
        return SendImm(_new_rq_wrs.exchange(0, std::memory_order_acq_rel));
    }
    return 0;
}

int RdmaEndpoint::DoPostRecv(void* block, size_t block_size) {
    ibv_sge sge;
    sge.addr = reinterpret_cast<uint64_t>(block);
    sge.length = static_cast<uint32_t>(block_size);
    sge.lkey = GetLKey(static_cast<char*>(block) - IOBUF_BLOCK_HEADER_LEN);
    ibv_recv_wr wr;
    memset(&wr, 0, sizeof(wr));
    wr.wr_id = 0;
    wr.sg_list = &sge;
    wr.num_sge = 1;
    ibv_recv_wr* bad = nullptr;
    const int rc = ibv_post_recv(_resource->qp, &wr, &bad);
    if (rc != 0) {
        errno = rc;
        PLOG(WARNING) << "Fail to ibv_post_recv";
        return -1;
    }
    return 0;
}

int RdmaEndpoint::PostRecv(uint32_t num, bool zerocopy) {
    const uint16_t block_size = GetRecvBlockSize();
    for (uint32_t i = 0; i < num; ++i) {
        if (zerocopy) {
            _rbuf[_rq_received].clear();
            base::IOBufAsZeroCopyOutputStream os(&_rbuf[_rq_received],
                                                 block_size + IOBUF_BLOCK_HEADER_LEN);
            void* data = nullptr;
            int size = 0;
            if (!os.Next(&data, &size)) {
                PLOG(WARNING) << "Fail to allocate rbuf";
                return -1;
            }
            if (size != block_size) {
                LOG(ERROR) << "Check failed: size == g_rdma_recv_block_size. " << size;
                errno = EINVAL;
                return -1;
            }
            _rbuf_data[_rq_received] = data;
        }
        if (DoPostRecv(_rbuf_data[_rq_received], block_size) < 0) {
            _rbuf[_rq_received].clear();
            return -1;
        }
        if (++_rq_received == _rq_size) _rq_received = 0;
    }
    return 0;
}

ssize_t RdmaEndpoint::HandleCompletion(const ibv_wc& wc) {
    switch (wc.opcode) {
    case IBV_WC_SEND: {
        if (wc.wr_id == WR_ID_SEND_DATA) {
            // The signalled send completes the unsignalled ones before it.
            const uint16_t sq_window =
                _sq_window.fetch_add(_sq_signal_threshold, std::memory_order_acq_rel) +
                _sq_signal_threshold;
            if (sq_window > _local_window_capacity / 8) _socket->WakeAsEpollOut();
        }
        return 0;
    }
    case IBV_WC_RECV: {
        bool zerocopy = FLAGS_rdma_recv_zerocopy;
        if (wc.byte_len > 0) {
            zerocopy = zerocopy && wc.byte_len >= static_cast<uint32_t>(FLAGS_rdma_zerocopy_min_size);
            if (state() == FALLBACK_TCP) {
                LOG(ERROR) << "Check failed: _state != FALLBACK_TCP. ";
                errno = EINVAL;
                return -1;
            }
            if (zerocopy) {
                _rbuf[_rq_received].cutn(&_socket->_read_buf, wc.byte_len);
            } else {
                _socket->_read_buf.append(_rbuf_data[_rq_received], wc.byte_len);
            }
        }
        const uint32_t acks = ntohl(wc.imm_data);
        const uint16_t ring_size = static_cast<uint16_t>(_sq_size - RESERVED_WR_NUM);
        const uint16_t window = _window_size.load(std::memory_order_acquire);
        const uint32_t outstanding =
            window < _local_window_capacity ? _local_window_capacity - window : 0;
        if (acks > outstanding) {
            // Adding it would let this side send into receives the peer never posted.
            LOG(WARNING) << "Peer acknowledged " << acks << " sends while " << outstanding
                         << " are outstanding on " << _socket->description();
            errno = EPROTO;
            return -1;
        }
        for (uint32_t i = 0; i < acks; ++i) {
            _sbuf[_sq_sent].clear();
            if (++_sq_sent == ring_size) _sq_sent = 0;
        }
        // The slots are cleared before their credits return: the writer refills a slot only
        // after getting its credit.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        const uint16_t before =
            _window_size.fetch_add(static_cast<uint16_t>(acks), std::memory_order_acq_rel);
        const uint32_t wake_at = _local_window_capacity / 8;
        if (acks > 0 && (acks >= wake_at || before >= wake_at)) _socket->WakeAsEpollOut();
        if (PostRecv(1, zerocopy) < 0) return -1;
        if (wc.byte_len == 0) return 0;
        if (SendAck(1) < 0) return -1;
        return static_cast<ssize_t>(wc.byte_len);
    }
    default:
        LOG(ERROR) << "Check failed: false. " << "This should not happen";
        errno = EINVAL;
        return -1;
    }
}

int RdmaEndpoint::GetAndAckEvents() {
    int events = 0;
    while (true) {
        ibv_cq* cq = nullptr;
        void* context = nullptr;
        if (IbvGetCqEvent(_resource->comp_channel, &cq, &context) != 0) {
            if (errno != EAGAIN) return -1;
            break;
        }
        ++events;
    }
    if (events == 0) return 0;
    _cq_events += events;
    if (_cq_events >= MAX_CQ_EVENTS) {
        IbvAckCqEvents(_resource->cq, static_cast<unsigned int>(_cq_events));
        _cq_events = 0;
    }
    return 0;
}

void RdmaEndpoint::PollCq(Socket* m) {
    RdmaEndpoint* ep = static_cast<RdmaEndpoint*>(m->user());
    if (ep == nullptr) return;
    SocketUniquePtr s;
    if (Socket::Address(ep->_socket->id(), &s) < 0) return;
    if (ep != s->_rdma_ep) {
        LOG(ERROR) << "Check failed: ep == s->_rdma_ep. ";
        return;
    }
    if (ep->GetAndAckEvents() < 0) {
        const int saved_errno = errno;
        PLOG(ERROR) << "Fail to get cq event: " << s->description();
        s->SetFailed(saved_errno, "Fail to get cq event from %s: %s", s->description().c_str(),
                     berror(saved_errno));
        return;
    }
    InputMessenger* messenger = static_cast<InputMessenger*>(s->user());
    int progress = Socket::PROGRESS_INIT;
    bool notified = false;
    // Runs the last message in place when the handler ends, before the reference on s goes.
    InputMessenger::InputMessageClosure last_msg;
    std::vector<ibv_wc> wc(static_cast<size_t>(std::max(FLAGS_rdma_cqe_poll_once, 1)));
    ibv_cq* const cq = ep->_resource->cq;
    while (true) {
        const int count = ibv_poll_cq(cq, static_cast<int>(wc.size()), wc.data());
        if (count < 0) {
            const int saved_errno = count < 0 && errno == 0 ? -count : errno;
            PLOG(WARNING) << "Fail to poll cq: " << s->description();
            s->SetFailed(saved_errno, "Fail to poll cq from %s: %s", s->description().c_str(),
                         berror(saved_errno));
            break;
        }
        if (count == 0) {
            if (!notified) {
                if (ibv_req_notify_cq(cq, 1) != 0) {
                    const int saved_errno = errno;
                    PLOG(WARNING) << "Fail to arm CQ comp channel: " << s->description();
                    s->SetFailed(saved_errno, "Fail to arm cq channel from %s: %s",
                                 s->description().c_str(), berror(saved_errno));
                    break;
                }
                // A completion that arrived before the arming is found by the next poll.
                notified = true;
                continue;
            }
            if (!m->MoreReadEvents(&progress)) break;
            if (ep->GetAndAckEvents() < 0) {
                s->SetFailed(errno, "Fail to ack CQ event on %s", s->description().c_str());
                break;
            }
            notified = false;
            continue;
        }
        ssize_t bytes = 0;
        for (int i = 0; i < count; ++i) {
            // Completions that arrive after the failure are drained and ignored.
            if (s->Failed()) continue;
            if (wc[i].status != IBV_WC_SUCCESS) {
                errno = ERDMA;
                PLOG(WARNING) << "Fail to handle RDMA completion, error status("
                              << static_cast<int>(wc[i].status) << "): " << s->description();
                s->SetFailed(ERDMA, "RDMA completion error(%d) from %s: %s",
                             static_cast<int>(wc[i].status), s->description().c_str(),
                             berror(ERDMA));
                continue;
            }
            const ssize_t nr = ep->HandleCompletion(wc[i]);
            if (nr < 0) {
                const int saved_errno = errno;
                PLOG(WARNING) << "Fail to handle RDMA completion: " << s->description();
                s->SetFailed(saved_errno, "Fail to handle rdma completion from %s: %s",
                             s->description().c_str(), berror(saved_errno));
                continue;
            }
            bytes += nr;
        }
        const int64_t received_us = base::cpuwide_time_us();
        const int64_t base_realtime = base::gettimeofday_us() - received_us;
        if (messenger->ProcessNewMessage(s.get(), bytes, false, received_us, base_realtime,
                                         last_msg) < 0) {
            return;
        }
        notified = false;
    }
}

void RdmaEndpoint::DebugInfo(std::ostream& os) const {
    os << "\nrdma_state=ON"
       << "\nhandshake_state=" << GetStateStr()
       << "\nrdma_window_size=" << _window_size.load(std::memory_order_relaxed)
       << "\nrdma_local_window_capacity=" << _local_window_capacity
       << "\nrdma_remote_window_capacity=" << _remote_window_capacity
       << "\nrdma_sbuf_head=" << _sq_current << "\nrdma_sbuf_tail=" << _sq_sent
       << "\nrdma_rbuf_head=" << _rq_received
       << "\nrdma_unacked_rq_wr=" << _new_rq_wrs.load(std::memory_order_relaxed)
       << "\nrdma_received_ack=" << _accumulated_ack
       << "\nrdma_unsolicited_sent=" << _unsolicited
       << "\nrdma_unsignaled_sq_wr=" << _sq_unsignaled << "\n";
}

}  // namespace rdma
}  // namespace rpc
}  // namespace zelno
