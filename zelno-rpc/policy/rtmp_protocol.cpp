#include "zelno-rpc/policy/rtmp_protocol.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/iobuf_zero_copy_stream.h"
#include "base/logging.h"
#include "zelno-rpc/amf_io.h"
#include "zelno-rpc/details/method_status.h"
#include "zelno-rpc/policy/rtmp_handshake.h"
#include "zelno-rpc/policy/rtmp_log.h"
#include "zelno-rpc/rtmp.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/socket.h"
#include "zthread/zthread.h"
#include "zvar/reducer.h"
#include "zvar/window.h"

namespace zelno {
namespace rpc {

DEFINE_int32(rtmp_server_chunk_size, 60000,
             "Value of SetChunkSize sent to client before responding connect.");
DEFINE_int32(rtmp_server_window_ack_size, 2500000,
             "Value of WindowAckSize sent to client before responding connect.");
DEFINE_bool(rtmp_client_use_simple_handshake, true,
            "Use simple handshaking(the one in RTMP spec) to create client connections, false to "
            "use adobe proprietary handshake which consumes more CPU");
DEFINE_string(user_defined_data_message, "",
              "extra name that user can specify in Data Message of RTMP, handled by OnMetaData");

namespace policy {

namespace {

// Read by the status page from any thread: published once made.
std::atomic<MethodStatus*> g_server_msg_status(nullptr);
std::atomic<MethodStatus*> g_client_msg_status(nullptr);
std::once_flag g_server_msg_status_once;
std::once_flag g_client_msg_status_once;

void InitServerMessageStatus() {
    MethodStatus* status = new MethodStatus;
    status->Expose("rtmp_server_in");
    g_server_msg_status.store(status, std::memory_order_release);
}

void InitClientMessageStatus() {
    MethodStatus* status = new MethodStatus;
    status->Expose("rtmp_client_in");
    g_client_msg_status.store(status, std::memory_order_release);
}

MethodStatus* MessageStatusOf(bool is_server_side) {
    if (is_server_side) {
        std::call_once(g_server_msg_status_once, InitServerMessageStatus);
        return g_server_msg_status.load(std::memory_order_relaxed);
    }
    std::call_once(g_client_msg_status_once, InitClientMessageStatus);
    return g_client_msg_status.load(std::memory_order_relaxed);
}

struct ChunkStatus {
    zvar::Adder<long> count;
    zvar::PerSecond<zvar::Adder<long>> second;
    ChunkStatus() : second("rtmp_chunk_in_second", &count) {}
};

ChunkStatus* chunk_status() {
    static ChunkStatus* const status = new ChunkStatus;
    return status;
}

uint32_t ReadBigEndian32(const void* data) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

void WriteBigEndian32(uint32_t value, char* out) {
    out[0] = (char)(value >> 24);
    out[1] = (char)(value >> 16);
    out[2] = (char)(value >> 8);
    out[3] = (char)value;
}

// Reads the 4 payload bytes of a control message that must be exactly that long.
bool ReadFourBytePayload(const RtmpMessageHeader& mh, base::IOBuf* msg_body, Socket* socket,
                         uint32_t* value) {
    if (mh.message_length != 4) {
        LOG(ERROR) << RtmpLinePrefix(socket, mh.stream_id) << "Expected message_length=4, actually "
                   << mh.message_length;
        return false;
    }
    char buf[4];
    msg_body->cutn(buf, 4);
    *value = ReadBigEndian32(buf);
    return true;
}

}  // namespace

MethodStatus* RtmpMessageStatusIfUsed(bool is_server_side) {
    return (is_server_side ? g_server_msg_status : g_client_msg_status)
        .load(std::memory_order_acquire);
}

// ---------------------------------------------------------------- context

const char* RtmpContext::state2str(State state) {
    switch (state) {
    case STATE_UNINITIALIZED:
        return "STATE_UNINITIALIZED";
    case STATE_RECEIVED_S0S1:
        return "STATE_RECEIVED_S0S1";
    case STATE_RECEIVED_S2:
        return "STATE_RECEIVED_S2";
    case STATE_RECEIVED_C0C1:
        return "STATE_RECEIVED_C0C1";
    case STATE_RECEIVED_C2:
        return "STATE_RECEIVED_C2";
    }
    return "Unknown state";
}

RtmpContext::SubChunkArray::SubChunkArray() {
    for (std::atomic<RtmpChunkStream*>& ptr : ptrs) {
        ptr.store(nullptr, std::memory_order_relaxed);
    }
}

RtmpContext::SubChunkArray::~SubChunkArray() {
    for (std::atomic<RtmpChunkStream*>& ptr : ptrs) {
        delete ptr.exchange(nullptr, std::memory_order_relaxed);
    }
}

RtmpContext::RtmpContext(const RtmpClientOptions* copt, const Server* server)
    : _state(STATE_UNINITIALIZED),
      _chunk_size_out(RTMP_INITIAL_CHUNK_SIZE),
      _window_ack_size(RTMP_DEFAULT_WINDOW_ACK_SIZE),
      _nonack_bytes(0),
      _received_bytes(0),
      _client_options(copt),
      _on_connect(nullptr),
      _on_connect_arg(nullptr),
      _only_check_simple_s0s1(false),
      _create_stream_with_play_or_publish(false),
      _server(server),
      _service(server != nullptr ? server->options().rtmp_service : nullptr),
      _simplified_rtmp(false),
      _connect_refused(false),
      _trans_id_allocator(2) {
    _trans_map.reserve(1024);
    for (std::atomic<SubChunkArray*>& sub : _cstream_ctx) {
        sub.store(nullptr, std::memory_order_relaxed);
    }
}

RtmpContext::~RtmpContext() {
    // Replies that never came: their handlers end their calls' tries as cancelled.
    for (const auto& entry : _trans_map) {
        entry.second->Cancel();
    }
    _trans_map.clear();
    if (!_mstream_map.empty()) {
        size_t client_count = 0;
        size_t server_count = 0;
        for (const auto& entry : _mstream_map) {
            if (entry.second->is_client_stream()) {
                ++client_count;
            } else {
                ++server_count;
            }
        }
        _mstream_map.clear();
        LOG(FATAL) << "RtmpContext=" << this << " is deallocated before all streams("
                   << client_count << " client, " << server_count
                   << "server) on the connection quit";
    }
    for (std::atomic<SubChunkArray*>& sub : _cstream_ctx) {
        delete sub.exchange(nullptr, std::memory_order_relaxed);
    }
}

void RtmpContext::Destroy() { delete this; }

bool RtmpContext::AddTransaction(uint32_t* transaction_id, RtmpTransactionHandler* handler) {
    std::lock_guard<::zthread::Mutex> guard(_trans_mutex);
    uint32_t stride = 1;
    for (int i = 0; i < 10; ++i) {
        const uint32_t candidate = _trans_id_allocator;
        _trans_id_allocator += stride;
        // 0 marks commands without reply and 1 is the connect's.
        if (candidate == 0 || candidate == 1) {
            continue;
        }
        stride *= 2;
        if (_trans_map.emplace(candidate, handler).second) {
            *transaction_id = candidate;
            return true;
        }
    }
    return false;
}

RtmpTransactionHandler* RtmpContext::RemoveTransaction(uint32_t transaction_id) {
    std::lock_guard<::zthread::Mutex> guard(_trans_mutex);
    auto it = _trans_map.find(transaction_id);
    if (it == _trans_map.end()) {
        return nullptr;
    }
    RtmpTransactionHandler* handler = it->second;
    _trans_map.erase(it);
    return handler;
}

void RtmpContext::SetState(const base::EndPoint& remote_side, State new_state) {
    const State old_state = _state;
    _state = new_state;
    VLOG(99) << remote_side << ": " << state2str(old_state) << " -> " << state2str(new_state);
}

void RtmpContext::OnConnected(int error_code) {
    void (*on_connect)(int, void*) = _on_connect.exchange(nullptr, std::memory_order_acq_rel);
    if (on_connect == nullptr) {
        return;
    }
    on_connect(error_code, _on_connect_arg);
}

ParseResult RtmpContext::Feed(base::IOBuf* source, Socket* socket) {
    switch (_state) {
    case STATE_UNINITIALIZED:
        if (socket->CreatedByConnect()) {
            return WaitForS0S1(source, socket);
        }
        return WaitForC0C1orSimpleRtmp(source, socket);
    case STATE_RECEIVED_S0S1:
        return WaitForS2(source, socket);
    case STATE_RECEIVED_C0C1:
        return WaitForC2(source, socket);
    case STATE_RECEIVED_S2:
    case STATE_RECEIVED_C2:
        return OnChunks(source, socket);
    }
    CHECK(false) << "Never here!";
    return MakeParseError(PARSE_ERROR_NO_RESOURCE);
}

void RtmpContext::AddReceivedBytes(Socket* socket, uint32_t size) {
    _received_bytes += size;
    _nonack_bytes += size;
    if (_nonack_bytes <= _window_ack_size) {
        return;
    }
    _nonack_bytes -= _window_ack_size;
    char payload[4];
    WriteBigEndian32((uint32_t)_received_bytes, payload);
    SocketMessagePtr msg(MakeUnsentControlMessage(RTMP_MESSAGE_ACK, payload, sizeof(payload)));
    if (WriteWithoutOvercrowded(socket, msg) != 0) {
        PLOG(WARNING) << socket->remote_side() << ": Fail to send ack";
    }
}

RtmpChunkStream* RtmpContext::GetChunkStream(uint32_t cs_id) {
    if (cs_id > RTMP_MAX_CHUNK_STREAM_ID) {
        LOG(ERROR) << "Invalid chunk_stream_id=" << cs_id;
        return nullptr;
    }
    std::atomic<SubChunkArray*>& sub_slot = _cstream_ctx[cs_id / RTMP_CHUNK_ARRAY_2ND_SIZE];
    SubChunkArray* sub = sub_slot.load(std::memory_order_acquire);
    if (sub == nullptr) {
        SubChunkArray* fresh = new SubChunkArray;
        if (sub_slot.compare_exchange_strong(sub, fresh, std::memory_order_acq_rel)) {
            sub = fresh;
        } else {
            delete fresh;
        }
    }
    std::atomic<RtmpChunkStream*>& slot = sub->ptrs[cs_id % RTMP_CHUNK_ARRAY_2ND_SIZE];
    RtmpChunkStream* cstream = slot.load(std::memory_order_acquire);
    if (cstream == nullptr) {
        RtmpChunkStream* fresh = new RtmpChunkStream(this, cs_id);
        if (slot.compare_exchange_strong(cstream, fresh, std::memory_order_acq_rel)) {
            cstream = fresh;
        } else {
            delete fresh;
        }
    }
    return cstream;
}

void RtmpContext::ClearChunkStream(uint32_t cs_id) {
    if (cs_id > RTMP_MAX_CHUNK_STREAM_ID) {
        LOG(ERROR) << "Invalid chunk_stream_id=" << cs_id;
        return;
    }
    // Only the receive state goes: the send state of the id may be in use by this side's writer,
    // and the message being handled was moved out of the reader before dispatch.
    if (!_reader.ClearChunkStream(cs_id)) {
        LOG(ERROR) << "chunk_stream_id=" << cs_id << " does not exist";
    }
}

ParseResult RtmpContext::OnChunks(base::IOBuf* source, Socket* socket) {
    RtmpChunk chunk;
    const ParseError error = _reader.ReadChunk(source, &chunk);
    if (error != PARSE_OK) {
        return MakeParseError(error);
    }
    AddReceivedBytes(socket, chunk.consumed_bytes);
    VLOG(101) << socket->remote_side()
              << ": Chunk{chunk_stream_id=" << chunk.basic_header.chunk_stream_id
              << " fmt=" << (int)chunk.basic_header.fmt << " body_size=" << chunk.body_bytes << "}";
    chunk_status()->count << 1;
    if (!chunk.is_message_complete) {
        return MakeParseError(PARSE_OK);
    }
    RtmpChunkStream* cstream = GetChunkStream(chunk.basic_header.chunk_stream_id);
    if (cstream == nullptr) {
        return MakeParseError(PARSE_ERROR_NO_RESOURCE);
    }
    MethodStatus* status = MessageStatusOf(is_server_side());
    if (!status->OnRequested()) {
        LOG(FATAL) << "Check failed: st->OnRequested(). ";
    }
    const int64_t start_us = base::cpuwide_time_us();
    const bool taken =
        cstream->OnMessage(chunk.basic_header, chunk.message_header, &chunk.message_body, socket);
    status->OnResponded(taken, base::cpuwide_time_us() - start_us);
    return MakeParseError(PARSE_OK);
}

// ---------------------------------------------------------------- message-stream table

bool RtmpContext::FindMessageStream(uint32_t stream_id,
                                    boost::intrusive_ptr<RtmpStreamBase>* stream) {
    std::lock_guard<::zthread::Mutex> guard(_stream_mutex);
    auto it = _mstream_map.find(stream_id);
    if (it == _mstream_map.end()) {
        return false;
    }
    *stream = it->second;
    return true;
}

bool RtmpContext::AddServerStream(RtmpStreamBase* stream) {
    uint32_t stream_id = 0;
    {
        std::lock_guard<::zthread::Mutex> guard(_stream_mutex);
        if (!_ms_id_allocator.Allocate(&stream_id)) {
            return false;
        }
        // A peer must not grow the table without bound by creating streams it never deletes.
        if (_mstream_map.size() >= RTMP_MAX_STREAMS_PER_CONNECTION) {
            _ms_id_allocator.Deallocate(stream_id);
            LOG(ERROR) << "Too many streams on the connection, limit="
                       << RTMP_MAX_STREAMS_PER_CONNECTION;
            return false;
        }
        boost::intrusive_ptr<RtmpStreamBase>& entry = _mstream_map[stream_id];
        if (entry != nullptr) {
            LOG(ERROR) << "stream_id=" << stream_id << " is already used";
            return false;
        }
        entry = stream;
    }
    stream->_chunk_stream_id = 0;
    stream->_message_stream_id = stream_id;
    return true;
}

bool RtmpContext::AddClientStream(RtmpStreamBase* stream) {
    const uint32_t stream_id = stream->_message_stream_id;
    if (stream_id == RTMP_CONTROL_MESSAGE_STREAM_ID) {
        LOG(ERROR) << "stream_id=" << stream_id << " is reserved for control stream";
        return false;
    }
    uint32_t cs_id = 0;
    {
        std::lock_guard<::zthread::Mutex> guard(_stream_mutex);
        auto it = _mstream_map.find(stream_id);
        if (it != _mstream_map.end()) {
            LOG(ERROR) << "stream_id=" << stream_id << " is already used";
            return false;
        }
        if (!_cs_id_allocator.Allocate(&cs_id)) {
            LOG(ERROR) << "No chunk stream id left for stream_id=" << stream_id;
            return false;
        }
        _mstream_map[stream_id] = stream;
    }
    stream->_chunk_stream_id = cs_id;
    return true;
}

bool RtmpContext::RemoveMessageStream(RtmpStreamBase* stream) {
    if (stream == nullptr) {
        LOG(FATAL) << "Param[stream] is NULL";
        return false;
    }
    const uint32_t stream_id = stream->_message_stream_id;
    if (stream_id == RTMP_CONTROL_MESSAGE_STREAM_ID) {
        LOG(FATAL) << "stream_id=" << stream_id << " is reserved for control stream";
        return false;
    }
    boost::intrusive_ptr<RtmpStreamBase> removed;
    {
        std::lock_guard<::zthread::Mutex> guard(_stream_mutex);
        auto it = _mstream_map.find(stream_id);
        if (it == _mstream_map.end()) {
            return false;
        }
        if (it->second.get() != stream) {
            LOG(FATAL) << "Unmatched " << (stream->is_client_stream() ? "client" : "server")
                       << " stream of stream_id=" << stream_id;
            return false;
        }
        if (stream->is_client_stream()) {
            _cs_id_allocator.Deallocate(stream->_chunk_stream_id);
        } else {
            _ms_id_allocator.Deallocate(stream_id);
        }
        removed.swap(it->second);
        _mstream_map.erase(it);
    }
    // The stream may be destroyed here, outside the lock.
    removed.reset();
    return true;
}

size_t RtmpContext::message_stream_count() {
    std::lock_guard<::zthread::Mutex> guard(_stream_mutex);
    return _mstream_map.size();
}

// ---------------------------------------------------------------- sending

RtmpUnsentMessage* MakeUnsentControlMessage(uint8_t message_type, uint32_t chunk_stream_id,
                                            const void* data, size_t n) {
    RtmpUnsentMessage* msg = new RtmpUnsentMessage;
    msg->header.message_length = (uint32_t)n;
    msg->header.message_type = message_type;
    msg->header.stream_id = RTMP_CONTROL_MESSAGE_STREAM_ID;
    msg->chunk_stream_id = chunk_stream_id;
    msg->body.append(data, n);
    return msg;
}

RtmpUnsentMessage* MakeUnsentControlMessage(uint8_t message_type, const void* data, size_t n) {
    return MakeUnsentControlMessage(message_type, RTMP_CONTROL_CHUNK_STREAM_ID, data, n);
}

RtmpUnsentMessage* MakeUnsentControlMessage(uint8_t message_type, uint32_t chunk_stream_id,
                                            const base::IOBuf& body) {
    RtmpUnsentMessage* msg = new RtmpUnsentMessage;
    msg->header.message_length = (uint32_t)body.size();
    msg->header.message_type = message_type;
    msg->header.stream_id = RTMP_CONTROL_MESSAGE_STREAM_ID;
    msg->chunk_stream_id = chunk_stream_id;
    msg->body = body;
    return msg;
}

RtmpUnsentMessage* MakeUnsentControlMessage(uint8_t message_type, const base::IOBuf& body) {
    return MakeUnsentControlMessage(message_type, RTMP_CONTROL_CHUNK_STREAM_ID, body);
}

int WriteWithoutOvercrowded(Socket* socket, SocketMessagePtr& msg) {
    Socket::WriteOptions options;
    options.ignore_eovercrowded = true;
    return socket->Write(msg, &options);
}

base::Status RtmpUnsentMessage::AppendAndDestroySelf(base::IOBuf* out, Socket* socket) {
    std::unique_ptr<RtmpUnsentMessage> self(this);
    if (socket == nullptr) {
        VLOG(99) << "Socket=NULL";
        return base::Status::OK();
    }
    RtmpContext* ctx = static_cast<RtmpContext*>(socket->parsing_context());
    RtmpChunkStream* cstream = ctx != nullptr ? ctx->GetChunkStream(chunk_stream_id) : nullptr;
    if (cstream == nullptr) {
        socket->SetFailed(EINVAL, "Invalid chunk_stream_id=%u", chunk_stream_id);
        return base::Status(EINVAL, "Invalid chunk_stream_id=%u", chunk_stream_id);
    }
    if (cstream->SerializeMessage(out, header, &body) != 0) {
        socket->SetFailed(EINVAL, "Fail to serialize message");
        return base::Status(EINVAL, "Fail to serialize message");
    }
    if (new_chunk_size != 0) {
        ctx->set_chunk_size_out(new_chunk_size);
    }
    if (next != nullptr) {
        SocketMessage* following = next.release();
        self.reset();
        return following->AppendAndDestroySelf(out, socket);
    }
    return base::Status::OK();
}

int RtmpChunkStream::SerializeMessage(base::IOBuf* buf, const RtmpMessageHeader& mh,
                                      base::IOBuf* body) {
    return SerializeRtmpMessage(&_w, _cs_id, _conn_ctx->chunk_size_out(), mh, body, buf);
}

int WriteAll(int fd, base::IOBuf* buf, int64_t timeout_ms) {
    const int64_t deadline_ms = base::monotonic_time_ms() + timeout_ms;
    int64_t last_log_ms = 0;
    while (!buf->empty()) {
        const ssize_t nw = buf->cut_into_file_descriptor(fd, 1048576);
        if (nw >= 0) {
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN) {
            return -1;
        }
        const int64_t now_ms = base::monotonic_time_ms();
        if (now_ms >= deadline_ms) {
            // A peer that stops reading must not hold the input thread of its connection.
            LOG(WARNING) << "Give up writing " << buf->size() << " bytes to fd=" << fd
                         << " after " << timeout_ms << "ms";
            errno = ETIMEDOUT;
            return -1;
        }
        if (now_ms - last_log_ms >= 1000) {
            last_log_ms = now_ms;
            LOG(ERROR) << "Impossible: meet EAGAIN!";
        }
        zthread_usleep(1000);
    }
    return 0;
}

// ---------------------------------------------------------------- handshake

namespace {

// Takes a whole handshake block; false (nothing consumed) until all of it has arrived.
bool CutHandshakeBlock(base::IOBuf* source, size_t size, std::string* block) {
    if (source->size() < size) {
        return false;
    }
    block->resize(size);
    source->cutn(&(*block)[0], size);
    return true;
}

// Handshake answers go straight to the descriptor: nothing is queued on the socket yet.
bool WriteHandshakeReply(Socket* socket, base::IOBuf* reply, const char* what) {
    if (WriteAll(socket->fd(), reply) != 0) {
        PLOG(WARNING) << socket->remote_side() << ": Fail to write " << what;
        return false;
    }
    return true;
}

}  // namespace

int SendC0C1(int fd, bool* is_simple_handshake) {
    base::IOBuf out;
    MakeC0C1(FLAGS_rtmp_client_use_simple_handshake, &out, is_simple_handshake);
    return WriteAll(fd, &out);
}

ParseResult RtmpContext::WaitForC0C1orSimpleRtmp(base::IOBuf* source, Socket* socket) {
    if (source->size() < RTMP_HANDSHAKE_SIZE0 + MAGIC_NUMBER_SIZE) {
        return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
    }
    if (IsSimplifiedRtmpStart(*source)) {
        source->pop_front(RTMP_HANDSHAKE_SIZE0 + MAGIC_NUMBER_SIZE);
        SetState(socket->remote_side(), STATE_RECEIVED_C2);
        _simplified_rtmp = true;
        return OnChunks(source, socket);
    }
    std::string c0c1;
    if (!CutHandshakeBlock(source, RTMP_HANDSHAKE_SIZE0 + RTMP_HANDSHAKE_SIZE1, &c0c1)) {
        return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
    }
    SetState(socket->remote_side(), STATE_RECEIVED_C0C1);
    base::IOBuf reply;
    if (!MakeS0S1S2(c0c1.data(), socket->remote_side(), &reply, &_s1_digest) ||
        !WriteHandshakeReply(socket, &reply, "S0 S1 S2")) {
        return MakeParseError(PARSE_ERROR_NO_RESOURCE);
    }
    return WaitForC2(source, socket);
}

ParseResult RtmpContext::WaitForC2(base::IOBuf* source, Socket* socket) {
    if (source->size() < RTMP_HANDSHAKE_SIZE2) {
        return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
    }
    source->pop_front(RTMP_HANDSHAKE_SIZE2);
    SetState(socket->remote_side(), STATE_RECEIVED_C2);
    return OnChunks(source, socket);
}

ParseResult RtmpContext::WaitForS0S1(base::IOBuf* source, Socket* socket) {
    std::string s0s1;
    if (!CutHandshakeBlock(source, RTMP_HANDSHAKE_SIZE0 + RTMP_HANDSHAKE_SIZE1, &s0s1)) {
        return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
    }
    SetState(socket->remote_side(), STATE_RECEIVED_S0S1);
    base::IOBuf c2;
    if (!MakeC2(s0s1.data(), _only_check_simple_s0s1, socket->remote_side(), &c2) ||
        !WriteHandshakeReply(socket, &c2, "C2")) {
        return MakeParseError(PARSE_ERROR_NO_RESOURCE);
    }
    return WaitForS2(source, socket);
}

ParseResult RtmpContext::WaitForS2(base::IOBuf* source, Socket* socket) {
    if (source->size() < RTMP_HANDSHAKE_SIZE2) {
        return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
    }
    source->pop_front(RTMP_HANDSHAKE_SIZE2);
    SetState(socket->remote_side(), STATE_RECEIVED_S2);
    if (SendConnectRequest(socket->remote_side(), socket->fd(), false) != 0) {
        LOG(ERROR) << "Fail to send connect request to " << socket->remote_side();
        return MakeParseError(PARSE_ERROR_NO_RESOURCE);
    }
    return OnChunks(source, socket);
}

int RtmpContext::SendConnectRequest(const base::EndPoint& remote_side, int fd,
                                    bool simplified_rtmp) {
    if (_client_options == nullptr || _client_options->app.empty()) {
        LOG(ERROR) << "RtmpClientOptions.app must be set";
        return -1;
    }
    const RtmpClientOptions& options = *_client_options;
    RtmpConnectRequest request;
    request.set_app(options.app);
    if (!options.flashVer.empty()) {
        request.set_flashver(options.flashVer);
    }
    if (!options.swfUrl.empty()) {
        request.set_swfurl(options.swfUrl);
    }
    if (!options.tcUrl.empty()) {
        request.set_tcurl(options.tcUrl);
    } else {
        request.set_tcurl(std::string("rtmp://") + base::endpoint2str(remote_side).c_str() + "/" +
                          options.app);
    }
    request.set_fpad(options.fpad);
    request.set_capabilities(239);
    request.set_audiocodecs(options.audioCodecs);
    request.set_videocodecs(options.videoCodecs);
    request.set_videofunction(options.videoFunction);
    if (!options.pageUrl.empty()) {
        request.set_pageurl(options.pageUrl);
    }
    request.set_objectencoding(RTMP_AMF0);
    request.set_stream_multiplexing(true);

    base::IOBuf command;
    {
        base::IOBufAsZeroCopyOutputStream zc(&command);
        AMFOutputStream ostream(&zc);
        WriteAMFString("connect", &ostream);
        WriteAMFNumber(1, &ostream);
        WriteAMFObject(request, &ostream);
        ostream.done();
        if (!ostream.good()) {
            LOG(ERROR) << "Fail to serialize connect request";
            return -1;
        }
    }
    base::IOBuf out;
    if (simplified_rtmp) {
        const char start[RTMP_HANDSHAKE_SIZE0 + MAGIC_NUMBER_SIZE] = {
            (char)RTMP_DEFAULT_VERSION, SIMPLIFIED_RTMP_MAGIC_NUMBER[0],
            SIMPLIFIED_RTMP_MAGIC_NUMBER[1], SIMPLIFIED_RTMP_MAGIC_NUMBER[2],
            SIMPLIFIED_RTMP_MAGIC_NUMBER[3]};
        out.append(start, sizeof(start));
    }
    RtmpChunkStream* cstream = GetChunkStream(RTMP_CONTROL_CHUNK_STREAM_ID);
    RtmpMessageHeader mh;
    mh.message_length = (uint32_t)command.size();
    mh.message_type = RTMP_MESSAGE_COMMAND_AMF0;
    if (cstream->SerializeMessage(&out, mh, &command) != 0) {
        LOG(ERROR) << "Fail to serialize connect message";
        return -1;
    }
    char value[4];
    base::IOBuf body;
    WriteBigEndian32(options.window_ack_size, value);
    body.append(value, 4);
    mh.message_length = 4;
    mh.message_type = RTMP_MESSAGE_WINDOW_ACK_SIZE;
    if (cstream->SerializeMessage(&out, mh, &body) != 0) {
        LOG(ERROR) << "Fail to serialize WindowAckSize message";
        return -1;
    }
    WriteBigEndian32(options.chunk_size, value);
    body.append(value, 4);
    mh.message_type = RTMP_MESSAGE_SET_CHUNK_SIZE;
    if (cstream->SerializeMessage(&out, mh, &body) != 0) {
        LOG(ERROR) << "Fail to serialize SetChunkSize message";
        return -1;
    }
    set_chunk_size_out(options.chunk_size);
    return WriteAll(fd, &out);
}

// ---------------------------------------------------------------- dispatch

namespace {

typedef bool (RtmpChunkStream::*MessageHandler)(const RtmpMessageHeader&, base::IOBuf*, Socket*);

// Indexed by message type minus 1.
const MessageHandler s_msg_handlers[22] = {
    &RtmpChunkStream::OnSetChunkSize,
    &RtmpChunkStream::OnAbortMessage,
    &RtmpChunkStream::OnAck,
    &RtmpChunkStream::OnUserControlMessage,
    &RtmpChunkStream::OnWindowAckSize,
    &RtmpChunkStream::OnSetPeerBandwidth,
    nullptr,
    &RtmpChunkStream::OnAudioMessage,
    &RtmpChunkStream::OnVideoMessage,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    &RtmpChunkStream::OnDataMessageAMF3,
    &RtmpChunkStream::OnSharedObjectMessageAMF3,
    &RtmpChunkStream::OnCommandMessageAMF3,
    &RtmpChunkStream::OnDataMessageAMF0,
    &RtmpChunkStream::OnSharedObjectMessageAMF0,
    &RtmpChunkStream::OnCommandMessageAMF0,
    nullptr,
    &RtmpChunkStream::OnAggregateMessage,
};

}  // namespace

bool RtmpChunkStream::OnMessage(const RtmpBasicHeader& bh, const RtmpMessageHeader& mh,
                                base::IOBuf* msg_body, Socket* socket) {
    CHECK_EQ((size_t)mh.message_length, msg_body->size());
    if (mh.message_type >= RTMP_MESSAGE_SET_CHUNK_SIZE &&
        mh.message_type <= RTMP_MESSAGE_SET_PEER_BANDWIDTH &&
        (mh.stream_id != RTMP_CONTROL_MESSAGE_STREAM_ID ||
         bh.chunk_stream_id != RTMP_CONTROL_CHUNK_STREAM_ID)) {
        LOG(ERROR) << RtmpLinePrefix(socket, mh.stream_id)
                   << "Control messages should be sent on stream_id=0 chunk_stream_id=2";
    }
    MessageHandler handler = nullptr;
    if (mh.message_type >= 1 && mh.message_type <= 22) {
        handler = s_msg_handlers[mh.message_type - 1];
    }
    if (handler == nullptr) {
        LOG(ERROR) << RtmpLinePrefix(socket, mh.stream_id)
                   << "Unknown message_type=" << (int)mh.message_type;
        return false;
    }
    const int level = (mh.message_type == RTMP_MESSAGE_ACK ||
                       mh.message_type == RTMP_MESSAGE_AUDIO ||
                       mh.message_type == RTMP_MESSAGE_VIDEO)
                          ? 101
                          : 100;
    VLOG(level) << RtmpLinePrefix(socket, mh.stream_id) << "Message{timestamp=" << mh.timestamp
                << " type=" << messagetype2str(mh.message_type)
                << " body_size=" << mh.message_length << "}";
    return (this->*handler)(mh, msg_body, socket);
}

// ---------------------------------------------------------------- control messages

bool RtmpChunkStream::OnSetChunkSize(const RtmpMessageHeader& mh, base::IOBuf* msg_body,
                                     Socket* socket) {
    uint32_t chunk_size = 0;
    if (!ReadFourBytePayload(mh, msg_body, socket, &chunk_size)) {
        return false;
    }
    if (chunk_size & 0x80000000u) {
        LOG(ERROR) << RtmpLinePrefix(socket, mh.stream_id) << "MSB of chunk_size=" << chunk_size
                   << " is not zero";
        return false;
    }
    const uint32_t old_size = _conn_ctx->chunk_size_in();
    // A size of 0 would stall every chunk stream and one above the 24-bit message length buys
    // nothing but a larger buffer: both are refused.
    if (!_conn_ctx->set_chunk_size_in(chunk_size)) {
        LOG(ERROR) << RtmpLinePrefix(socket, mh.stream_id) << "Invalid chunk_size=" << chunk_size;
        return false;
    }
    VLOG(99) << RtmpLinePrefix(socket, mh.stream_id) << "SetChunkSize: " << old_size << " -> "
             << chunk_size;
    return true;
}

bool RtmpChunkStream::OnAbortMessage(const RtmpMessageHeader& mh, base::IOBuf* msg_body,
                                     Socket* socket) {
    uint32_t cs_id = 0;
    if (!ReadFourBytePayload(mh, msg_body, socket, &cs_id)) {
        return false;
    }
    if (cs_id > RTMP_MAX_CHUNK_STREAM_ID) {
        LOG(ERROR) << RtmpLinePrefix(socket, mh.stream_id) << "Invalid chunk_stream_id=" << cs_id;
        return false;
    }
    _conn_ctx->ClearChunkStream(cs_id);
    return true;
}

bool RtmpChunkStream::OnAck(const RtmpMessageHeader& mh, base::IOBuf* msg_body, Socket* socket) {
    uint32_t sequence = 0;
    return ReadFourBytePayload(mh, msg_body, socket, &sequence);
}

bool RtmpChunkStream::OnWindowAckSize(const RtmpMessageHeader& mh, base::IOBuf* msg_body,
                                      Socket* socket) {
    uint32_t window = 0;
    if (!ReadFourBytePayload(mh, msg_body, socket, &window)) {
        return false;
    }
    const uint32_t old_window = _conn_ctx->window_ack_size();
    _conn_ctx->set_window_ack_size(window);
    VLOG(99) << RtmpLinePrefix(socket, mh.stream_id) << "WindowAckSize: " << old_window << " -> "
             << window;
    return true;
}

bool RtmpChunkStream::OnSetPeerBandwidth(const RtmpMessageHeader& mh, base::IOBuf* msg_body,
                                         Socket* socket) {
    if (mh.message_length != 5) {
        LOG(ERROR) << RtmpLinePrefix(socket, mh.stream_id) << "Expected message_length=5, actually "
                   << mh.message_length;
        return false;
    }
    char buf[5];
    msg_body->cutn(buf, 5);
    VLOG(99) << RtmpLinePrefix(socket, mh.stream_id) << "SetPeerBandwidth=" << ReadBigEndian32(buf)
             << " limit_type=" << (int)(uint8_t)buf[4];
    return true;
}

bool RtmpChunkStream::OnUserControlMessage(const RtmpMessageHeader& mh, base::IOBuf* msg_body,
                                           Socket* socket) {
    if (mh.message_length > 32) {
        LOG(ERROR) << RtmpLinePrefix(socket, mh.stream_id) << "No user control message long as "
                   << mh.message_length << " bytes";
        return false;
    }
    if (mh.message_length < 2) {
        LOG(ERROR) << RtmpLinePrefix(socket, mh.stream_id) << "No event_type in user control "
                   << "message of " << mh.message_length << " bytes";
        return false;
    }
    char buf[32];
    msg_body->cutn(buf, mh.message_length);
    const uint16_t event_type = (uint16_t)(((uint8_t)buf[0] << 8) | (uint8_t)buf[1]);
    const base::StringPiece event_data(buf + 2, mh.message_length - 2);
    switch (event_type) {
    case RTMP_USER_CONTROL_EVENT_STREAM_BEGIN:
        return OnStreamBegin(mh, event_data, socket);
    case RTMP_USER_CONTROL_EVENT_STREAM_EOF:
        return OnStreamEOF(mh, event_data, socket);
    case RTMP_USER_CONTROL_EVENT_STREAM_DRY:
        return OnStreamDry(mh, event_data, socket);
    case RTMP_USER_CONTROL_EVENT_SET_BUFFER_LENGTH:
        return OnSetBufferLength(mh, event_data, socket);
    case RTMP_USER_CONTROL_EVENT_STREAM_IS_RECORDED:
        return OnStreamIsRecorded(mh, event_data, socket);
    case RTMP_USER_CONTROL_EVENT_PING_REQUEST:
        return OnPingRequest(mh, event_data, socket);
    case RTMP_USER_CONTROL_EVENT_PING_RESPONSE:
        return OnPingResponse(mh, event_data, socket);
    case RTMP_USER_CONTROL_EVENT_BUFFER_EMPTY:
        return OnBufferEmpty(mh, event_data, socket);
    case RTMP_USER_CONTROL_EVENT_BUFFER_READY:
        return OnBufferReady(mh, event_data, socket);
    }
    LOG(ERROR) << RtmpLinePrefix(socket, mh.stream_id) << "Unknown event_type=" << event_type;
    return false;
}

bool RtmpChunkStream::IsAcceptableEvent(const char* event_name, EventSide side,
                                        size_t data_size, const RtmpMessageHeader& mh,
                                        const base::StringPiece& event_data, Socket* socket) {
    if (side == EVENT_FOR_CLIENT && _conn_ctx->is_server_side()) {
        LOG(ERROR) << RtmpLinePrefix(socket, mh.stream_id) << "Server should not receive `"
                   << event_name << "'";
        return false;
    }
    if (side == EVENT_FOR_SERVER && _conn_ctx->is_client_side()) {
        LOG(ERROR) << RtmpLinePrefix(socket, mh.stream_id) << "Client should not receive `"
                   << event_name << "'";
        return false;
    }
    if (event_data.size() != data_size) {
        LOG(ERROR) << RtmpLinePrefix(socket, mh.stream_id) << "Invalid " << event_name
                   << ".event_data.size=" << event_data.size();
        return false;
    }
    return true;
}

bool RtmpChunkStream::OnStreamBegin(const RtmpMessageHeader& mh,
                                    const base::StringPiece& event_data, Socket* socket) {
    return IsAcceptableEvent("StreamBegin", EVENT_FOR_CLIENT, 4, mh, event_data, socket);
}

bool RtmpChunkStream::OnStreamEOF(const RtmpMessageHeader& mh, const base::StringPiece& event_data,
                                  Socket* socket) {
    return IsAcceptableEvent("StreamEOF", EVENT_FOR_CLIENT, 4, mh, event_data, socket);
}

bool RtmpChunkStream::OnStreamDry(const RtmpMessageHeader& mh, const base::StringPiece& event_data,
                                  Socket* socket) {
    return IsAcceptableEvent("StreamDry", EVENT_FOR_CLIENT, 4, mh, event_data, socket);
}

bool RtmpChunkStream::OnStreamIsRecorded(const RtmpMessageHeader& mh,
                                         const base::StringPiece& event_data, Socket* socket) {
    return IsAcceptableEvent("StreamIsRecorded", EVENT_FOR_CLIENT, 4, mh, event_data, socket);
}

bool RtmpChunkStream::OnSetBufferLength(const RtmpMessageHeader& mh,
                                        const base::StringPiece& event_data, Socket* socket) {
    if (!IsAcceptableEvent("SetBufferLength", EVENT_FOR_SERVER, 8, mh, event_data, socket)) {
        return false;
    }
    const uint32_t stream_id = ReadBigEndian32(event_data.data());
    const uint32_t buffer_length_ms = ReadBigEndian32(event_data.data() + 4);
    VLOG(99) << RtmpLinePrefix(socket, mh.stream_id) << "SetBufferLength{stream_id=" << stream_id
             << " buffer_length_ms=" << buffer_length_ms << "}";
    if (stream_id == RTMP_CONTROL_MESSAGE_STREAM_ID) {
        return true;
    }
    boost::intrusive_ptr<RtmpStreamBase> stream;
    if (!_conn_ctx->FindMessageStream(stream_id, &stream)) {
        LOG(WARNING) << RtmpLinePrefix(socket, mh.stream_id) << "Fail to find stream_id="
                     << stream_id;
        return false;
    }
    static_cast<RtmpServerStream*>(stream.get())->OnSetBufferLength(buffer_length_ms);
    return true;
}

bool RtmpChunkStream::OnPingRequest(const RtmpMessageHeader& mh,
                                    const base::StringPiece& event_data, Socket* socket) {
    if (!IsAcceptableEvent("PingRequest", EVENT_FOR_CLIENT, 4, mh, event_data, socket)) {
        return false;
    }
    char payload[6] = {0, (char)RTMP_USER_CONTROL_EVENT_PING_RESPONSE};
    memcpy(payload + 2, event_data.data(), 4);
    SocketMessagePtr msg(
        MakeUnsentControlMessage(RTMP_MESSAGE_USER_CONTROL, payload, sizeof(payload)));
    if (socket->Write(msg) != 0) {
        PLOG(WARNING) << "Fail to send back PingResponse";
        return false;
    }
    return true;
}

bool RtmpChunkStream::OnPingResponse(const RtmpMessageHeader& mh,
                                     const base::StringPiece& event_data, Socket* socket) {
    if (!IsAcceptableEvent("PingResponse", EVENT_FOR_SERVER, 4, mh, event_data, socket)) {
        return false;
    }
    _conn_ctx->service()->OnPingResponse(socket->remote_side(),
                                         ReadBigEndian32(event_data.data()));
    return true;
}

bool RtmpChunkStream::OnBufferEvent(const char* event_name, const RtmpMessageHeader& mh,
                                    const base::StringPiece& event_data, Socket* socket) {
    if (!IsAcceptableEvent(event_name, EVENT_FOR_BOTH, 4, mh, event_data, socket)) {
        return false;
    }
    VLOG(100) << RtmpLinePrefix(socket, mh.stream_id) << event_name << "("
              << ReadBigEndian32(event_data.data()) << ")";
    return true;
}

bool RtmpChunkStream::OnBufferEmpty(const RtmpMessageHeader& mh,
                                    const base::StringPiece& event_data, Socket* socket) {
    return OnBufferEvent("BufferEmpty", mh, event_data, socket);
}

bool RtmpChunkStream::OnBufferReady(const RtmpMessageHeader& mh,
                                    const base::StringPiece& event_data, Socket* socket) {
    return OnBufferEvent("BufferReady", mh, event_data, socket);
}

// ---------------------------------------------------------------- media and data messages

bool RtmpChunkStream::OnAudioMessage(const RtmpMessageHeader& mh, base::IOBuf* msg_body,
                                     Socket* socket) {
    char first_byte = 0;
    if (!msg_body->cut1(&first_byte)) {
        return false;
    }
    RtmpAudioMessage msg;
    msg.timestamp = mh.timestamp;
    ParseAudioTagHeader((uint8_t)first_byte, &msg);
    msg.data.swap(*msg_body);
    VLOG(100) << RtmpLinePrefix(socket, mh.stream_id) << msg;
    boost::intrusive_ptr<RtmpStreamBase> stream;
    if (!_conn_ctx->FindMessageStream(mh.stream_id, &stream)) {
        RTMP_LOG_EVERY_SECOND(WARNING) << socket->remote_side()
                                       << ": Fail to find stream_id=" << mh.stream_id;
        return false;
    }
    stream->CallOnAudioMessage(&msg);
    return true;
}

bool RtmpChunkStream::OnVideoMessage(const RtmpMessageHeader& mh, base::IOBuf* msg_body,
                                     Socket* socket) {
    char first_byte = 0;
    if (!msg_body->cut1(&first_byte)) {
        return false;
    }
    RtmpVideoMessage msg;
    msg.timestamp = mh.timestamp;
    ParseVideoTagHeader((uint8_t)first_byte, &msg);
    msg.data.swap(*msg_body);
    if (msg.frame_type < FLV_VIDEO_FRAME_KEYFRAME || msg.frame_type > FLV_VIDEO_FRAME_INFOFRAME) {
        LOG(WARNING) << RtmpLinePrefix(socket, mh.stream_id)
                     << "Invalid frame_type=" << (int)msg.frame_type;
    }
    if (msg.codec < FLV_VIDEO_JPEG || msg.codec > FLV_VIDEO_HEVC) {
        LOG(WARNING) << RtmpLinePrefix(socket, mh.stream_id) << "Invalid codec=" << (int)msg.codec;
    }
    VLOG(100) << RtmpLinePrefix(socket, mh.stream_id) << msg;
    boost::intrusive_ptr<RtmpStreamBase> stream;
    if (!_conn_ctx->FindMessageStream(mh.stream_id, &stream)) {
        RTMP_LOG_EVERY_SECOND(WARNING) << socket->remote_side()
                                       << ": Fail to find stream_id=" << mh.stream_id;
        return false;
    }
    stream->CallOnVideoMessage(&msg);
    return true;
}

bool RtmpChunkStream::OnDataMessageAMF0(const RtmpMessageHeader& mh, base::IOBuf* msg_body,
                                        Socket* socket) {
    base::IOBufAsZeroCopyInputStream zc(*msg_body);
    AMFInputStream istream(&zc);
    std::string name;
    if (!ReadAMFString(&name, &istream)) {
        LOG(ERROR) << RtmpLinePrefix(socket, mh.stream_id) << "Fail to read name of DataMessage";
        return false;
    }
    if (name == "@setDataFrame" && !ReadAMFString(&name, &istream)) {
        LOG(ERROR) << RtmpLinePrefix(socket, mh.stream_id) << "Fail to read name of DataMessage";
        return false;
    }
    VLOG(99) << RtmpLinePrefix(socket, mh.stream_id) << "DataMessage{timestamp=" << mh.timestamp
             << " name=" << name << "}";
    if (name == "onMetaData" || name == FLAGS_user_defined_data_message) {
        return OnMetaDataOrCuePoint(mh, name, false, &istream, socket);
    }
    if (name == "onCuePoint") {
        return OnMetaDataOrCuePoint(mh, name, true, &istream, socket);
    }
    return name == "|RtmpSampleAccess" || name == "onStatus";
}

bool RtmpChunkStream::OnMetaDataOrCuePoint(const RtmpMessageHeader& mh, const std::string& name,
                                           bool is_cuepoint, AMFInputStream* istream, Socket* socket) {
    if (istream->check_emptiness()) {
        return false;
    }
    AMFObject data;
    if (!ReadAMFObject(&data, istream)) {
        LOG(ERROR) << RtmpLinePrefix(socket, mh.stream_id)
                   << (is_cuepoint ? "Fail to read cuepoint" : "Fail to read metadata");
        return false;
    }
    boost::intrusive_ptr<RtmpStreamBase> stream;
    if (!_conn_ctx->FindMessageStream(mh.stream_id, &stream)) {
        if (is_cuepoint) {
            RTMP_LOG_EVERY_SECOND(WARNING) << socket->remote_side()
                                           << ": Fail to find stream_id=" << mh.stream_id;
        } else {
            RTMP_LOG_EVERY_SECOND(WARNING) << socket->remote_side()
                                           << ": Fail to find stream_id=" << mh.stream_id;
        }
        return false;
    }
    if (is_cuepoint) {
        RtmpCuePoint cuepoint;
        cuepoint.timestamp = mh.timestamp;
        cuepoint.data = std::move(data);
        stream->CallOnCuePoint(&cuepoint);
    } else {
        RtmpMetaData metadata;
        metadata.timestamp = mh.timestamp;
        metadata.data = std::move(data);
        stream->CallOnMetaData(&metadata, name);
    }
    return true;
}

bool RtmpChunkStream::OnDataMessageAMF3(const RtmpMessageHeader& mh, base::IOBuf* msg_body,
                                        Socket* socket) {
    msg_body->pop_front(1);
    return OnDataMessageAMF0(mh, msg_body, socket);
}

bool RtmpChunkStream::OnSharedObjectMessageAMF0(const RtmpMessageHeader&, base::IOBuf*,
                                                Socket* socket) {
    RTMP_LOG_EVERY_SECOND(ERROR) << socket->remote_side() << ": Not implemented";
    return false;
}

bool RtmpChunkStream::OnSharedObjectMessageAMF3(const RtmpMessageHeader&, base::IOBuf*, Socket*) {
    LOG(ERROR) << "Not implemented";
    return false;
}

bool RtmpChunkStream::OnAggregateMessage(const RtmpMessageHeader&, base::IOBuf*, Socket*) {
    LOG(ERROR) << "Not implemented";
    return false;
}

bool RtmpChunkStream::OnCommandMessageAMF3(const RtmpMessageHeader& mh, base::IOBuf* msg_body,
                                           Socket* socket) {
    msg_body->pop_front(1);
    return OnCommandMessageAMF0(mh, msg_body, socket);
}

// ---------------------------------------------------------------- protocol hooks

ParseResult ParseRtmpMessage(base::IOBuf* source, Socket* socket, bool read_eof,
                             const void* arg) {
    Destroyable* context = socket->parsing_context();
    if (context != nullptr) {
        // Another protocol may keep its own context on a connection that falls back to trying
        // every protocol: only our own is fed.
        RtmpContext* ctx = dynamic_cast<RtmpContext*>(context);
        if (ctx == nullptr) {
            return MakeParseError(PARSE_ERROR_TRY_OTHERS);
        }
        return ctx->Feed(source, socket);
    }
    const Server* server = static_cast<const Server*>(arg);
    if (server == nullptr || server->options().rtmp_service == nullptr) {
        return MakeParseError(PARSE_ERROR_TRY_OTHERS);
    }
    if (read_eof) {
        return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
    }
    const void* first = source->fetch1();
    if (first == nullptr) {
        return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
    }
    if (*static_cast<const uint8_t*>(first) != RTMP_DEFAULT_VERSION) {
        return MakeParseError(PARSE_ERROR_TRY_OTHERS);
    }
    RtmpContext* ctx = new (std::nothrow) RtmpContext(nullptr, server);
    if (ctx == nullptr) {
        LOG(FATAL) << "Fail to new RtmpContext";
        return MakeParseError(PARSE_ERROR_NO_RESOURCE);
    }
    socket->reset_parsing_context(ctx);
    return ctx->Feed(source, socket);
}

void SerializeRtmpRequest(base::IOBuf*, Controller*, const google::protobuf::Message*) {}

void ProcessRtmpMessage(InputMessageBase*) { CHECK(false) << "Should never be called"; }

Protocol RtmpProtocol() {
    Protocol protocol = {};
    protocol.parse = ParseRtmpMessage;
    protocol.serialize_request = SerializeRtmpRequest;
    protocol.pack_request = PackRtmpRequest;
    protocol.process_request = ProcessRtmpMessage;
    protocol.process_response = ProcessRtmpMessage;
    protocol.verify = nullptr;
    protocol.parse_server_address = nullptr;
    protocol.get_method_name = nullptr;
    protocol.supported_connection_type =
        (ConnectionType)(CONNECTION_TYPE_SINGLE | CONNECTION_TYPE_SHORT);
    protocol.name = "rtmp";
    return protocol;
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
