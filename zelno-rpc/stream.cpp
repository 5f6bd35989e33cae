// Streams: the Stream object behind every stream id, the user's functions and the call's side of
// a request stream.

#include "zelno-rpc/stream.h"

#include <errno.h>
#include <inttypes.h>

#include <memory>
#include <mutex>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/errno.h"
#include "base/logging.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/controller_private_accessor.h"
#include "zelno-rpc/details/stream_impl.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/policy/most_common_message.h"
#include "zelno-rpc/policy/streaming_rpc_protocol.h"
#include "zelno-rpc/policy/zelno_rpc_protocol.h"
#include "zelno-rpc/protocol.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {

DECLARE_bool(usercode_in_pthread);

namespace {

// The idle timer's mark in the consumer queue.
base::IOBuf* const TIMEOUT_TASK = reinterpret_cast<base::IOBuf*>(-1L);
// Batches up to this many messages are gathered on the consumer's stack.
const size_t MAX_STACK_BATCH = 256;

// A failed host socket closes the streams it carries.
void FailStreamOfFailedHost(StreamId stream_id) { Stream::SetFailed(stream_id); }

std::once_flag g_install_host_handler_once;

const zthread_attr_t& UserCodeAttr() {
    return FLAGS_usercode_in_pthread ? ZTHREAD_ATTR_PTHREAD : ZTHREAD_ATTR_NORMAL;
}

// Runs fn in a new zthread, or in place when none can be started.
template <typename Task>
void RunInNewThread(Task* task, bool urgent, const zthread_attr_t& attr, const char* log_text) {
    auto run = [](void* arg) -> void* {
        std::unique_ptr<Task> owned(static_cast<Task*>(arg));
        owned->Run();
        return nullptr;
    };
    zthread_t tid;
    const int rc = urgent ? zthread_start_urgent(&tid, &attr, run, task)
                          : zthread_start_background(&tid, &attr, run, task);
    if (rc != 0) {
        LOG(FATAL) << log_text << berror(rc);
        run(task);
    }
}

struct ConnectCall {
    int (*on_connect)(int fd, int error_code, void* data);
    int error_code;
    void* arg;
    void Run() {
        on_connect(error_code == 0 ? Socket::STREAM_FAKE_FD : -1, error_code, arg);
    }
};

}  // namespace

struct Stream::WritableMeta {
    OnWritable on_writable;
    StreamId id;
    void* arg;
    int error_code;
    bool new_thread;
    bool has_timer;
    zthread_timer_t timer;
    void Run() { on_writable(id, arg, error_code); }
};

StreamOptions::StreamOptions()
    : max_buf_size(2 * 1024 * 1024), idle_timeout_ms(-1), messages_in_batch(128),
      handler(nullptr) {}

// ---------------------------------------------------------------------------- creation

Stream::Stream(const StreamOptions& options)
    : _host_socket(nullptr), _fake_socket_weak_ref(nullptr), _id(INVALID_STREAM_ID),
      _options(options), _connected(false), _closed(false), _has_remote_settings(false),
      _idle_timer(0), _has_idle_timer(false), _produced(0), _remote_consumed(0),
      _local_consumed(0), _parse_rpc_response(false), _pending_buf(nullptr) {
    if (_options.messages_in_batch == 0) {
        _options.messages_in_batch = 1;
    }
    _consumer_queue.value = 0;
}

Stream::~Stream() {
    if (host_socket() != nullptr) {
        LOG(FATAL) << "Check failed: _host_socket == NULL. ";
    }
    delete _pending_buf;
}

int Stream::Create(const StreamOptions& options, const StreamSettings* remote_settings,
                   StreamId* id) {
    std::call_once(g_install_host_handler_once,
                   [] { SetHostSocketFailedHandler(FailStreamOfFailedHost); });
    Stream* s = new Stream(options);
    if (remote_settings != nullptr) {
        s->_remote_settings.CopyFrom(*remote_settings);
        s->_has_remote_settings = true;
    }
    s->_parse_rpc_response = remote_settings == nullptr;
    s->_writable_wait_list.reserve(8);
    ::zthread::ExecutionQueueOptions queue_options;
    queue_options.zthread_attr = UserCodeAttr();
    queue_options.urgent = false;
    queue_options.max_tasks_size = s->_options.messages_in_batch;
    if (::zthread::execution_queue_start(&s->_consumer_queue, &queue_options, Consume, s) != 0) {
        LOG(FATAL) << "Fail to create ExecutionQueue";
        delete s;
        return -1;
    }
    SocketOptions socket_options;
    socket_options.conn = s;
    SocketId fake_id = INVALID_SOCKET_ID;
    if (Socket::Create(socket_options, &fake_id) != 0) {
        // Stopping the queue frees the stream in the queue's last run.
        s->BeforeRecycle(nullptr);
        return -1;
    }
    SocketUniquePtr fake_socket;
    if (Socket::Address(fake_id, &fake_socket) != 0) {
        LOG(FATAL) << "Check failed: 0 == Socket::Address(fake_sock_id, &ptr). ";
        return -1;
    }
    s->_fake_socket_weak_ref = fake_socket.get();
    s->_id = fake_id;
    *id = fake_id;
    return 0;
}

int Stream::SetFailed(StreamId id) {
    SocketUniquePtr socket;
    if (Socket::AddressFailedAsWell(id, &socket) == -1) {
        return 0;
    }
    Stream* s = dynamic_cast<Stream*>(socket->conn());
    if (s != nullptr) {
        s->Close();
    }
    return 0;
}

Stream* Stream::Address(StreamId id, SocketUniquePtr* fake_socket) {
    if (Socket::Address(id, fake_socket) != 0) {
        return nullptr;
    }
    return dynamic_cast<Stream*>((*fake_socket)->conn());
}

void Stream::FillSettings(StreamSettings* settings) const {
    settings->set_stream_id(static_cast<int64_t>(_id));
    settings->set_need_feedback(_options.max_buf_size > 0);
    settings->set_writable(_options.handler != nullptr);
}

// ---------------------------------------------------------------------- binding, connecting

int Stream::SetHostSocket(Socket* host) {
    SocketUniquePtr reference;
    host->ReAddress(&reference);
    Socket* expected = nullptr;
    if (!_host_socket.compare_exchange_strong(expected, reference.get(),
                                              std::memory_order_acq_rel)) {
        LOG(FATAL) << "SetHostSocket has already been called";
        return -1;
    }
    if (host->AddStream(_id) != 0) {
        _host_socket.store(nullptr, std::memory_order_release);
        return -1;
    }
    // The stream's reference keeps the connection open: a stopping server must fail it, or it
    // would wait for the peer to close.
    host->fail_me_at_server_stop();
    // Kept until the consumer's last run.
    reference.release();
    return 0;
}

void Stream::SetConnected(const StreamSettings* remote_settings) {
    _connect_mutex.lock();
    if (_closed) {
        _connect_mutex.unlock();
        // Closed while the handshake was under way: the peer learns of this stream only now, and
        // the recycling that would tell it has seen no connection.
        const int64_t remote_id = remote_settings != nullptr ? remote_settings->stream_id()
                                                             : _remote_settings.stream_id();
        if (host_socket() != nullptr && (remote_settings != nullptr || _has_remote_settings)) {
            policy::SendStreamClose(host_socket(), remote_id, static_cast<int64_t>(_id));
        }
        return;
    }
    if (_connected) {
        LOG(FATAL) << "Check failed: !_connected. ";
        _connect_mutex.unlock();
        return;
    }
    if (host_socket() == nullptr) {
        LOG(FATAL) << "Check failed: _host_socket != NULL. ";
    }
    if (remote_settings != nullptr) {
        if (_has_remote_settings) {
            LOG(FATAL) << "Check failed: !_remote_settings. ";
        } else {
            _remote_settings.MergeFrom(*remote_settings);
            _has_remote_settings = true;
        }
    } else if (!_has_remote_settings) {
        LOG(FATAL) << "Check failed: _remote_settings. ";
    }
    VLOG(99) << "stream=" << _id << " is connected to stream_id=" << _remote_settings.stream_id()
             << " at host_socket=" << host_socket();
    _connected = true;
    _connect_meta.ec = 0;
    TriggerOnConnectIfNeed();
    if (remote_settings == nullptr) {
        StartIdleTimer();
    }
}

void Stream::SetConnected() { SetConnected(nullptr); }

int Stream::Connect(Socket* socket, const timespec* /*abstime*/,
                    int (*on_connect)(int fd, int error_code, void* data), void* data) {
    if (socket->id() != _id) {
        LOG(FATAL) << "Check failed: ptr->id() == _id. ";
    }
    _connect_mutex.lock();
    if (_connect_meta.on_connect != nullptr) {
        _connect_mutex.unlock();
        LOG(FATAL) << "Connect is supposed to be called once";
        return -1;
    }
    _connect_meta.on_connect = on_connect;
    _connect_meta.arg = data;
    if (_connected || _closed) {
        if (_closed && !_connected) {
            _connect_meta.ec = ECONNRESET;
        }
        TriggerOnConnectIfNeed();
        return 0;
    }
    _connect_mutex.unlock();
    return 0;
}

void Stream::TriggerOnConnectIfNeed() {
    if (_connect_meta.on_connect == nullptr || _connect_meta.arg == nullptr) {
        _connect_mutex.unlock();
        return;
    }
    ConnectCall* call = new ConnectCall{_connect_meta.on_connect, _connect_meta.ec,
                                        _connect_meta.arg};
    // The connect ran; on_connect stays set so that a second Connect is refused.
    _connect_meta.arg = nullptr;
    _connect_mutex.unlock();
    RunInNewThread(call, true, ZTHREAD_ATTR_NORMAL, "Fail to start zthread, ");
}

void Stream::Close() {
    SocketUniquePtr fake_socket;
    if (Socket::Address(_id, &fake_socket) == 0) {
        fake_socket->SetFailed();
    }
    _connect_mutex.lock();
    if (_closed) {
        _connect_mutex.unlock();
        return;
    }
    _closed = true;
    if (_connected) {
        _connect_mutex.unlock();
        return;
    }
    _connect_meta.ec = ECONNRESET;
    TriggerOnConnectIfNeed();
}

// ---------------------------------------------------------------------------------- sending

int Stream::AppendIfNotFull(Socket* fake_socket, const base::IOBuf& message) {
    const int64_t size = static_cast<int64_t>(message.size());
    if (_options.max_buf_size > 0) {
        std::lock_guard<::zthread::Mutex> guard(_congestion_mutex);
        if (_produced >= _remote_consumed + _options.max_buf_size) {
            VLOG(99) << "Stream=" << _id << " is full" << "_produced=" << _produced
                     << " _remote_consumed=" << _remote_consumed
                     << " gap=" << _produced - _remote_consumed
                     << " max_buf_size=" << _options.max_buf_size;
            return EAGAIN;
        }
        _produced += size;
    }
    base::IOBuf copied(message);
    if (fake_socket->Write(&copied) != 0) {
        const int error = errno;
        LOG(WARNING) << "Fail to write to _fake_socket, " << berror(error);
        if (_options.max_buf_size > 0) {
            std::lock_guard<::zthread::Mutex> guard(_congestion_mutex);
            _produced -= size;
        }
        return error;
    }
    return 0;
}

ssize_t Stream::CutMessageIntoFileDescriptor(int /*fd*/, base::IOBuf** pieces, size_t count) {
    Socket* host = host_socket();
    if (host == nullptr) {
        LOG(FATAL) << "Not connected";
        errno = EBADF;
        return -1;
    }
    if (!_remote_settings.writable()) {
        LOG(WARNING) << "The remote side of Stream=" << _id << "->" << _remote_settings.stream_id()
                     << "@" << host->remote_side() << " doesn't have a handler";
        errno = EBADF;
        return -1;
    }
    base::IOBuf out;
    ssize_t total = 0;
    StreamFrameMeta meta;
    meta.set_stream_id(_remote_settings.stream_id());
    meta.set_source_stream_id(static_cast<int64_t>(_id));
    meta.set_frame_type(FRAME_TYPE_DATA);
    meta.set_has_continuation(false);
    for (size_t i = 0; i < count; ++i) {
        policy::PackStreamMessage(&out, meta, pieces[i]);
        total += static_cast<ssize_t>(pieces[i]->size());
        pieces[i]->clear();
    }
    if (WriteToHostSocket(&out) != 0) {
        // The messages are lost: the fake socket fails with this error, which closes the stream
        // and tells its writers.
        if (errno == EAGAIN || errno == 0) {
            errno = EFAILEDSOCKET;
        }
        return -1;
    }
    return total;
}

ssize_t Stream::CutMessageIntoSSLChannel(SSL* /*ssl*/, base::IOBuf** /*pieces*/,
                                         size_t /*count*/) {
    LOG(FATAL) << "Check failed: false. Stream does not support SSL";
    errno = EINVAL;
    return -1;
}

int Stream::WriteToHostSocket(base::IOBuf* frames) {
    Socket* host = host_socket();
    int64_t sleep_us = 250;
    while (host->Write(frames) != 0) {
        if (errno != EOVERCROWDED) {
            return -1;
        }
        sleep_us = sleep_us * 2 > 2000 ? 2000 : sleep_us * 2;
        zthread_usleep(static_cast<uint64_t>(sleep_us));
    }
    return 0;
}

void Stream::SendFeedback(int64_t consumed_total) {
    StreamFrameMeta meta;
    meta.set_stream_id(_remote_settings.stream_id());
    meta.set_source_stream_id(static_cast<int64_t>(_id));
    meta.set_frame_type(FRAME_TYPE_FEEDBACK);
    meta.mutable_feedback()->set_consumed_size(consumed_total);
    base::IOBuf out;
    policy::PackStreamMessage(&out, meta, nullptr);
    WriteToHostSocket(&out);
}

// -------------------------------------------------------------------------------- receiving

int Stream::OnReceived(const StreamFrameMeta& frame_meta, base::IOBuf* data, Socket* sock) {
    Socket* host = host_socket();
    if (host == nullptr) {
        if (SetHostSocket(sock) != 0) {
            return -1;
        }
    } else if (host != sock) {
        // Stream ids are addresses in this process: only the connection that carries the stream
        // may speak for it.
        LOG(WARNING) << "Stream=" << _id << " bound to " << host->description()
                     << " dropped a frame from " << sock->description();
        return -1;
    }
    switch (frame_meta.frame_type()) {
    case FRAME_TYPE_FEEDBACK:
        if (!data->empty()) {
            LOG(WARNING) << "Stream=" << _id << " dropped a feedback frame with " << data->size()
                         << " bytes of data from " << sock->description();
            return -1;
        }
        SetRemoteConsumed(frame_meta.feedback().consumed_size());
        return 0;
    case FRAME_TYPE_DATA: {
        const size_t pending = _pending_buf != nullptr ? _pending_buf->size() : 0;
        if (pending + data->size() > FLAGS_max_body_size) {
            LOG(WARNING) << "Stream=" << _id << " got a message longer than max_body_size="
                         << FLAGS_max_body_size << " from " << sock->description()
                         << ", closing the stream";
            delete _pending_buf;
            _pending_buf = nullptr;
            Close();
            return -1;
        }
        if (_pending_buf == nullptr) {
            _pending_buf = new base::IOBuf;
            _pending_buf->swap(*data);
        } else {
            _pending_buf->append(*data);
        }
        if (frame_meta.has_continuation()) {
            return 0;
        }
        base::IOBuf* message = _pending_buf;
        _pending_buf = nullptr;
        if (::zthread::execution_queue_execute(_consumer_queue, message) != 0) {
            LOG(WARNING) << "Fail to push into channel of stream=" << _id;
            delete message;
            Close();
        }
        return 0;
    }
    case FRAME_TYPE_RST:
        VLOG(99) << "stream=" << _id << " recevied rst frame";
        Close();
        return 0;
    case FRAME_TYPE_CLOSE:
        VLOG(99) << "stream=" << _id << " recevied close frame";
        Close();
        return 0;
    case FRAME_TYPE_UNKNOWN:
        VLOG(99) << "Received unknown frame";
        return -1;
    }
    return 0;
}

void Stream::SetRemoteConsumed(int64_t consumed_total) {
    if (_options.max_buf_size <= 0) {
        // The peer reports although this side asked for nothing.
        VLOG(99) << "Stream=" << _id << " ignores feedback without flow control";
        return;
    }
    std::vector<zthread_id_t> waiters;
    {
        std::lock_guard<::zthread::Mutex> guard(_congestion_mutex);
        if (consumed_total <= _remote_consumed) {
            return;
        }
        const bool was_full = _produced >= _remote_consumed + _options.max_buf_size;
        _remote_consumed = consumed_total;
        const bool is_full = _produced >= _remote_consumed + _options.max_buf_size;
        if (was_full && !is_full) {
            waiters.swap(_writable_wait_list);
        }
    }
    for (zthread_id_t id : waiters) {
        zthread_id_error(id, 0);
    }
}

int Stream::Consume(void* meta, ::zthread::TaskIterator<base::IOBuf*>& iter) {
    Stream* s = static_cast<Stream*>(meta);
    s->StopIdleTimer();
    if (iter.is_queue_stopped()) {
        // The connection is let go only after on_closed: a server waiting for its connections
        // to end thereby also waits for its handlers to hear of the end.
        if (s->_options.handler != nullptr) {
            s->_options.handler->on_closed(s->_id);
        }
        DereferenceSocket(s->_host_socket.exchange(nullptr, std::memory_order_acq_rel));
        delete s;
        return 0;
    }
    const size_t capacity = s->_options.messages_in_batch;
    base::IOBuf* stack_batch[MAX_STACK_BATCH];
    std::unique_ptr<base::IOBuf*[]> heap_batch;
    base::IOBuf** batch = stack_batch;
    if (capacity > MAX_STACK_BATCH) {
        heap_batch.reset(new base::IOBuf*[capacity]);
        batch = heap_batch.get();
    }
    size_t count = 0;
    int64_t total_bytes = 0;
    bool saw_timeout = false;
    for (; iter; ++iter) {
        base::IOBuf* task = *iter;
        if (task == TIMEOUT_TASK) {
            saw_timeout = true;
            continue;
        }
        if (s->_parse_rpc_response) {
            s->_parse_rpc_response = false;
            s->HandleRpcResponse(task);
            continue;
        }
        if (count == capacity) {
            s->DeliverBatch(batch, &count);
        }
        batch[count++] = task;
        total_bytes += static_cast<int64_t>(task->size());
    }
    if (s->_options.handler != nullptr && saw_timeout && total_bytes == 0) {
        s->_options.handler->on_idle_timeout(s->_id);
    }
    s->DeliverBatch(batch, &count);
    if (total_bytes > 0) {
        bool need_feedback = false;
        {
            std::lock_guard<::zthread::Mutex> guard(s->_connect_mutex);
            need_feedback = s->_has_remote_settings && s->_remote_settings.need_feedback() &&
                            s->host_socket() != nullptr;
        }
        if (need_feedback) {
            s->_local_consumed += total_bytes;
            s->SendFeedback(s->_local_consumed);
        }
    }
    s->StartIdleTimer();
    return 0;
}

void Stream::DeliverBatch(base::IOBuf** batch, size_t* count) {
    if (*count == 0) {
        return;
    }
    if (_options.handler != nullptr) {
        _options.handler->on_received_messages(_id, batch, *count);
    }
    for (size_t i = 0; i < *count; ++i) {
        delete batch[i];
    }
    *count = 0;
}

void Stream::HandleRpcResponse(base::IOBuf* response_buf) {
    std::unique_ptr<base::IOBuf> owned(response_buf);
    Socket* host = host_socket();
    if (_has_remote_settings || host == nullptr) {
        LOG(FATAL) << "Check failed: !_remote_settings && _host_socket != NULL. ";
        return;
    }
    ParseResult result = policy::ParseRpcMessage(response_buf, host, true, nullptr);
    if (!result.is_ok() || result.message() == nullptr) {
        LOG(WARNING) << "Fail to parse the response of stream=" << _id << " from "
                     << host->description() << ", closing the stream";
        Close();
        return;
    }
    SocketUniquePtr host_reference;
    host->ReAddress(&host_reference);
    const int64_t cpuwide_us = base::cpuwide_time_us();
    result.message()->AdoptSocket(std::move(host_reference), cpuwide_us,
                                  base::gettimeofday_us() - cpuwide_us);
    policy::ProcessRpcResponse(result.message());
}

// ------------------------------------------------------------------------------ idle timer

void Stream::StartIdleTimer() {
    if (_options.idle_timeout_ms < 0) {
        return;
    }
    std::lock_guard<::zthread::Mutex> guard(_connect_mutex);
    if (_has_idle_timer) {
        return;
    }
    const int64_t due_us = base::gettimeofday_us() + _options.idle_timeout_ms * 1000L;
    if (zthread_timer_add(&_idle_timer, base::microseconds_to_timespec(due_us), OnIdleTimeout,
                          reinterpret_cast<void*>(_consumer_queue.value)) != 0) {
        LOG(WARNING) << "Fail to add timer";
        return;
    }
    _has_idle_timer = true;
}

void Stream::StopIdleTimer() {
    if (_options.idle_timeout_ms < 0) {
        return;
    }
    std::lock_guard<::zthread::Mutex> guard(_connect_mutex);
    if (_has_idle_timer) {
        zthread_timer_del(_idle_timer);
        _has_idle_timer = false;
    }
}

void Stream::OnIdleTimeout(void* queue_id) {
    ::zthread::ExecutionQueueId<base::IOBuf*> id;
    id.value = reinterpret_cast<uint64_t>(queue_id);
    // A stopped queue refuses: the stream is closing.
    ::zthread::execution_queue_execute(id, TIMEOUT_TASK);
}

// ------------------------------------------------------------------------- waiting for room

void Stream::Wait(OnWritable on_writable, void* arg, const timespec* due_time, bool new_thread,
                  zthread_id_t* join_id) {
    WritableMeta* wm = new WritableMeta{on_writable, _id, arg, 0, new_thread, false, 0};
    zthread_id_t wait_id;
    const int rc = zthread_id_create(&wait_id, wm, TriggerOnWritable);
    if (rc != 0) {
        LOG(FATAL) << "Fail to create zthread_id, " << berror(rc);
        wm->error_code = rc;
        wm->Run();
        delete wm;
        return;
    }
    if (join_id != nullptr) {
        *join_id = wait_id;
    }
    zthread_id_lock(wait_id, nullptr);
    if (due_time != nullptr) {
        const int timer_rc = zthread_timer_add(&wm->timer, *due_time, OnWaitTimedOut,
                                               reinterpret_cast<void*>(wait_id.value));
        if (timer_rc != 0) {
            LOG(ERROR) << "Fail to add timer, " << berror(timer_rc);
            TriggerOnWritable(wait_id, wm, timer_rc);
            return;
        }
        wm->has_timer = true;
    }
    _congestion_mutex.lock();
    if (_options.max_buf_size <= 0 || _produced < _remote_consumed + _options.max_buf_size) {
        _congestion_mutex.unlock();
        TriggerOnWritable(wait_id, wm, 0);
        return;
    }
    _writable_wait_list.push_back(wait_id);
    _congestion_mutex.unlock();
    zthread_id_unlock(wait_id);
}

int Stream::TriggerOnWritable(zthread_id_t id, void* data, int error_code) {
    WritableMeta* wm = static_cast<WritableMeta*>(data);
    if (wm->has_timer) {
        zthread_timer_del(wm->timer);
    }
    wm->error_code = error_code;
    if (wm->new_thread) {
        RunInNewThread(wm, false, UserCodeAttr(), "Fail to start zthread");
    } else {
        wm->Run();
        delete wm;
    }
    return zthread_id_unlock_and_destroy(id);
}

void Stream::OnWaitTimedOut(void* id_value) {
    zthread_id_t id;
    id.value = reinterpret_cast<uint64_t>(id_value);
    zthread_id_error(id, ETIMEDOUT);
}

// ---------------------------------------------------------------------------------- the end

void Stream::BeforeRecycle(Socket* /*socket*/) {
    std::vector<zthread_id_t> waiters;
    {
        std::lock_guard<::zthread::Mutex> guard(_congestion_mutex);
        waiters.swap(_writable_wait_list);
    }
    for (zthread_id_t id : waiters) {
        zthread_id_error(id, ECONNRESET);
    }
    bool connected = false;
    {
        std::lock_guard<::zthread::Mutex> guard(_connect_mutex);
        connected = _connected;
    }
    Socket* host = host_socket();
    if (connected) {
        VLOG(99) << "Send close frame";
        if (host == nullptr) {
            LOG(FATAL) << "Check failed: _host_socket != NULL. ";
        } else {
            policy::SendStreamClose(host, _remote_settings.stream_id(),
                                    static_cast<int64_t>(_id));
        }
    }
    if (host != nullptr) {
        host->RemoveStream(_id);
    }
    // The queue's last run frees this stream.
    ::zthread::execution_queue_stop(_consumer_queue);
}

// ------------------------------------------------------------------------ the user's functions

namespace {

// The common part of StreamCreate and StreamAccept once their own checks passed.
int CreateStreamOfCall(StreamId* out, const StreamOptions* options,
                       const StreamSettings* remote_settings) {
    const StreamOptions defaults;
    if (Stream::Create(options != nullptr ? *options : defaults, remote_settings, out) != 0) {
        LOG(ERROR) << "Fail to create stream";
        return -1;
    }
    return 0;
}

}  // namespace

int StreamCreate(StreamId* request_stream, Controller& cntl, const StreamOptions* options) {
    if (cntl.request_stream() != INVALID_STREAM_ID) {
        LOG(ERROR) << "Can't create request stream more than once";
        return -1;
    }
    if (request_stream == nullptr) {
        LOG(ERROR) << "request_stream is NULL";
        return -1;
    }
    if (CreateStreamOfCall(request_stream, options, nullptr) != 0) {
        return -1;
    }
    ControllerPrivateAccessor(&cntl).set_request_stream(*request_stream);
    return 0;
}

int StreamAccept(StreamId* response_stream, Controller& cntl, const StreamOptions* options) {
    if (cntl.response_stream() != INVALID_STREAM_ID) {
        LOG(ERROR) << "Can't create reponse stream more than once";
        return -1;
    }
    if (response_stream == nullptr) {
        LOG(ERROR) << "response_stream is NULL";
        return -1;
    }
    if (cntl.remote_stream_settings() == nullptr) {
        LOG(ERROR) << "No stream along with this request";
        return -1;
    }
    if (CreateStreamOfCall(response_stream, options, cntl.remote_stream_settings()) != 0) {
        return -1;
    }
    ControllerPrivateAccessor(&cntl).set_response_stream(*response_stream);
    return 0;
}

int StreamWrite(StreamId id, const base::IOBuf& message) {
    SocketUniquePtr fake_socket;
    Stream* s = Stream::Address(id, &fake_socket);
    if (s == nullptr) {
        return EINVAL;
    }
    return s->AppendIfNotFull(fake_socket.get(), message);
}

void StreamWait(StreamId id, const timespec* due_time,
                void (*on_writable)(StreamId id, void* arg, int error_code), void* arg) {
    SocketUniquePtr fake_socket;
    Stream* s = Stream::Address(id, &fake_socket);
    if (s == nullptr) {
        struct DeadStreamCall {
            void (*on_writable)(StreamId, void*, int);
            StreamId id;
            void* arg;
            void Run() { on_writable(id, arg, EINVAL); }
        };
        RunInNewThread(new DeadStreamCall{on_writable, id, arg}, false, ZTHREAD_ATTR_NORMAL,
                       "Fail to start zthread");
        return;
    }
    s->Wait(on_writable, arg, due_time, true, nullptr);
}

int StreamWait(StreamId id, const timespec* due_time) {
    SocketUniquePtr fake_socket;
    Stream* s = Stream::Address(id, &fake_socket);
    if (s == nullptr) {
        return EINVAL;
    }
    int result = 0;
    zthread_id_t join_id;
    s->Wait([](StreamId, void* arg, int error_code) { *static_cast<int*>(arg) = error_code; },
            &result, due_time, false, &join_id);
    fake_socket.reset();
    zthread_id_join(join_id);
    return result;
}

int StreamClose(StreamId id) { return Stream::SetFailed(id); }

// ------------------------------------------------------------------ the call's request stream

void Controller::HandleStreamConnection(Socket* host_socket) {
    if (_request_stream == INVALID_STREAM_ID) {
        if (_remote_stream_settings != nullptr) {
            // A server accepted a stream this call never offered: end it there.
            LOG(WARNING) << "The server sent stream settings for a call without stream";
            if (host_socket != nullptr) {
                policy::SendStreamRst(host_socket, _remote_stream_settings->stream_id());
            }
        }
        return;
    }
    if (!Failed()) {
        SocketUniquePtr stream_socket;
        Stream* s = Stream::Address(_request_stream, &stream_socket);
        if (s == nullptr) {
            SetFailed(EREQUEST, "Request stream=%" PRIu64 " was closed before responded",
                      _request_stream);
        } else if (_remote_stream_settings == nullptr) {
            SetFailed(EREQUEST, "The server didn't accept the stream");
        } else {
            s->SetConnected(_remote_stream_settings);
            return;
        }
    }
    Stream::SetFailed(_request_stream);
    if (_remote_stream_settings != nullptr && host_socket != nullptr) {
        policy::SendStreamRst(host_socket, _remote_stream_settings->stream_id());
    }
}

}  // namespace rpc
}  // namespace zelno
