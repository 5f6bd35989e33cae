// The connection half of the RDMA transport. A socket created with use_rdma owns one
// RdmaEndpoint (Socket::_rdma_ep): after the TCP connect both sides exchange a hello and an
// acknowledgement over TCP, and when both agree every later byte of the connection travels through
// a reliable-connected queue pair while the TCP connection stays open and silent. Anything that
// concerns RDMA alone (no resources, an unacceptable hello, a peer without RDMA) falls back to
// plain TCP; a broken TCP connection or a protocol violation fails the socket.
//
// Data path: the socket's single writer hands its buffers to CutFromIOBufList, which posts them
// as sends with immediate data straight from the IOBuf blocks (no copy) as long as the peer has
// announced free receives (credits); the completion socket's handler (PollCq) appends received
// bytes to the socket's read buffer, gives them to the input messenger, re-posts each receive
// and returns the credits, riding on the next data send or alone when many are owed.
//
// Ownership: the socket creates the endpoint at Create and deletes it at recycle; the endpoint
// owns its attached RdmaResource (queue pair, completion queue and channel) and the completion
// socket (_cq_sid), whose user it is. Threads: one handshake zthread per connection; afterwards
// the socket's writer and the completion socket's handler (see the field comments).

#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <iosfwd>
#include <string>
#include <vector>

#include <gflags/gflags_declare.h>
#include <infiniband/verbs.h>

#include "base/iobuf.h"
#include "zelno-rpc/rdma/hello_message.h"
#include "zelno-rpc/rdma/qp_pool.h"
#include "zelno-rpc/socket.h"

DECLARE_int32(rdma_sq_size);
DECLARE_int32(rdma_rq_size);
DECLARE_bool(rdma_trace_verbose);
DECLARE_string(rdma_pod_info);
DECLARE_bool(rdma_recv_zerocopy);
DECLARE_int32(rdma_zerocopy_min_size);
DECLARE_int32(rdma_cqe_poll_once);

namespace zelno {
namespace rpc {
namespace rdma {

// Send-queue entries kept out of the data window for acknowledgement-only sends.
const uint16_t RESERVED_WR_NUM = 3;
// A data send is signalled every (window >> this) sends.
const int SIGNAL_THRESHOLD_SHIFT = 2;
const uint8_t MAX_HOP_LIMIT = 16;
const uint8_t TIMEOUT = 14;
const uint8_t RETRY_CNT = 7;
const int WAIT_TIMEOUT_MS = 50;
const int MAX_CQ_EVENTS = 128;
// Work-request ids: a signalled data send, and an acknowledgement-only send.
const uint64_t WR_ID_SEND_DATA = 1;
const uint64_t WR_ID_IMM_ONLY = 2;

class RdmaEndpointTestPeer;

// The client's connect step after the TCP connect: runs the client handshake in a zthread and
// reports its end to the connect chain. One per client socket, created by the client messenger;
// deleted by StopConnect at the socket's recycle.
class RdmaConnect : public AppConnect {
public:
    void StartConnect(const Socket* socket, void (*done)(int error_code, void* data),
                      void* data) override;
    void StopConnect(Socket* socket) override;
    // Reports to the connect chain: done(errno of the calling zthread, data).
    void Run();

private:
    void (*_done)(int, void*) = nullptr;
    void* _data = nullptr;
};

class alignas(64) RdmaEndpoint : public SocketUser {
    friend class RdmaConnect;
    friend class RdmaEndpointTestPeer;

public:
    enum State : uint32_t {
        UNINIT = 0,
        C_ALLOC_QPCQ = 1,
        C_HELLO_SEND = 2,
        C_HELLO_WAIT = 3,
        C_BRINGUP_QP = 4,
        C_ACK_SEND = 5,
        S_HELLO_WAIT = 17,
        S_ALLOC_QPCQ = 18,
        S_BRINGUP_QP = 19,
        S_HELLO_SEND = 20,
        S_ACK_WAIT = 21,
        ESTABLISHED = 256,
        FALLBACK_TCP = 512,
        FAILED = 768,
    };

    // `s` is the TCP socket that owns the endpoint.
    explicit RdmaEndpoint(Socket* s);
    ~RdmaEndpoint() override;

    // Process-wide preparation and release of the prepared queue pairs (the RDMA set-up).
    static int GlobalInitialize();
    static void GlobalRelease();

    // Detaches the resources and returns to UNINIT (revival of the socket, destruction).
    void Reset();

    // The TCP input handler of an RDMA socket (its on_edge_triggered_events).
    static void OnNewDataFromTcp(Socket* m);
    // The handshakes, each in a zthread of its own; arg is the endpoint; return null.
    static void* ProcessHandshakeAtClient(void* arg);
    static void* ProcessHandshakeAtServer(void* arg);

    // Called only by the socket's writer: sends as much of from[0..ndata) in order as the windows
    // allow, removing what it took. The bytes taken, or -1 with errno: EAGAIN when nothing could
    // be sent (no credit or no send-queue entry), ERDMAMEM for memory not registered, or the
    // error of a failed post.
    ssize_t CutFromIOBufList(base::IOBuf** from, size_t ndata);
    // Credit and a send-queue entry are left.
    bool IsWritable() const;

    // The input handler of the completion socket m.
    static void PollCq(Socket* m);

    // The endpoint's state for the socket's debug page.
    void DebugInfo(std::ostream& os) const;
    std::string GetStateStr() const;
    State state() const { return _state.load(std::memory_order_acquire); }

private:
    RdmaEndpoint(const RdmaEndpoint&) = delete;
    RdmaEndpoint& operator=(const RdmaEndpoint&) = delete;

    void set_state(State state) { _state.store(state, std::memory_order_release); }

    // Handshake and resources.
    int AllocateResources();
    void DeallocateResources();
    int BringUpQp(uint16_t lid, ibv_gid gid, uint32_t qp_num);
    // Exact-length blocking transfers on the TCP descriptor, for the handshake zthreads only.
    // 0, or -1 with errno (EEOF at end of file; EFAILEDSOCKET once the socket failed or was
    // released by its owner).
    int ReadFromFd(void* data, size_t len);
    int WriteToFd(void* data, size_t len);
    // The socket failed or its owner released it: true with errno EFAILEDSOCKET.
    bool IsAbandoned() const;
    // Hands input handling back to the socket after the handshake.
    void TryReadOnTcp();
    // Once on RDMA the TCP connection must stay silent: a byte is a protocol violation (EPROTO),
    // the end of file ends the connection.
    static void TryReadOnTcpDuringRdmaEst(Socket* s);
    // Sets the windows from the peer's valid hello.
    void ApplyPeerHello(const HelloMessage& remote);
    // Fills this side's hello (versions, sizes, LID, GID, queue-pair number).
    void FillLocalHello(HelloMessage* msg) const;
    // Fails the socket with "Fail to complete rdma handshake from %s: %s" and enters FAILED.
    void FailHandshake(int error_code);

    // Data path.
    int SendImm(uint32_t imm);
    int SendAck(int num);
    int PostRecv(uint32_t num, bool zerocopy);
    int DoPostRecv(void* block, size_t block_size);
    // One successful completion: the payload bytes received (0 for none), or -1 with errno.
    ssize_t HandleCompletion(const ibv_wc& wc);
    int GetAndAckEvents();

    Socket* _socket;
    std::atomic<State> _state;
    RdmaResource* _resource;
    int32_t _cq_events;
    SocketId _cq_sid;
    uint16_t _sq_size;
    uint16_t _rq_size;
    uint16_t _sq_signal_threshold;
    // The data of each posted send, kept until the peer acknowledges it: a ring the writer fills
    // at _sq_current and the completion handler clears from _sq_sent.
    std::vector<base::IOBuf> _sbuf;
    // The block behind each posted receive and its payload address.
    std::vector<base::IOBuf> _rbuf;
    std::vector<void*> _rbuf_data;
    uint16_t _remote_recv_block_size;
    // Owned by the writer.
    uint16_t _accumulated_ack;
    uint16_t _unsolicited;
    uint32_t _unsolicited_bytes;
    uint16_t _sq_current;
    uint16_t _sq_unsignaled;
    // Owned by the completion handler.
    uint16_t _sq_sent;
    uint16_t _rq_received;
    uint16_t _local_window_capacity;
    uint16_t _remote_window_capacity;
    // Shared by the writer and the completion handler.
    std::atomic<uint16_t> _window_size;
    std::atomic<uint16_t> _sq_window;
    std::atomic<uint16_t> _new_rq_wrs;
    // The handshake's reads wait on it; the TCP input handler bumps it.
    std::atomic<int>* _read_zutex;
};

}  // namespace rdma
}  // namespace rpc
}  // namespace zelno
