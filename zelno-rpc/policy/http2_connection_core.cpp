#include "zelno-rpc/policy/http2_connection_core.h"

#include <algorithm>
#include <mutex>

#include "base/logging.h"
#include "zelno-rpc/indenting_ostream.h"

namespace zelno {
namespace rpc {
namespace policy {

namespace {

void AppendWindowUpdate(base::IOBuf* out, int stream_id, int64_t increment) {
    char frame[H2_WINDOW_UPDATE_SIZE];
    out->append(frame, SerializeWindowUpdate(frame, static_cast<uint32_t>(stream_id),
                                             static_cast<uint32_t>(increment)));
}

// A connection's client streams are 1, 3, 5 and on, up to the protocol's largest id.
const int64_t MAX_STREAM_ID = 0x7fffffff;

}  // namespace

const char* H2ConnectionStateToString(H2ConnectionState state) {
    switch (state) {
    case H2_CONNECTION_UNINITIALIZED:
        return "UNINITIALIZED";
    case H2_CONNECTION_READY:
        return "READY";
    case H2_CONNECTION_GOAWAY:
        return "GOAWAY";
    }
    return "UNKNOWN(H2ConnectionState)";
}

H2ConnectionCore::H2ConnectionCore(bool is_client, const H2Settings& local_settings)
    : _is_client(is_client), _state(H2_CONNECTION_UNINITIALIZED),
      _remote_window_left(H2Settings::DEFAULT_INITIAL_WINDOW_SIZE), _last_received_stream_id(0),
      _next_client_stream_id(1), _goaway_stream_id(-1), _remote_settings(InitialH2Settings()),
      _remote_settings_received(false),
      _remote_max_frame_size(_remote_settings.max_frame_size),
      _remote_max_concurrent_streams(_remote_settings.max_concurrent_streams),
      _local_settings(InitialH2Settings()), _unack_local_settings(local_settings),
      _has_peer_table_size(false), _peer_table_size(0), _stream_count(0) {}

H2ConnectionCore::~H2ConnectionCore() {
    for (StreamMap::iterator it = _streams.begin(); it != _streams.end(); ++it) {
        delete it->second;
    }
}

int H2ConnectionCore::Init() {
    if (_streams.init(64, 70) != 0) {
        LOG(ERROR) << "Fail to init _pending_streams";
        return -1;
    }
    if (_hpacker.Init(_unack_local_settings.header_table_size) != 0) {
        LOG(ERROR) << "Fail to init _hpacker";
        return -1;
    }
    return 0;
}

void H2ConnectionCore::SetReady() {
    H2ConnectionState expected = H2_CONNECTION_UNINITIALIZED;
    _state.compare_exchange_strong(expected, H2_CONNECTION_READY, std::memory_order_acq_rel);
}

void H2ConnectionCore::AppendLocalSettings(base::IOBuf* out) const {
    char frames[H2_SETTINGS_FRAME_AND_WU_MAX_SIZE];
    out->append(frames, SerializeH2SettingsFrameAndWU(_unack_local_settings, frames));
}

H2Error H2ConnectionCore::OnSettings(const H2FrameHead& head, base::IOBufBytesIterator& it,
                                     base::IOBuf* out) {
    H2PayloadEnd payload_end(head, it);
    if (head.stream_id != 0) {
        LOG(ERROR) << "Invalid stream_id=" << head.stream_id;
        return H2_PROTOCOL_ERROR;
    }
    if (head.flags & H2_FLAGS_ACK) {
        if (head.payload_size != 0) {
            LOG(ERROR) << "Non-zero payload_size=" << head.payload_size << " for settings-ACK";
            return H2_PROTOCOL_ERROR;
        }
        _local_settings = _unack_local_settings;
        return H2_NO_ERROR;
    }
    H2Settings settings = _remote_settings;
    if (!ParseH2Settings(&settings, it, head.payload_size)) {
        LOG(ERROR) << "Fail to parse from SETTINGS";
        return H2_PROTOCOL_ERROR;
    }
    bool is_window_overflowed = false;
    {
        std::lock_guard<base::Mutex> guard(_stream_mutex);
        const int64_t window_change = static_cast<int64_t>(settings.stream_window_size) -
                                      static_cast<int64_t>(_remote_settings.stream_window_size);
        _remote_settings = settings;
        _remote_settings_received = true;
        if (window_change != 0) {
            for (StreamMap::iterator s = _streams.begin(); s != _streams.end(); ++s) {
                if (!AddWindowSize(&s->second->_remote_window_left, window_change)) {
                    is_window_overflowed = true;
                }
            }
        }
    }
    if (is_window_overflowed) {
        LOG(ERROR) << "Invalid stream_window_size=" << settings.stream_window_size
                   << ": a stream's window would exceed " << H2Settings::MAX_WINDOW_SIZE;
        return H2_FLOW_CONTROL_ERROR;
    }
    _remote_max_frame_size.store(settings.max_frame_size, std::memory_order_relaxed);
    _remote_max_concurrent_streams.store(settings.max_concurrent_streams,
                                         std::memory_order_relaxed);
    _peer_table_size.store(settings.header_table_size, std::memory_order_relaxed);
    _has_peer_table_size.store(true, std::memory_order_release);
    char ack[H2_SETTINGS_ACK_SIZE];
    out->append(ack, SerializeSettingsAck(ack));
    return H2_NO_ERROR;
}

H2Error H2ConnectionCore::OnPing(const H2FrameHead& head, base::IOBufBytesIterator& it,
                                 base::IOBuf* out) {
    H2PayloadEnd payload_end(head, it);
    if (head.payload_size != 8) {
        LOG(ERROR) << "Invalid payload_size=" << head.payload_size;
        return H2_FRAME_SIZE_ERROR;
    }
    if (head.stream_id != 0) {
        LOG(ERROR) << "Invalid stream_id=" << head.stream_id;
        return H2_PROTOCOL_ERROR;
    }
    if (head.flags & H2_FLAGS_ACK) {
        return H2_NO_ERROR;
    }
    char opaque_data[8];
    it.copy_and_forward(opaque_data, sizeof(opaque_data));
    char ack[H2_PING_FRAME_SIZE];
    out->append(ack, SerializePingAck(ack, opaque_data));
    return H2_NO_ERROR;
}

H2Error H2ConnectionCore::OnWindowUpdate(const H2FrameHead& head, base::IOBufBytesIterator& it,
                                         bool* window_opened) {
    H2PayloadEnd payload_end(head, it);
    *window_opened = false;
    if (head.payload_size != 4) {
        LOG(ERROR) << "Invalid payload_size=" << head.payload_size;
        return H2_FRAME_SIZE_ERROR;
    }
    const uint32_t value = LoadUint32(it);
    const int32_t increment = static_cast<int32_t>(value);
    if (increment < 1) {
        LOG(ERROR) << "Invalid window_size_increment=" << value;
        return H2_PROTOCOL_ERROR;
    }
    if (head.stream_id == 0) {
        if (!AddWindowSize(&_remote_window_left, increment)) {
            LOG(ERROR) << "Invalid connection-level window_size_increment=" << increment;
            return H2_FLOW_CONTROL_ERROR;
        }
        *window_opened = true;
        return H2_NO_ERROR;
    }
    std::lock_guard<base::Mutex> guard(_stream_mutex);
    H2StreamFlow* const* found = _streams.seek(head.stream_id);
    if (found == nullptr) {
        VLOG(99) << "Fail to find stream_id=" << head.stream_id;
        return H2_NO_ERROR;
    }
    H2StreamFlow* stream = *found;
    if (!AddWindowSize(&stream->_remote_window_left, increment)) {
        LOG(ERROR) << "Invalid stream-level window_size_increment=" << increment
                   << " to remote_window_left=" << stream->remote_window_left();
        return H2_FLOW_CONTROL_ERROR;
    }
    *window_opened = true;
    return H2_NO_ERROR;
}

H2Error H2ConnectionCore::OnGoAway(const H2FrameHead& head, base::IOBufBytesIterator& it,
                                   std::vector<std::unique_ptr<H2StreamFlow>>* cut_off) {
    H2PayloadEnd payload_end(head, it);
    if (head.payload_size < 8) {
        LOG(ERROR) << "Invalid payload_size=" << head.payload_size;
        return H2_FRAME_SIZE_ERROR;
    }
    if (head.stream_id != 0) {
        LOG(ERROR) << "Invalid stream_id=" << head.stream_id;
        return H2_PROTOCOL_ERROR;
    }
    if (head.flags != 0) {
        LOG(ERROR) << "Invalid flags=" << static_cast<int>(head.flags);
        return H2_PROTOCOL_ERROR;
    }
    const int last_stream_id = static_cast<int>(LoadUint32(it) & 0x7fffffffu);
    const H2Error error = static_cast<H2Error>(LoadUint32(it));
    VLOG(99) << "GOAWAY last_stream_id=" << last_stream_id << " error=" << H2ErrorToString(error);
    // The last stream id names streams that the receiver of the GOAWAY opened: a server opens
    // none, so only a client has streams to give up.
    if (!_is_client) {
        return H2_NO_ERROR;
    }
    std::lock_guard<base::Mutex> guard(_stream_mutex);
    _goaway_stream_id.store(last_stream_id, std::memory_order_relaxed);
    std::vector<int> above;
    for (StreamMap::iterator s = _streams.begin(); s != _streams.end(); ++s) {
        if (s->first > last_stream_id) {
            above.push_back(s->first);
        }
    }
    for (int id : above) {
        H2StreamFlow* stream = nullptr;
        _streams.erase(id, &stream);
        cut_off->emplace_back(stream);
    }
    _stream_count.store(_streams.size(), std::memory_order_relaxed);
    return H2_NO_ERROR;
}

void H2ConnectionCore::OnConnectionError(H2Error error, base::IOBuf* out) {
    char frame[H2_GOAWAY_SIZE];
    out->append(frame, SerializeGoAway(frame, static_cast<uint32_t>(_last_received_stream_id),
                                       error));
    _state.store(H2_CONNECTION_GOAWAY, std::memory_order_release);
}

uint32_t H2ConnectionCore::MinLocalStreamWindow() const {
    return std::min(_local_settings.stream_window_size, _unack_local_settings.stream_window_size);
}

uint32_t H2ConnectionCore::MaxLocalStreamWindow() const {
    return std::max(_local_settings.stream_window_size, _unack_local_settings.stream_window_size);
}

H2Error H2ConnectionCore::OnDataReceived(H2StreamFlow* stream, uint32_t data_size,
                                         base::IOBuf* out) {
    // The connection's credit is counted apart from the streams': were it given back only with
    // a stream's, a few streams each holding just under half their window could exhaust the
    // connection window and stall every stream.
    const int64_t connection_increment = _connection_credit.Add(
        data_size, _unack_local_settings.connection_window_size / 2);
    if (connection_increment > 0) {
        AppendWindowUpdate(out, 0, connection_increment);
    }
    if (stream == nullptr) {
        return H2_NO_ERROR;
    }
    // The peer may still be using the initial window it had before our last SETTINGS, or the
    // advertised one: it overran the stream only when it exceeded the larger.
    if (stream->_receive_credit.owed() + data_size > static_cast<int64_t>(MaxLocalStreamWindow())) {
        LOG(ERROR) << "Fail to satisfy the stream-level flow control policy";
        return H2_FLOW_CONTROL_ERROR;
    }
    const int64_t stream_increment =
        stream->_receive_credit.Add(data_size, MinLocalStreamWindow() / 2);
    if (stream_increment > 0) {
        AppendWindowUpdate(out, stream->stream_id(), stream_increment);
    }
    return H2_NO_ERROR;
}

H2ConnectionCore::InsertResult H2ConnectionCore::InsertLocked(int stream_id,
                                                              H2StreamFlow* stream) {
    const int goaway_stream_id = _goaway_stream_id.load(std::memory_order_relaxed);
    if (goaway_stream_id >= 0 && stream_id > goaway_stream_id) {
        return STREAM_AFTER_GOAWAY;
    }
    if (_streams.seek(stream_id) != nullptr) {
        return STREAM_EXISTS;
    }
    stream->_stream_id = stream_id;
    stream->_remote_window_left.store(_remote_settings.stream_window_size,
                                      std::memory_order_relaxed);
    _streams[stream_id] = stream;
    _stream_count.store(_streams.size(), std::memory_order_relaxed);
    return STREAM_INSERTED;
}

H2Error H2ConnectionCore::OpenPeerStream(int stream_id, H2StreamFlow* stream) {
    if (stream_id % 2 == 0) {
        LOG(ERROR) << "stream_id=" << stream_id << " created by client is not odd";
        return H2_PROTOCOL_ERROR;
    }
    if (stream_id <= _last_received_stream_id) {
        LOG(ERROR) << "Fail to find stream_id=" << stream_id;
        return H2_PROTOCOL_ERROR;
    }
    // The id is used up even when the stream is refused.
    _last_received_stream_id = stream_id;
    std::lock_guard<base::Mutex> guard(_stream_mutex);
    if (_streams.size() >= _unack_local_settings.max_concurrent_streams) {
        LOG(WARNING) << "Refuse stream_id=" << stream_id << ": " << _streams.size()
                     << " streams are open, max_concurrent_streams="
                     << _unack_local_settings.max_concurrent_streams;
        return H2_REFUSED_STREAM;
    }
    if (InsertLocked(stream_id, stream) != STREAM_INSERTED) {
        LOG(ERROR) << "Fail to insert existing stream_id=" << stream_id;
        return H2_PROTOCOL_ERROR;
    }
    return H2_NO_ERROR;
}

int64_t H2ConnectionCore::AllocateClientStreamId() {
    const int64_t id = _next_client_stream_id.load(std::memory_order_relaxed);
    if (id > MAX_STREAM_ID) {
        LOG(WARNING) << "Fail to allocate new client stream, _last_sent_stream_id=" << id;
        return -1;
    }
    _next_client_stream_id.store(id + 2, std::memory_order_relaxed);
    return id;
}

bool H2ConnectionCore::CanOpenClientStream() const {
    return VolatilePendingStreamSize() < remote_max_concurrent_streams();
}

H2ConnectionCore::InsertResult H2ConnectionCore::TryToInsertStream(int stream_id,
                                                                   H2StreamFlow* stream) {
    std::lock_guard<base::Mutex> guard(_stream_mutex);
    return InsertLocked(stream_id, stream);
}

H2StreamFlow* H2ConnectionCore::FindStream(int stream_id) {
    std::lock_guard<base::Mutex> guard(_stream_mutex);
    H2StreamFlow* const* found = _streams.seek(stream_id);
    return found == nullptr ? nullptr : *found;
}

std::unique_ptr<H2StreamFlow> H2ConnectionCore::RemoveStream(int stream_id) {
    H2StreamFlow* stream = nullptr;
    std::lock_guard<base::Mutex> guard(_stream_mutex);
    if (_streams.erase(stream_id, &stream) == 0) {
        return nullptr;
    }
    _stream_count.store(_streams.size(), std::memory_order_relaxed);
    return std::unique_ptr<H2StreamFlow>(stream);
}

int64_t H2ConnectionCore::TakeSendWindow(H2StreamFlow* stream, int64_t wanted) {
    const int64_t granted = std::min(
        {wanted, stream->remote_window_left(), _remote_window_left.load(std::memory_order_relaxed)});
    if (granted <= 0) {
        return 0;
    }
    // Only this writer lowers the windows, apart from a SETTINGS frame that shrinks the initial
    // window, which may leave the stream's negative: the protocol allows that.
    stream->_remote_window_left.fetch_sub(granted, std::memory_order_relaxed);
    _remote_window_left.fetch_sub(granted, std::memory_order_relaxed);
    return granted;
}

void H2ConnectionCore::PrepareEncoder() {
    if (_has_peer_table_size.exchange(false, std::memory_order_acquire)) {
        _hpacker.ApplyPeerHeaderTableSize(_peer_table_size.load(std::memory_order_relaxed));
    }
}

void H2ConnectionCore::Describe(std::ostream& os, bool verbose) const {
    const char separator = verbose ? '\n' : ' ';
    if (verbose) {
        os << '\n';
    }
    os << "conn_state=" << H2ConnectionStateToString(state()) << separator
       << "last_received_stream_id=" << _last_received_stream_id << separator
       << "last_sent_stream_id=" << _next_client_stream_id.load(std::memory_order_relaxed) << separator
       << "deferred_window_update=" << _connection_credit.owed() << separator
       << "remote_conn_window_left=" << remote_connection_window_left() << separator
       << "remote_settings=" << _remote_settings << separator
       << "remote_settings_received=" << _remote_settings_received << separator
       << "local_settings=" << _local_settings << separator << "hpacker={";
    {
        IndentingOStream indented(os, 2);
        DescribeOptions options;
        options.verbose = verbose;
        _hpacker.Describe(indented, options);
    }
    os << '}' << separator << "pending_streams=" << VolatilePendingStreamSize();
    if (verbose) {
        os << '\n';
    }
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
