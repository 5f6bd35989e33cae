// zelno::rpc::Socket: the one object behind every connection of the RPC framework (a client's
// main, pooled or short connection, a connection a server accepted, the fake connection a stream
// sits on).
//
// Nobody keeps a Socket* for long: code keeps a SocketId and turns it into a counted reference
// (SocketUniquePtr) with Socket::Address for each use. A socket fails exactly once (SetFailed):
// the failure bumps the version inside the socket so every later Address of the old id fails,
// while holders of references finish their work; pending writes and the calls waiting on the
// connection receive the socket's error code and text. When the last reference goes the socket is
// recycled into its pool and the slot is reused under a newer version, so a stale id never reaches
// the slot's next connection. A failed main client socket with a health-check interval is probed
// in the background and revived under its old id when the peer answers again.
//
// Writing (Write) is a wait-free multi-producer queue: the first writer of an idle socket writes in
// place, later ones only link their data; one KeepWrite zthread drains what the first could not.
// A client socket made without a descriptor connects on its first write, without blocking the
// writer. Input is processed by at most one zthread per socket at a time (StartInputEvent), which
// runs the socket's input handler (normally InputMessenger::OnNewMessages).
//
// Thread safety: every public function may be called from any thread, pthread or zthread, by a
// holder of a reference, unless its comment says otherwise. Objects live in a pool and are never
// freed while the process runs.

#pragma once

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <deque>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/endpoint.h"
#include "base/iobuf.h"
#include "proto/zelno/rpc/options.pb.h"
#include "zelno-rpc/destroyable.h"
#include "zelno-rpc/socket_id.h"
#include "zelno-rpc/socket_message.h"
#include "zelno-rpc/stream_id.h"
#include "zthread/id.h"
#include "zthread/types.h"

// OpenSSL's types, declared as <openssl/types.h> does, so that users of sockets need not include
// OpenSSL.
struct ssl_ctx_st;
typedef struct ssl_ctx_st SSL_CTX;
struct x509_st;
typedef struct x509_st X509;

namespace zelno {
namespace rpc {

DECLARE_int32(socket_send_buffer_size);
DECLARE_int32(socket_recv_buffer_size);
DECLARE_int64(socket_max_unwritten_bytes);
DECLARE_int32(connect_timeout_as_unreachable);
DECLARE_bool(log_connected);
DECLARE_int32(ssl_bio_buffer_size);
DECLARE_int32(max_connection_pool_size);
DECLARE_bool(log_idle_connection_close);

class AuthContext;
class EventDispatcher;
class Socket;
namespace rdma {
class RdmaConnect;
class RdmaEndpoint;
class RdmaEndpointTestPeer;
}  // namespace rdma

// A socket's TLS state.
enum SSLState {
    SSL_UNKNOWN = 0,     // a server connection before its first bytes: TLS or plain is not known
    SSL_OFF = 1,         // plain
    SSL_CONNECTING = 2,  // handshaking
    SSL_CONNECTED = 3,
};

// Whether a socket's bytes travel over RDMA: RDMA_UNKNOWN while an RDMA socket's handshake has
// not decided, RDMA_OFF for every other socket and after a fall-back to TCP.
enum RdmaState {
    RDMA_ON = 0,
    RDMA_OFF = 1,
    RDMA_UNKNOWN = 2,
};

// The owner of a socket: told when the socket is recycled and asked how to probe a failed one.
// Implemented by the input messenger, a server's acceptor and the connect machinery. Not owned by
// the socket; it must outlive every socket it owns. Called from any thread.
class SocketUser {
public:
    virtual ~SocketUser() {}

    // Once, when the socket is recycled (the socket's user is already cleared).
    virtual void BeforeRecycle(Socket* socket) {}

    // Probes the peer of a failed socket: 0 when it is reachable again, else an error number
    // (ESTOP cancels the health check). The default connects once (Socket's own probe).
    virtual int CheckHealth(Socket* socket);

    // After the socket was revived under its old id. The default logs "Revived <socket>".
    virtual void AfterRevived(Socket* socket);
};

// An alternative transport beneath a socket (the fake connection of a stream): when a socket has
// one, its connects and writes go through it. Not owned by the socket.
class SocketConnection {
public:
    virtual ~SocketConnection() {}
    virtual void BeforeRecycle(Socket* socket) = 0;
    // The contract of Socket's own connect: the descriptor or -1; with on_connect the result
    // arrives later, exactly once, through on_connect(descriptor, error code, data).
    virtual int Connect(Socket* socket, const timespec* abstime,
                        int (*on_connect)(int fd, int error_code, void* data), void* data) = 0;
    // Write the fronts of the pieces in order; the bytes written or -1 with errno.
    virtual ssize_t CutMessageIntoFileDescriptor(int fd, base::IOBuf** pieces, size_t count) = 0;
    virtual ssize_t CutMessageIntoSSLChannel(SSL* ssl, base::IOBuf** pieces, size_t count) = 0;
};

// An application-level connect step run after the TCP connect and TLS handshake of a client socket
// and before its first write. Not owned by the socket.
class AppConnect {
public:
    virtual ~AppConnect() {}
    // Starts the step; calls done(error code, data) exactly once when it ends (0: connected).
    virtual void StartConnect(const Socket* socket, void (*done)(int error_code, void* data),
                              void* data) = 0;
    // At recycle: stop what StartConnect began.
    virtual void StopConnect(Socket* socket) = 0;
};

// TCP keepalive of a socket's descriptor; each value is applied only when positive.
struct SocketKeepaliveOptions {
    SocketKeepaliveOptions() : keepalive_idle_s(-1), keepalive_interval_s(-1), keepalive_count(-1) {}
    int keepalive_idle_s;
    int keepalive_interval_s;
    int keepalive_count;
};

// Creation options of a socket; copied whole into it.
struct SocketOptions {
    SocketOptions();

    // A connected or accepted descriptor, taken over by Socket::Create (closed by it on failure);
    // -1 for a client socket that connects on its first write.
    int fd;
    base::EndPoint remote_side;
    // Not owned.
    SocketUser* user;
    // Run by the processing zthread when input arrives; null: the descriptor is never registered
    // with an event dispatcher.
    void (*on_edge_triggered_events)(Socket* socket);
    // Seconds between health checks after a failure; 0 or less: no health check, no revival.
    int health_check_interval_s;
    // The socket frees ssl_ctx when it is recycled.
    bool owns_ssl_ctx;
    // Null: no TLS.
    SSL_CTX* ssl_ctx;
    // The socket gets an RDMA endpoint (rdma/rdma_endpoint.h) and tries RDMA after connecting.
    bool use_rdma;
    // Server name sent in a client's TLS handshake and checked against the server's certificate.
    std::string sni_name;
    // Handed to the zthreads that process this socket's input.
    zthread_keytable_pool_t* keytable_pool;
    // Not owned.
    SocketConnection* conn;
    // Not owned.
    AppConnect* app_connect;
    // The protocol parsing context the socket starts with; owned by the socket from Create on.
    Destroyable* initial_parsing_context;
    // Null: keepalive is left as the system has it.
    std::shared_ptr<SocketKeepaliveOptions> keepalive_options;
};

// One pending response of a protocol that matches responses to requests by their order.
struct PipelinedInfo {
    PipelinedInfo() { reset(); }
    void reset() {
        count = 0;
        with_auth = false;
        id_wait = INVALID_ZTHREAD_ID;
    }
    uint32_t count;
    bool with_auth;
    zthread_id_t id_wait;
};

// Bytes and messages through one endpoint (a main socket with its pooled and short sockets)
// during the last second and the last minute.
struct SocketStat {
    uint32_t in_size_s;
    uint32_t out_size_s;
    uint32_t in_num_messages_s;
    uint32_t out_num_messages_s;
    uint64_t in_size_m;
    uint64_t out_size_m;
    uint32_t in_num_messages_m;
    uint32_t out_num_messages_m;
};

// The stream layer's handler that fails a stream whose host socket failed. Installed once at
// start by the stream layer; until then streams registered on a socket are only forgotten.
typedef void (*HostSocketFailedHandler)(StreamId stream_id);
void SetHostSocketFailedHandler(HostSocketFailedHandler handler);

class Socket {
    friend class InputMessenger;
    friend class InputMessageBase;
    friend class SocketUser;
    friend class SocketPool;
    friend class SocketTestPeer;
    friend class StreamChannel;  // reads its own connection
    friend class rdma::RdmaConnect;
    friend class rdma::RdmaEndpoint;
    friend class rdma::RdmaEndpointTestPeer;
    friend void DereferenceSocket(Socket* socket);

public:
    // The descriptor value of a stream's fake socket: never closed nor registered.
    static const int STREAM_FAKE_FD = 2147483647;
    // The first value of the progress counter of an input handler (MoreReadEvents).
    static const int PROGRESS_INIT = 1;
    // The most responses one write may announce.
    static const uint32_t MAX_PIPELINED_COUNT = 32768;

    struct Forbidden {};
    struct WriteRequest;
    struct SharedPart;
    class EpollOutRequest;

    // Options of one write.
    struct WriteOptions {
        WriteOptions()
            : id_wait(INVALID_ZTHREAD_ID),
              abstime(nullptr),
              pipelined_count(0),
              with_auth(false),
              ignore_eovercrowded(false) {}

        // The call to report errors to and to put on the socket's wait list once the data is on
        // the wire, so that a failure of the connection fails the call.
        zthread_id_t id_wait;
        // Deadline of a connect started by this write; null: none.
        const timespec* abstime;
        // Responses this write expects, for protocols that match responses by order; at most
        // MAX_PIPELINED_COUNT.
        uint32_t pipelined_count;
        // The write carries an authentication request whose response the protocol handles.
        bool with_auth;
        // Accept the write even when the socket is overcrowded.
        bool ignore_eovercrowded;
    };

    // Only the pool constructs sockets.
    explicit Socket(Forbidden);
    ~Socket();

    // ---- Life cycle ----

    // Makes a socket and stores its id. 0, or -1 (logged). Takes over options.fd, an owned
    // ssl_ctx and the initial parsing context, also on failure.
    static int Create(const SocketOptions& options, SocketId* id);

    // 0 with a reference in *ptr when the id is current; -1 otherwise (*ptr untouched).
    static int Address(SocketId id, SocketUniquePtr* ptr);
    // As Address; also 1 with a reference when the socket is failed but not yet recycled.
    static int AddressFailedAsWell(SocketId id, SocketUniquePtr* ptr);
    // Looks without taking a reference: 0 current, 1 failed but not recycled, -1 otherwise; with
    // 0 or 1 stores the reference count into *nref when given.
    static int Status(SocketId id, int32_t* nref = nullptr);

    // Another reference to this socket, into *ptr.
    void ReAddress(SocketUniquePtr* ptr);

    // Marks the socket failed: 0 for the one call that did, -1 for every other (and for a socket
    // failed or recycled already). The code (EFAILEDSOCKET when 0) and the text go to every
    // pending write, every call waiting on the socket, and every later writer.
    int SetFailed(int error_code, const char* error_fmt, ...)
        __attribute__((format(printf, 3, 4)));
    // EFAILEDSOCKET without a text.
    int SetFailed();
    static int SetFailed(SocketId id);

    bool Failed() const;

    // Drops the reference Create added, at most once: -1 when dropped before. Without a failure,
    // the socket is recycled when the last holder lets go.
    int ReleaseAdditionalReference();

    // Makes sure the call `id` is told when this socket fails (at once when failed already).
    void NotifyOnFailed(zthread_id_t id);

    // ---- Writing ----

    // Queues the bytes of *data (left empty). 0 when queued, or when failed and the failure was
    // reported on options->id_wait; -1 with errno when failed without an id: EINVAL (empty data),
    // EOVERFLOW (pipelined_count too large), EOVERCROWDED (too many unwritten bytes), ENOMEM, or
    // the socket's failure code.
    int Write(base::IOBuf* data, const WriteOptions* options = nullptr);
    // The same with a message rendered in the writing thread; *message is taken over in every
    // case (left null; a refused write discards it).
    int Write(SocketMessagePtr& message, const WriteOptions* options = nullptr);

    // The queue of pipelined responses: append, take the oldest (false when empty), put back at
    // the front.
    void PushPipelinedInfo(const PipelinedInfo& info);
    bool PopPipelinedInfo(PipelinedInfo* info);
    void GivebackPipelinedInfo(const PipelinedInfo& info);

    // Writes fail fast with EOVERCROWDED.
    bool is_overcrowded() const { return _overcrowded.load(std::memory_order_relaxed); }

    // ---- Input ----

    // Called by an event dispatcher: starts the one processing zthread unless it runs. 0 when
    // the event was taken; -1 when the id cannot be addressed or the socket has no descriptor.
    static int StartInputEvent(SocketId id, uint32_t epoll_events, const zthread_attr_t& attr);

    // Called by an input handler that drained the descriptor: true (with the new count in
    // *progress) when events arrived meanwhile and it must read again; false when it may end.
    bool MoreReadEvents(int* progress);

    // Called by an event dispatcher when a descriptor waited for becomes writable.
    static int HandleEpollOut(SocketId id);

    // ---- Authentication of the connection ----

    // 0 for the one caller that must authenticate the connection (it then calls
    // SetAuthentication); EINVAL for every other, with the result in *auth_error after waiting
    // for it.
    int FightAuthentication(int* auth_error);
    // Publishes the result; a non-zero code fails the socket.
    void SetAuthentication(int error_code);
    // Creates the context once (server side, when verification succeeds); null on a second call.
    AuthContext* mutable_auth_context();
    const AuthContext* auth_context() const { return _auth_context; }

    // ---- Progressive reads ----

    void read_will_be_progressive(ConnectionType type) { _connection_type_for_progressive_read = type; }
    bool is_read_progressive() const {
        return _connection_type_for_progressive_read != CONNECTION_TYPE_UNKNOWN;
    }
    // Called by the protocol when a progressively read body is complete and by the call when it
    // ends: the second call gives a pooled socket back to its pool or closes a short one.
    void OnProgressiveReadCompleted();

    // ---- Streams on this connection ----

    // 0, or -1 when the socket is failed.
    int AddStream(StreamId stream_id);
    // 0, or -1 when no stream was ever added.
    int RemoveStream(StreamId stream_id);

    // ---- TLS ----

    SSLState ssl_state() const { return _ssl_state.load(std::memory_order_relaxed); }
    bool is_ssl() const { return ssl_state() == SSL_CONNECTED; }
    // The peer's certificate of a connected TLS socket (the caller frees it with X509_free),
    // else null.
    X509* GetPeerCertificate() const;

    // ---- Pooled, short and agent sockets ----

    // A free pooled socket beside `main_socket` (or a new one). 0 or -1.
    static int GetPooledSocket(Socket* main_socket, SocketUniquePtr* pooled_socket);
    // Gives a pooled socket back when its call is done. 0, or -1 (the socket is failed then).
    int ReturnToPool();
    // A new socket beside `main_socket`, closed by its call when done. 0 or -1.
    static int GetShortSocket(Socket* main_socket, SocketUniquePtr* short_socket);
    // The one extra connection kept beside this main socket, made when missing or when
    // check_fn rejects it. 0 or -1.
    int GetAgentSocket(SocketUniquePtr* out, bool (*check_fn)(Socket*));
    // The agent socket when it exists and can be addressed: 0, else -1.
    int PeekAgentSocket(SocketUniquePtr* out) const;
    // The ids of the free pooled sockets, at most max_count (0: all).
    void ListPooledSockets(std::vector<SocketId>* out, size_t max_count = 0);
    // False without a pool.
    bool GetPooledSocketStats(int* numfree, int* numinflight);
    // Attaches this socket to the statistics and pool of main_socket.
    void ShareStats(Socket* main_socket);
    SocketId main_socket_id() const;
    bool is_main_socket() const;
    // When no data moved for more than idle_seconds: a socket marked fail_me_at_server_stop is
    // failed with EUNUSED, any other only loses its additional reference. 0 when not idle, else
    // the result of that action.
    int ReleaseReferenceIfIdle(int idle_seconds);

    // ---- Statistics and description ----

    void AddInputBytes(size_t bytes);
    void AddInputMessages(size_t count);
    // Called once a second by one thread.
    void UpdateStatsEverySecond(int64_t now_ms);
    // Zeroes without statistics.
    void GetStat(SocketStat* stat) const;
    // "fd=<fd> SocketId=<id>@<peer>@<local port>".
    std::string description() const;
    // The whole state of a socket, for the built-in sockets page.
    static void DebugSocket(std::ostream& os, SocketId id);

    // ---- Accessors ----

    SocketId id() const { return _this_id; }
    int fd() const { return _fd.load(std::memory_order_relaxed); }
    const base::EndPoint& remote_side() const { return _remote_side; }
    const base::EndPoint& local_side() const { return _local_side; }
    SocketUser* user() const { return _user; }
    SocketConnection* conn() const { return _conn; }
    void set_conn(SocketConnection* conn) { _conn = conn; }
    AppConnect* app_connect() const { return _app_connect; }
    int health_check_interval() const { return _health_check_interval_s; }
    int health_check_count() const { return _hc_count; }
    zthread_keytable_pool_t* keytable_pool() const { return _keytable_pool; }
    RdmaState rdma_state() const { return _rdma_state; }
    // When the current descriptor was set (microseconds since the epoch); -1 before.
    int64_t reset_fd_real_us() const { return _reset_fd_real_us; }

    // The protocol state kept between reads; the socket destroys the replaced one.
    void reset_parsing_context(Destroyable* context);
    // Hands the context to the caller (the socket keeps none).
    Destroyable* release_parsing_context();
    Destroyable* parsing_context() const { return _parsing_context.load(std::memory_order_consume); }
    // Installs `context` when the slot is empty, else destroys it: for protocols whose context a
    // writer and the reader may both create first. The context in the slot afterwards.
    Destroyable* initialize_parsing_context(Destroyable* context) {
        Destroyable* expected = nullptr;
        if (_parsing_context.compare_exchange_strong(expected, context,
                                                     std::memory_order_acq_rel)) {
            return context;
        }
        context->Destroy();
        return expected;
    }

    void set_correlation_id(uint64_t correlation_id) { _correlation_id = correlation_id; }
    uint64_t correlation_id() const { return _correlation_id; }
    void set_preferred_index(int index) { _preferred_index = index; }
    int preferred_index() const { return _preferred_index; }
    // IP type of service of descriptors set afterwards; used when positive.
    void set_type_of_service(int tos) { _tos = tos; }
    void fail_me_at_server_stop() { _fail_me_at_server_stop = true; }
    bool shall_fail_me_at_server_stop() const { return _fail_me_at_server_stop; }
    void SetLogOff() { _logoff_flag.store(true, std::memory_order_relaxed); }
    bool IsLogOff() const { return _logoff_flag.load(std::memory_order_relaxed); }
    // The additional reference was released.
    bool DidReleaseAdditionalRereference() const {
        return _recycle_flag.load(std::memory_order_relaxed);
    }
    // This socket was made by the client-side input messenger.
    bool CreatedByConnect() const;

private:
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Lifecycle.
    int Dereference();
    // Gives back the reference a failed Address took; ver1 is the version it saw.
    void UndoAddress(SocketId id, uint32_t ver1);
    // Swaps the reference word from expected_vref (a count of 0) to the recycled version; the one
    // caller that does recycles the socket and gives the slot of id back, and gets true.
    bool TryRecycle(SocketId id, uint64_t expected_vref, uint32_t recycled_version);
    void Revive();
    void OnRecycle();
    // Takes fd (0) or leaves it to the caller (-1, the socket then has no descriptor).
    int ResetFileDescriptor(int fd);
    void EnableKeepaliveIfNeeded(int fd);
    void WakeAsEpollOut();

    // Writing.
    // A request for a write with these options, or null with the result of Write in *rc.
    WriteRequest* NewWriteRequest(const WriteOptions& options, int* rc);
    int StartWrite(WriteRequest* req, const WriteOptions& options);
    static void* KeepWrite(void* arg);
    ssize_t DoWrite(WriteRequest* req);
    bool IsWriteComplete(WriteRequest* old_head, bool singular_node, WriteRequest** new_tail);
    void ReturnSuccessfulWriteRequest(WriteRequest* req);
    void ReturnFailedWriteRequest(WriteRequest* req, int error_code, const std::string& error_text);
    WriteRequest* ReleaseWriteRequestsExceptLast(WriteRequest* req, int error_code,
                                                 const std::string& error_text);
    void ReleaseAllFailedWriteRequests(WriteRequest* req);
    int ConductError(zthread_id_t id_wait);
    // The failure code (EFAILEDSOCKET when none was stored) and text.
    void GetFailure(int* error_code, std::string* error_text);
    void AddOutputBytes(size_t bytes);
    void AddOutputMessages(size_t count);
    // Bytes accepted and not yet written; the socket is overcrowded from the limit on.
    void AddUnwrittenBytes(size_t bytes);
    void CancelUnwrittenBytes(size_t bytes);
    // The queue of pipelined responses, made on first use; under _pipeline_mutex.
    std::deque<PipelinedInfo>* PipelineQueue();
    // TLS records wait in the session's write buffer.
    bool HasUnflushedTLSBytes();

    // Connecting.
    int Connect(const timespec* abstime, int (*on_connect)(int, int, void*), void* data);
    int ConnectIfNot(const timespec* abstime, WriteRequest* req);
    int CheckConnected(int fd);
    static int KeepWriteIfConnected(int fd, int error_code, void* data);
    static void CheckConnectedAndKeepWrite(int fd, int error_code, void* data);
    static void AfterAppConnected(int error_code, void* data);
    int WaitEpollOut(int fd, bool pollin, const timespec* abstime);
    int HandleEpollOutRequest(int error_code, EpollOutRequest* req);
    static void HandleEpollOutTimeout(void* arg);
    int SSLHandshake(int fd, bool server_mode);
    void FreeSSLSession();
    // Runs call (a read or write of the TLS session) with _ssl_session_mutex held; errno stays
    // as the call left it.
    template <typename Call>
    ssize_t CallOnSSLSession(const Call& call) {
        pthread_mutex_lock(&_ssl_session_mutex);
        const ssize_t result = call();
        const int saved_errno = errno;
        pthread_mutex_unlock(&_ssl_session_mutex);
        errno = saved_errno;
        return result;
    }
    void set_ssl_state(SSLState state) { _ssl_state.store(state, std::memory_order_relaxed); }

    // Input.
    static void* ProcessEvent(void* arg);
    ssize_t DoRead(size_t size_hint);
    void ResetAllStreams();
    // Gives back one count of _ninprocess; the last one after the end of file fails the socket
    // with EEOF.
    void ReleaseInProcess();

    // Health check.
    static void* HealthCheckThread(void* arg);
    int WaitAndReset(int32_t expected_nref);
    int CheckHealth();
    // Unregisters, closes and uncounts (for a client connection) the descriptor the socket holds,
    // if any.
    void CloseFileDescriptor(bool created_by_connect);

    // Pooled sockets and statistics.
    SharedPart* GetSharedPart() const { return _shared_part.load(std::memory_order_consume); }
    SharedPart* GetOrNewSharedPart();

    std::atomic<uint64_t> _versioned_ref;
    std::atomic<SharedPart*> _shared_part;
    std::atomic<int> _nevent;
    zthread_keytable_pool_t* _keytable_pool;
    std::atomic<int> _fd;
    int _tos;
    int64_t _reset_fd_real_us;
    base::EndPoint _remote_side;
    base::EndPoint _local_side;
    void (*_on_edge_triggered_events)(Socket*);
    SocketOptions _options;
    SocketUser* _user;
    SocketConnection* _conn;
    AppConnect* _app_connect;
    SocketId _this_id;
    int _preferred_index;
    int _hc_count;
    uint32_t _last_msg_size;
    uint32_t _avg_msg_size;
    base::IOPortal _read_buf;
    // CPU clock, microseconds.
    std::atomic<int64_t> _last_readtime_us;
    std::atomic<Destroyable*> _parsing_context;
    uint64_t _correlation_id;
    int _health_check_interval_s;
    // Messages in processing plus one for the reading side; bit 31 marks a received end of file.
    std::atomic<uint32_t> _ninprocess;
    // 0 until authenticated; then bit 32 set and the result in the low 32 bits.
    std::atomic<uint64_t> _auth_flag_error;
    zthread_id_t _auth_id;
    AuthContext* _auth_context;
    std::atomic<SSLState> _ssl_state;
    SSL* _ssl_session;
    // A TLS session is not safe for a read and a write at once: the reading and the writing
    // zthread take turns on it.
    pthread_mutex_t _ssl_session_mutex;
    ConnectionType _connection_type_for_progressive_read;
    std::atomic<bool> _controller_released_socket;
    std::atomic<bool> _overcrowded;
    bool _fail_me_at_server_stop;
    std::atomic<bool> _logoff_flag;
    std::atomic<bool> _recycle_flag;
    // Guarded by _id_wait_list_mutex.
    int _error_code;
    std::string _error_text;
    std::atomic<SocketId> _agent_socket_id;
    pthread_mutex_t _pipeline_mutex;
    std::deque<PipelinedInfo>* _pipeline_q;
    pthread_mutex_t _id_wait_list_mutex;
    zthread_id_list_t _id_wait_list;
    // CPU clock, microseconds.
    std::atomic<int64_t> _last_writetime_us;
    std::atomic<int64_t> _unwritten_bytes;
    // Bumped on writability and on failure; writers waiting for the descriptor wait on it.
    std::atomic<int>* _epollout_zutex;
    // Null when no write is in progress, else the request pushed last.
    std::atomic<WriteRequest*> _write_head;
    pthread_mutex_t _stream_mutex;
    std::set<StreamId>* _stream_set;
    // Owned; null without use_rdma.
    rdma::RdmaEndpoint* _rdma_ep;
    RdmaState _rdma_state;
    std::shared_ptr<SocketKeepaliveOptions> _keepalive_options;
    // Wall clock, microseconds; 0 when no message is partly read.
    int64_t _incomplete_msg_read_begin_time_us;
};

std::ostream& operator<<(std::ostream& os, const Socket& socket);

// The number of client connections made by this process that are connected now.
int64_t GetChannelConnectionCount();

}  // namespace rpc
}  // namespace zelno
