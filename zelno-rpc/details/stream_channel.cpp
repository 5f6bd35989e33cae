#include "zelno-rpc/details/stream_channel.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include <gflags/gflags.h>
#include <openssl/ssl.h>

#include "base/clock.h"
#include "base/endpoint.h"
#include "base/iobuf_appender.h"
#include "base/errno.h"
#include "base/logging.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/details/hpack.h"
#include "zelno-rpc/details/ssl_helper.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/http2.h"
#include "zelno-rpc/policy/http2_frame.h"
#include "zelno-rpc/policy/http2_window.h"
#include "zelno-rpc/policy/http_content_type.h"
#include "zelno-rpc/socket.h"
#include "zthread/log_every_second.h"
#include "zthread/zthread.h"
#include "zthread/zutex.h"

namespace zelno {
namespace rpc {

DEFINE_int32(istio_keep_alive_timeout_ms, 100000,
             "Istio will periodically send ping frame to zrpcIf zrpc not received ping frame "
             "within the specified timezrpc will reconnect istio");

using policy::FRAME_HEAD_SIZE;

namespace {

// DATA payload bytes per frame: the protocol's smallest maximum, which every peer accepts.
const uint32_t DATA_FRAME_SIZE = H2Settings::DEFAULT_MAX_FRAME_SIZE;
// Credit for taken messages is given back in batches of this much.
const int64_t CREDIT_BATCH = 1 << 20;

// Writes `buf` on the socket; control frames are never refused for an overcrowded connection.
bool Write(SocketId id, base::IOBuf* buf, bool is_control) {
    SocketUniquePtr socket;
    if (Socket::Address(id, &socket) != 0) {
        ZTHREAD_LOG_EVERY_SECOND(ERROR) << "[stream] Fail to address socket when writing";
        return false;
    }
    Socket::WriteOptions options;
    options.ignore_eovercrowded = is_control;
    if (socket->Write(buf, &options) != 0) {
        ZTHREAD_LOG_EVERY_SECOND(ERROR) << "[stream] Fail to write Grpc Stream: " << berror(errno);
        return false;
    }
    return true;
}

timespec DeadlineAfterMs(int64_t ms) {
    return base::microseconds_from_now(ms * 1000);
}

}  // namespace

// The socket's user: ends the stream when the connection is gone. Owned by the socket, freed when
// it is recycled; it reaches the channel only through the channel's id, which the channel's
// destructor destroys.
class StreamChannel::ConnectionUser : public SocketUser {
public:
    explicit ConnectionUser(zthread_id_t id) : _id(id) {}
    void BeforeRecycle(Socket*) override {
        void* data = nullptr;
        if (zthread_id_lock(_id, &data) == 0) {
            static_cast<StreamChannel*>(data)->EndStream();
            zthread_id_unlock(_id);
        }
        delete this;
    }

private:
    const zthread_id_t _id;
};

StreamChannel::StreamChannel()
    : _sock_id(INVALID_SOCKET_ID), _last_alloc_stream_id(1), _stream_opened(false),
      _stream_id(-1), _zutex(nullptr), _end_stream(false), _timeout(false), _timer_id(0),
      _wait_id(INVALID_ZTHREAD_ID), _assembler(MAX_MESSAGE_SIZE),
      _send_window_connection(H2Settings::DEFAULT_INITIAL_WINDOW_SIZE),
      _send_window_stream(H2Settings::DEFAULT_INITIAL_WINDOW_SIZE),
      _peer_initial_window(H2Settings::DEFAULT_INITIAL_WINDOW_SIZE), _window_zutex(nullptr),
      _owed_credit(0) {
    const int rc = zthread_id_create(&_wait_id, this, nullptr);
    LOG_IF(FATAL, rc != 0) << "Check failed: 0 == zthread_id_create(&_wait_id, this, RunOnDestroy)";
    _zutex = static_cast<std::atomic<int>*>(::zthread::zutex_create());
    _window_zutex = static_cast<std::atomic<int>*>(::zthread::zutex_create());
    _zutex->store(0, std::memory_order_relaxed);
    _window_zutex->store(0, std::memory_order_relaxed);
}

StreamChannel::~StreamChannel() {
    {
        SocketUniquePtr socket;
        if (_sock_id != INVALID_SOCKET_ID && Socket::Address(_sock_id, &socket) == 0) {
            socket->SetFailed();
        }
    }
    {
        std::lock_guard<base::Mutex> guard(_timer_mutex);
        if (_timer_id != 0) {
            zthread_timer_del(_timer_id);
            _timer_id = 0;
        }
    }
    // Waits for a running input handler or timer callback; later ones find the id gone.
    void* data = nullptr;
    if (zthread_id_lock(_wait_id, &data) == 0) {
        const int rc = zthread_id_unlock_and_destroy(_wait_id);
        LOG_IF(FATAL, rc != 0) << "Check failed: 0 == zthread_id_unlock_and_destroy(id)";
    }
    ::zthread::zutex_destroy(_zutex);
    ::zthread::zutex_destroy(_window_zutex);
}

int StreamChannel::Init(const char* server_addr_and_port) {
    return Init(server_addr_and_port, nullptr);
}

int StreamChannel::Init(const char* server_addr_and_port, const ChannelSSLOptions* ssl_options) {
    GlobalInitializeOrDie();
    base::EndPoint point;
    if (base::str2endpoint(server_addr_and_port, &point) != 0 &&
        base::hostname2endpoint(server_addr_and_port, &point) != 0) {
        return -1;
    }
    _server_addr_and_port = server_addr_and_port;
    SocketOptions options;
    options.remote_side = point;
    ConnectionUser* user = new ConnectionUser(_wait_id);
    options.user = user;
    options.on_edge_triggered_events = OnNewMessage;
    if (ssl_options != nullptr && ssl_options->enable) {
        options.ssl_ctx = CreateClientSSLContext(*ssl_options);
        if (options.ssl_ctx == nullptr) {
            delete user;
            LOG(ERROR) << "[stream] Fail to create the TLS context";
            return -1;
        }
        // gRPC servers speak HTTP/2 over TLS only when the client offers it by ALPN.
        static const unsigned char kAlpnH2[] = {2, 'h', '2'};
        SSL_CTX_set_alpn_protos(options.ssl_ctx, kAlpnH2, sizeof(kAlpnH2));
        options.owns_ssl_ctx = true;
        options.sni_name = ssl_options->sni_name;
    }
    if (Socket::Create(options, &_sock_id) != 0) {
        delete user;
        LOG(ERROR) << "[stream] Fail to socket create";
        return -1;
    }
    SocketUniquePtr socket;
    if (Socket::Address(_sock_id, &socket) != 0) {
        LOG(ERROR) << "[stream] Fail to address socket";
        return -1;
    }
    socket->set_correlation_id(_wait_id.value);

    H2Settings settings;
    settings.stream_window_size = LOCAL_WINDOW_SIZE;
    settings.connection_window_size = LOCAL_WINDOW_SIZE;
    char frames[policy::H2_SETTINGS_FRAME_AND_WU_MAX_SIZE];
    base::IOBuf start;
    start.append(policy::H2_CONNECTION_PREFACE_PREFIX, policy::H2_CONNECTION_PREFACE_PREFIX_SIZE);
    start.append(frames, policy::SerializeH2SettingsFrameAndWU(settings, frames));
    if (!Write(_sock_id, &start, true)) {
        LOG(ERROR) << "[stream] Fail to socket write";
        return -1;
    }
    ArmKeepAliveTimer();
    return 0;
}

void StreamChannel::ArmKeepAliveTimer() {
    std::lock_guard<base::Mutex> guard(_timer_mutex);
    if (_timer_id != 0) {
        zthread_timer_del(_timer_id);
        _timer_id = 0;
    }
    const timespec abstime = DeadlineAfterMs(FLAGS_istio_keep_alive_timeout_ms);
    if (zthread_timer_add(&_timer_id, abstime, HandleTimeout,
                          reinterpret_cast<void*>(static_cast<uintptr_t>(_wait_id.value))) != 0) {
        _timer_id = 0;
        LOG(WARNING) << "[stream] Fail to reset timeout to:" << _server_addr_and_port
                     << " stream_id:" << _stream_id;
    }
}

void StreamChannel::HandleTimeout(void* arg) {
    const zthread_id_t id = {static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arg))};
    void* data = nullptr;
    if (zthread_id_lock(id, &data) != 0) {
        return;  // the channel is gone
    }
    StreamChannel* channel = static_cast<StreamChannel*>(data);
    {
        std::lock_guard<base::Mutex> guard(channel->_timer_mutex);
        channel->_timer_id = 0;
    }
    LOG(WARNING) << "[stream] Wait ping frame timeout " << FLAGS_istio_keep_alive_timeout_ms
                 << "ms" << " from server:" << channel->_server_addr_and_port;
    channel->_timeout.store(true, std::memory_order_release);
    channel->WakeReader();
    channel->WakeWriter();
    zthread_id_unlock(id);
}

void StreamChannel::WakeReader() {
    _zutex->fetch_add(1, std::memory_order_release);
    ::zthread::zutex_wake(_zutex);
}

void StreamChannel::WakeWriter() {
    _window_zutex->fetch_add(1, std::memory_order_release);
    ::zthread::zutex_wake_all(_window_zutex);
}

void StreamChannel::EndStream() {
    if (!_end_stream.exchange(true, std::memory_order_acq_rel)) {
        WakeReader();
        WakeWriter();
    }
}

std::string StreamChannel::GetH2Path(const Controller* cntl) const {
    const google::protobuf::MethodDescriptor* method = cntl->method();
    return "/" + method->service()->full_name() + "/" + method->name();
}

void StreamChannel::AppendHeadersFrame(base::IOBuf* out, StreamController* cntl, int id) {
    HPacker hpacker;
    hpacker.Init(H2Settings::DEFAULT_HEADER_TABLE_SIZE);
    HPackOptions options;
    options.index_policy = HPACK_INDEX_HEADER;
    options.encode_name = policy::FLAGS_h2_hpack_encode_name;
    options.encode_value = policy::FLAGS_h2_hpack_encode_value;
    const HttpHeader& request = cntl->http_request();
    std::string forwarded_for;
    if (const std::string* value = request.GetHeader("x-forwarded-for")) {
        forwarded_for = *value;
    } else if (const char* host_ip = getenv("CORVEX_HOST_IP")) {
        forwarded_for = host_ip;
    } else {
        forwarded_for = base::my_ip_cstr();
    }
    const HPacker::Header fields[] = {
        {":scheme", "http"},
        {":method", "POST"},
        {":authority",
         request.uri().host().empty() ? _server_addr_and_port : request.uri().host()},
        {":path", GetH2Path(cntl)},
        {"te", "trailers"},
        {"content-type", "application/grpc"},
        {"user-agent", "zrpc"},
        {"x-envoy-internal", "true"},
        {"x-forwarded-for", forwarded_for},
    };
    base::IOBufAppender appender;
    for (const HPacker::Header& field : fields) {
        hpacker.Encode(&appender, field, options);
    }
    base::IOBuf block;
    appender.move_to(block);
    policy::AppendH2HeaderFrames(out, &block, static_cast<uint32_t>(id), DATA_FRAME_SIZE, false);
}

bool StreamChannel::WriteMessage(StreamController* cntl, base::IOBuf* out, base::IOBuf* message,
                                 int id) {
    while (!message->empty()) {
        const int seen = _window_zutex->load(std::memory_order_acquire);
        const int64_t n = std::min<int64_t>(
            {static_cast<int64_t>(message->size()), DATA_FRAME_SIZE,
             _send_window_connection.load(std::memory_order_acquire),
             _send_window_stream.load(std::memory_order_acquire)});
        if (n > 0) {
            // The only writer: the windows are lowered here only.
            _send_window_connection.fetch_sub(n, std::memory_order_acq_rel);
            _send_window_stream.fetch_sub(n, std::memory_order_acq_rel);
            base::IOBuf part;
            message->cutn(&part, n);
            policy::AppendH2DataFrames(out, part, static_cast<uint32_t>(id), DATA_FRAME_SIZE,
                                       false);
            continue;
        }
        // The server's windows are spent: send what is framed and wait for its WINDOW_UPDATE.
        if (!out->empty() && !Write(_sock_id, out, false)) {
            cntl->SetFailed(EFAILEDSOCKET, "Fail to write Grpc Stream");
            return false;
        }
        if (_end_stream.load(std::memory_order_acquire) ||
            _timeout.load(std::memory_order_acquire)) {
            cntl->SetFailed(EFAILEDSOCKET, "Fail to write Grpc Stream: the stream has ended");
            return false;
        }
        const timespec deadline = DeadlineAfterMs(FLAGS_istio_keep_alive_timeout_ms);
        if (::zthread::zutex_wait(_window_zutex, seen, &deadline) != 0 && errno == ETIMEDOUT) {
            cntl->SetFailed(ERPCTIMEDOUT, "Fail to write Grpc Stream: no window from the server");
            return false;
        }
    }
    if (!out->empty() && !Write(_sock_id, out, false)) {
        cntl->SetFailed(EFAILEDSOCKET, "Fail to write Grpc Stream");
        return false;
    }
    return true;
}

void StreamChannel::CallMethod(const google::protobuf::MethodDescriptor* method,
                               google::protobuf::RpcController* controller,
                               const google::protobuf::Message* request,
                               google::protobuf::Message* response,
                               google::protobuf::Closure* /*done*/) {
    StreamController* cntl = static_cast<StreamController*>(controller);
    if (cntl->is_stream_reading()) {
        if (response != nullptr) {
            response->Clear();
        }
        const bool ended = _end_stream.load(std::memory_order_acquire) ||
                           _timeout.load(std::memory_order_acquire);
        if (!ended) {
            timespec deadline;
            const timespec* abstime = nullptr;
            if (cntl->stream_read_timeout_ms() >= 0) {
                deadline = DeadlineAfterMs(cntl->stream_read_timeout_ms());
                abstime = &deadline;
            }
            // Woken early (an interrupt, a wake-up meant for an earlier value): wait on.
            while (_zutex->load(std::memory_order_acquire) == 0) {
                if (::zthread::zutex_wait(_zutex, 0, abstime) != 0 && errno == ETIMEDOUT) {
                    cntl->set_stream_read_timeout(true);
                    return;
                }
            }
        }
        base::IOBuf message;
        if (!ConsumeData(cntl, &message)) {
            LOG(WARNING) << "[stream] Fail to consume data";
            return;
        }
        if (message.empty()) {
            if (ended) {
                cntl->set_remote_end_stream(true);
            } else {
                cntl->set_stream_read_timeout(true);
            }
            return;
        }
        if (response == nullptr) {
            return;
        }
        base::IOBufAsZeroCopyInputStream stream(message);
        if (response->ParseFromZeroCopyStream(&stream)) {
            VLOG(99) << "[stream] Succeed to parse response from " << message.size()
                     << " bytes buf";
        } else {
            LOG(WARNING) << "[stream] Fail to parse response from " << message.size()
                         << " bytes buf";
            cntl->set_remote_end_stream(true);
        }
        return;
    }

    SocketUniquePtr socket;
    if (Socket::Address(_sock_id, &socket) != 0 || socket->IsLogOff()) {
        cntl->SetFailed(EFAILEDSOCKET, "Fail to Stream Socket Address");
        return;
    }
    base::IOBuf out;
    if (!_stream_opened) {
        const int id = AllocStreamId();
        cntl->set_stream_id(id);
        ControllerPrivateAccessor(cntl).set_method(method);
        AppendHeadersFrame(&out, cntl, id);
        _stream_opened = true;
        _stream_id = id;
    }
    if (cntl->stream_id() < 0) {
        cntl->SetFailed(EINVAL, "Invalid grpc Stream id < 0");
        return;
    }
    if (cntl->is_end_stream()) {
        policy::AppendH2DataFrames(&out, base::IOBuf(), static_cast<uint32_t>(cntl->stream_id()),
                                   DATA_FRAME_SIZE, true);
        if (!Write(_sock_id, &out, false)) {
            cntl->SetFailed(EFAILEDSOCKET, "Fail to write Grpc Stream");
        }
        return;
    }
    base::IOBuf message;
    if (request != nullptr) {
        base::IOBufAsZeroCopyOutputStream stream(&message);
        if (!request->SerializeToZeroCopyStream(&stream)) {
            cntl->SetFailed(EREQUEST, "Serialize Error");
            if (!out.empty()) {
                Write(_sock_id, &out, false);
            }
            return;
        }
    }
    policy::AddGrpcPrefix(&message, false);
    WriteMessage(cntl, &out, &message, cntl->stream_id());
}

bool StreamChannel::ConsumeData(StreamController* cntl, base::IOBuf* out) {
    bool taken = false;
    {
        std::lock_guard<base::Mutex> guard(_mutex);
        if (_data.empty()) {
            if (_end_stream.load(std::memory_order_acquire) ||
                _timeout.load(std::memory_order_acquire)) {
                cntl->set_remote_end_stream(true);
                return false;
            }
            return true;
        }
        out->swap(_data.front());
        _data.pop_front();
        taken = true;
    }
    if (taken) {
        _zutex->fetch_sub(1, std::memory_order_acq_rel);
        ReturnCredit(static_cast<int64_t>(out->size() + GRPC_MESSAGE_PREFIX_SIZE));
    }
    return true;
}

void StreamChannel::ReturnCredit(int64_t size) {
    const int64_t owed = _owed_credit.fetch_add(size, std::memory_order_acq_rel) + size;
    if (owed < CREDIT_BATCH) {
        return;
    }
    const int64_t credit = _owed_credit.exchange(0, std::memory_order_acq_rel);
    if (credit <= 0) {
        return;
    }
    char frames[2 * policy::H2_WINDOW_UPDATE_SIZE];
    size_t n = policy::SerializeWindowUpdate(frames, static_cast<uint32_t>(_stream_id),
                                             static_cast<uint32_t>(credit));
    n += policy::SerializeWindowUpdate(frames + n, 0, static_cast<uint32_t>(credit));
    base::IOBuf buf;
    buf.append(frames, n);
    Write(_sock_id, &buf, true);
}

// ------------------------------------------------------------------------------ input

void StreamChannel::OnNewMessage(Socket* m) {
    const zthread_id_t id = {m->correlation_id()};
    void* data = nullptr;
    if (zthread_id_lock(id, &data) != 0) {
        return;
    }
    StreamChannel* channel = static_cast<StreamChannel*>(data);
    int progress = Socket::PROGRESS_INIT;
    bool connection_gone = false;
    while (true) {
        const ssize_t nr = m->DoRead(81920);
        if (nr == 0) {
            m->SetFailed(EEOF, "The server at %s closed the stream",
                         channel->_server_addr_and_port.c_str());
            connection_gone = true;
            break;
        }
        if (nr < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                if (m->MoreReadEvents(&progress)) {
                    continue;
                }
                break;
            }
            const int saved_errno = errno;
            PLOG(WARNING) << "[stream] Fail to read from " << *m;
            m->SetFailed(saved_errno, "Fail to read from %s: %s", m->description().c_str(),
                         berror(saved_errno));
            connection_gone = true;
            break;
        }
        // Frames are handled after every read, so a large transfer is never held whole.
        base::IOPortal& buf = m->_read_buf;
        while (buf.size() >= FRAME_HEAD_SIZE) {
            uint8_t length_bytes[3];
            buf.copy_to(length_bytes, 3);
            const uint32_t length = (uint32_t(length_bytes[0]) << 16) |
                                    (uint32_t(length_bytes[1]) << 8) | length_bytes[2];
            if (length > DATA_FRAME_SIZE) {
                // This side never allowed frames beyond the protocol's smallest maximum.
                LOG(WARNING) << "[stream] Recv a too large frame from:"
                             << channel->_server_addr_and_port << " length:" << length;
                m->SetFailed(EREQUEST, "Too large frame from %s",
                             channel->_server_addr_and_port.c_str());
                connection_gone = true;
                break;
            }
            if (buf.size() < FRAME_HEAD_SIZE + length) {
                break;
            }
            base::IOBuf frame;
            buf.cutn(&frame, FRAME_HEAD_SIZE + length);
            base::IOBufBytesIterator it(frame);
            channel->ConsumeFrame(it);
        }
        if (connection_gone) {
            break;
        }
    }
    if (connection_gone) {
        channel->EndStream();
    }
    zthread_id_unlock(id);
}

void StreamChannel::ConsumeFrame(base::IOBufBytesIterator& it) {
    policy::H2FrameHead head;
    if (policy::ConsumeFrameHead(it, DATA_FRAME_SIZE, &head) != PARSE_OK) {
        LOG(WARNING) << "[stream] Recv an incomplete frame from:" << _server_addr_and_port;
        return;
    }
    VLOG(99) << "[stream] Recv a frame from:" << _server_addr_and_port
             << " type:" << static_cast<int>(head.type) << " length:" << head.payload_size
             << " flags:" << static_cast<int>(head.flags) << " stream_id:" << head.stream_id;
    switch (head.type) {
    case policy::H2_FRAME_DATA:
        OnDataFrame(it, head.payload_size, head.flags, head.stream_id);
        return;
    case policy::H2_FRAME_HEADERS:
        if (head.flags & policy::H2_FLAGS_END_STREAM) {
            VLOG(99) << "[stream] Recv headers frame with end stream flags from:"
                     << _server_addr_and_port << " stream_id:" << head.stream_id;
            EndStream();
        }
        return;
    case policy::H2_FRAME_RST_STREAM:
        LOG(INFO) << "[stream] Recv a rst stream frame from:" << _server_addr_and_port
                  << " stream_id:" << head.stream_id << " error_code:"
                  << (head.payload_size == 4 ? policy::LoadUint32(it) : 0);
        EndStream();
        return;
    case policy::H2_FRAME_SETTINGS:
        if (head.flags == 0) {
            OnSettingsFrame(it, head.payload_size);
        }
        return;
    case policy::H2_FRAME_PING:
        if (head.flags == 0 && head.payload_size == 8) {
            char opaque[8];
            it.copy_and_forward(opaque, sizeof(opaque));
            char ack[policy::H2_PING_FRAME_SIZE];
            base::IOBuf buf;
            buf.append(ack, policy::SerializePingAck(ack, opaque));
            if (Write(_sock_id, &buf, true)) {
                ArmKeepAliveTimer();
            } else {
                LOG(INFO) << "[stream] Fail to send ping ack to:" << _server_addr_and_port;
                EndStream();
            }
        }
        return;
    case policy::H2_FRAME_WINDOW_UPDATE:
        if (head.payload_size == 4) {
            const int64_t increment = policy::LoadUint32(it) & 0x7fffffffu;
            if (head.stream_id == 0) {
                _send_window_connection.fetch_add(increment, std::memory_order_acq_rel);
            } else if (head.stream_id == _stream_id) {
                _send_window_stream.fetch_add(increment, std::memory_order_acq_rel);
            }
            WakeWriter();
        }
        return;
    default:
        return;
    }
}

void StreamChannel::OnSettingsFrame(base::IOBufBytesIterator& it, uint32_t length) {
    H2Settings settings = policy::InitialH2Settings();
    settings.stream_window_size = _peer_initial_window;
    if (!policy::ParseH2Settings(&settings, it, length)) {
        LOG(WARNING) << "[stream] Fail to parse SETTINGS from:" << _server_addr_and_port;
        EndStream();
        return;
    }
    if (settings.stream_window_size != _peer_initial_window) {
        _send_window_stream.fetch_add(static_cast<int64_t>(settings.stream_window_size) -
                                          static_cast<int64_t>(_peer_initial_window),
                                      std::memory_order_acq_rel);
        _peer_initial_window = settings.stream_window_size;
        WakeWriter();
    }
    char ack[policy::H2_SETTINGS_ACK_SIZE];
    base::IOBuf buf;
    buf.append(ack, policy::SerializeSettingsAck(ack));
    if (!Write(_sock_id, &buf, true)) {
        LOG(INFO) << "[stream] Fail to send settings ack to:" << _server_addr_and_port;
        EndStream();
    }
}

void StreamChannel::OnDataFrame(base::IOBufBytesIterator& it, uint32_t length, uint8_t flags,
                                uint32_t stream_id) {
    policy::H2FrameHead head;
    head.payload_size = length;
    head.type = policy::H2_FRAME_DATA;
    head.flags = flags;
    head.stream_id = static_cast<int>(stream_id);
    uint32_t data_size = 0;
    uint32_t pad_length = 0;
    if (!policy::ConsumeH2PaddingAndPriority(head, it, &data_size, &pad_length)) {
        EndStream();
        return;
    }
    base::IOBuf payload;
    it.append_and_forward(&payload, data_size);
    // Padding carries nothing for the reader: its credit goes back at once.
    if (length > data_size) {
        _owed_credit.fetch_add(length - data_size, std::memory_order_acq_rel);
    }
    std::vector<base::IOBuf> messages;
    if (_assembler.Append(&payload, &messages) != 0) {
        LOG(WARNING) << "[stream] Recv an invalid data frame from:" << _server_addr_and_port
                     << " stream_id:" << stream_id
                     << ", So close the stream channel immediately";
        EndStream();
        return;
    }
    if (!messages.empty()) {
        {
            std::lock_guard<base::Mutex> guard(_mutex);
            for (base::IOBuf& message : messages) {
                _data.push_back(base::IOBuf());
                _data.back().swap(message);
            }
        }
        _zutex->fetch_add(static_cast<int>(messages.size()), std::memory_order_release);
        ::zthread::zutex_wake(_zutex);
    }
    if (flags & policy::H2_FLAGS_END_STREAM) {
        VLOG(99) << "[stream] Recv data frame with end stream flags from:"
                 << _server_addr_and_port << " stream_id:" << stream_id;
        EndStream();
    }
}

}  // namespace rpc
}  // namespace zelno
