// zelno::rpc::Acceptor: owns a server's listening socket and the connections accepted on it. When
// the listening descriptor becomes readable it accepts every pending connection and wraps each in
// a Socket whose input is cut and dispatched by the acceptor's own handler table (it is the input
// messenger of its connections). It keeps the ids of the live connections, closes connections
// silent for longer than the idle time-out, and on stop fails or releases them all.
//
// Created by a Server (one for the main port, one for the internal port) with the server's key-
// table pool, filled with one handler per enabled protocol, then StartAccept; later StopAccept and
// Join (after which it may be started again), and finally destroyed. The acceptor must outlive
// every socket it created: Join waits for them.
//
// Threads: connections are accepted in one zthread at a time per listening socket; StopAccept,
// Join and ListConnections may run concurrently with it. _map_mutex is held only for short steps.

#pragma once

#include <stddef.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/containers/flat_map.h"
#include "zelno-rpc/input_messenger.h"
#include "zelno-rpc/socket_id.h"
#include "zthread/types.h"

namespace zelno {
namespace rpc {

class Acceptor : public InputMessenger {
public:
    enum Status {
        UNINITIALIZED = 0,
        READY = 1,
        RUNNING = 2,
        STOPPING = 3,
    };

    // keytable_pool (not owned, may be null) goes to every connection's zthreads.
    explicit Acceptor(zthread_keytable_pool_t* keytable_pool = nullptr);
    ~Acceptor() override;

    // Starts accepting on a bound, listening descriptor, which it takes over (closed on failure
    // as well, so that no path leaves it open or closes it twice). idle_timeout_sec
    // above 0 closes connections silent for that long. ssl_ctx (not owned, may be null) is given to
    // every connection. 0, or -1 (logged at FATAL).
    int StartAccept(int listened_fd, int idle_timeout_sec, SSL_CTX* ssl_ctx);
    // Stops accepting: connections marked fail_me_at_server_stop are failed with ELOGOFF, the
    // others lose their additional reference and close once their calls are done. closewait_ms is
    // not used.
    void StopAccept(int closewait_ms);
    // Waits until the listening socket and every connection are recycled; READY afterwards.
    void Join();

    // Live connections; read without the lock (may be stale).
    size_t ConnectionCount() const;
    // Replaces *conn_list with at most max_copied connection ids.
    void ListConnections(std::vector<SocketId>* conn_list, size_t max_copied);
    void ListConnections(std::vector<SocketId>* conn_list);

    int listened_fd() const { return _listened_fd; }
    Status status() const;
    void set_use_rdma(bool use_rdma) { _use_rdma = use_rdma; }

private:
    struct ConnectStatistics {};

    void BeforeRecycle(Socket* socket) override;
    int Initialize();
    static void OnNewConnections(Socket* acception);
    static void OnNewConnectionsUntilEAGAIN(Socket* acception);
    static void* CloseIdleConnections(void* arg);

    zthread_keytable_pool_t* _keytable_pool;
    Status _status;
    int _idle_timeout_sec;
    zthread_t _close_idle_tid;
    int _listened_fd;
    SocketId _acception_id;
    bool _use_rdma;
    mutable std::mutex _map_mutex;
    std::condition_variable _empty_cond;
    base::FlatMap<SocketId, ConnectStatistics> _socket_map;
    // The size of _socket_map, readable without the lock.
    std::atomic<size_t> _connection_count;
    SSL_CTX* _ssl_ctx;
};

}  // namespace rpc
}  // namespace zelno
