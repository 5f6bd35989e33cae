// Stream: one side of a stream (see zelno-rpc/stream.h for the user's view).
//
// A stream is the connection object (SocketConnection) of a socket of its own without a
// descriptor, the fake socket, whose id is the stream's id. Writing to a stream is writing to the
// fake socket, so its write queue, ordering and connect-before-first-write machinery serve the
// stream unchanged: the first write waits until the stream is connected (SetConnected), and every
// queued message becomes a DATA frame on the host socket, the connection of the call that opened
// the stream. Received frames arrive from the host socket's reading zthread (OnReceived); their
// messages go through one execution queue per stream to the handler.
//
// Lifetime: the stream lives until the last run of its consumer queue, which the fake socket's
// recycling starts (BeforeRecycle); every outside entry point reaches it through the fake
// socket's versioned id. The host socket is referenced from binding to that last run.
//
// Locks: _connect_mutex guards the connection state and the idle timer, _congestion_mutex the
// window and its waiters; they are never held together, and no lock is held while user code or a
// socket write runs.

#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <vector>

#include "base/iobuf.h"
#include "proto/zelno/rpc/policy/streaming_rpc_meta.pb.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/stream.h"
#include "zthread/execution_queue.h"
#include "zthread/id.h"
#include "zthread/mutex.h"
#include "zthread/types.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {

class Stream : public SocketConnection {
public:
    typedef void (*OnWritable)(StreamId id, void* arg, int error_code);

    // Makes a stream: a client stream (remote_settings null) takes the call's response as its
    // first received message; a server stream knows its peer from the request. 0, or -1 (logged).
    static int Create(const StreamOptions& options, const StreamSettings* remote_settings,
                      StreamId* id);
    // Closes the stream of `id`, also when its fake socket failed already. 0.
    static int SetFailed(StreamId id);
    // The live stream of `id` with a reference to its fake socket in *fake_socket, or null.
    static Stream* Address(StreamId id, SocketUniquePtr* fake_socket);

    StreamId id() const { return _id; }
    // The settings this side sends to its peer.
    void FillSettings(StreamSettings* settings) const;

    // Binds the stream to the connection that carries its frames (once). 0 or -1.
    int SetHostSocket(Socket* host);
    // The peer's stream is known: frames may flow. The client learns the peer's settings here;
    // the server knew them from the request.
    void SetConnected(const StreamSettings* remote_settings);
    void SetConnected();
    // Fails the fake socket; a pending connect ends with ECONNRESET. The rest follows from the
    // fake socket's recycling.
    void Close();

    // One frame addressed to this stream, arrived on `sock`. 0, or -1 when refused.
    int OnReceived(const StreamFrameMeta& frame_meta, base::IOBuf* data, Socket* sock);

    // Queues `message` on the fake socket `fake_socket` (this stream's, with a reference held by
    // the caller). 0, EAGAIN when the window is full, or the write's errno.
    int AppendIfNotFull(Socket* fake_socket, const base::IOBuf& message);
    // Calls on_writable once there is room, the due time passed or the stream closed. With
    // join_id, the caller may join the wait's id.
    void Wait(OnWritable on_writable, void* arg, const timespec* due_time, bool new_thread,
              zthread_id_t* join_id);

    // SocketConnection of the fake socket.
    void BeforeRecycle(Socket* socket) override;
    int Connect(Socket* socket, const timespec* abstime,
                int (*on_connect)(int fd, int error_code, void* data), void* data) override;
    ssize_t CutMessageIntoFileDescriptor(int fd, base::IOBuf** pieces, size_t count) override;
    ssize_t CutMessageIntoSSLChannel(SSL* ssl, base::IOBuf** pieces, size_t count) override;

private:
    struct ConnectMeta {
        int (*on_connect)(int fd, int error_code, void* data) = nullptr;
        int ec = -1;
        void* arg = nullptr;
    };
    struct WritableMeta;

    explicit Stream(const StreamOptions& options);
    ~Stream() override;

    // The execute function of the consumer queue.
    static int Consume(void* meta, ::zthread::TaskIterator<base::IOBuf*>& iter);
    // The call's response, the first message of a client stream.
    void HandleRpcResponse(base::IOBuf* response_buf);
    void DeliverBatch(base::IOBuf** batch, size_t* count);
    void SendFeedback(int64_t consumed_total);
    // Raises the peer's consumed total; wakes the writers when the window opens.
    void SetRemoteConsumed(int64_t consumed_total);

    void StartIdleTimer();
    void StopIdleTimer();
    static void OnIdleTimeout(void* queue_id);

    // Runs the pending connect with _connect_mutex held by the caller, which it releases.
    void TriggerOnConnectIfNeed();
    // Writes frames to the host, waiting out overcrowding. 0, or -1 with errno.
    int WriteToHostSocket(base::IOBuf* frames);
    // Addresses the host socket (null when none is bound).
    Socket* host_socket() const { return _host_socket.load(std::memory_order_acquire); }

    static int TriggerOnWritable(zthread_id_t id, void* data, int error_code);
    static void OnWaitTimedOut(void* id_value);

    std::atomic<Socket*> _host_socket;
    Socket* _fake_socket_weak_ref;
    StreamId _id;
    StreamOptions _options;

    ::zthread::Mutex _connect_mutex;
    ConnectMeta _connect_meta;
    bool _connected;
    bool _closed;
    // The peer's settings: written once (at creation or by the client's SetConnected) before the
    // stream connects, read afterwards.
    StreamSettings _remote_settings;
    bool _has_remote_settings;
    zthread_timer_t _idle_timer;
    bool _has_idle_timer;

    ::zthread::Mutex _congestion_mutex;
    int64_t _produced;
    int64_t _remote_consumed;
    std::vector<zthread_id_t> _writable_wait_list;

    // Touched by the consumer only.
    int64_t _local_consumed;
    bool _parse_rpc_response;
    // Touched by the host socket's reading zthread only.
    base::IOBuf* _pending_buf;

    ::zthread::ExecutionQueueId<base::IOBuf*> _consumer_queue;
};

}  // namespace rpc
}  // namespace zelno
