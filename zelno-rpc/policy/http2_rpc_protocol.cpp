#include "zelno-rpc/policy/http2_rpc_protocol.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "base/endpoint.h"
#include "base/iobuf_appender.h"
#include "base/logging.h"
#include "base/clock.h"
#include <sstream>
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/controller_private_accessor.h"
#include "zelno-rpc/details/http_message.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/event_dispatcher.h"
#include "zelno-rpc/http_method.h"
#include "zelno-rpc/http_status_code.h"
#include "zelno-rpc/policy/http_content_type.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/socket.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {
namespace policy {

namespace {

HPackOptions EncodeOptions() {
    HPackOptions options;
    options.index_policy = HPACK_INDEX_HEADER;
    options.encode_name = FLAGS_h2_hpack_encode_name;
    options.encode_value = FLAGS_h2_hpack_encode_value;
    return options;
}

// Trailers may go out after header blocks encoded later (when data waits for window), so they
// neither use nor change the dynamic table: literal names and values, not indexed.
void EncodeTrailerBlock(const std::vector<HPacker::Header>& trailers, base::IOBuf* block) {
    base::IOBufAppender appender;
    for (const HPacker::Header& h : trailers) {
        hpack::EncodeInteger(&appender, 0x00, 4, 0);
        hpack::EncodeString(&appender, h.name, FLAGS_h2_hpack_encode_name, true);
        hpack::EncodeString(&appender, h.value, FLAGS_h2_hpack_encode_value, false);
    }
    appender.move_to(*block);
}

std::string LocalIp() {
    return base::ip2str(base::my_ip()).c_str();
}

}  // namespace

const char* H2StreamState2Str(H2StreamState state) {
    switch (state) {
    case H2_STREAM_IDLE:
        return "idle";
    case H2_STREAM_RESERVED_LOCAL:
        return "reserved(local)";
    case H2_STREAM_RESERVED_REMOTE:
        return "reserved(remote)";
    case H2_STREAM_OPEN:
        return "open";
    case H2_STREAM_HALF_CLOSED_LOCAL:
        return "half-closed(local)";
    case H2_STREAM_HALF_CLOSED_REMOTE:
        return "half-closed(remote)";
    case H2_STREAM_CLOSED:
        return "closed";
    }
    return "unknown(H2StreamState)";
}

// ------------------------------------------------------------------------------ stream context

H2StreamContext::H2StreamContext(bool read_body_progressively)
    : HttpContext(read_body_progressively), _conn_ctx(nullptr), _stream_id(0),
      _stream_ended(false), _correlation_id(0) {
    header().set_version(2, 0);
}

H2StreamContext::~H2StreamContext() {}

void H2StreamContext::Init(H2Context* conn_ctx, int stream_id) {
    _conn_ctx = conn_ctx;
    _stream_id = stream_id;
}

int H2StreamContext::ConsumeHeaders(base::IOBufBytesIterator& it) {
    HttpHeader& h = header();
    while (it.bytes_left() > 0) {
        HPacker::Header pair;
        const ssize_t rc = _conn_ctx->hpacker().Decode(it, &pair);
        if (rc < 0) {
            return -1;
        }
        if (rc == 0) {
            break;
        }
        const std::string& name = pair.name;
        if (!name.empty() && name[0] == ':') {
            if (name == ":authority") {
                h.uri().SetHostAndPort(pair.value);
            } else if (name == ":method") {
                HttpMethod method;
                if (!Str2HttpMethod(pair.value.c_str(), &method)) {
                    LOG(ERROR) << "Invalid method=" << pair.value;
                    return -1;
                }
                h.set_method(method);
            } else if (name == ":path") {
                h.uri().SetH2Path(pair.value);
            } else if (name == ":scheme") {
                h.uri().set_scheme(pair.value);
            } else if (name == ":status") {
                char* end = nullptr;
                const long status = strtol(pair.value.c_str(), &end, 10);
                if (*end != '\0' || status < 0 || status > 999) {
                    LOG(ERROR) << "Invalid status=" << pair.value;
                    return -1;
                }
                h.set_status_code(static_cast<int>(status));
            } else {
                LOG(ERROR) << "Unknown name=`" << name << '\'';
                return -1;
            }
        } else if (name == "content-type") {
            h.set_content_type(pair.value);
        } else {
            h.SetHeader(name, pair.value);
        }
        if (FLAGS_http_verbose) {
            if (_verbose.empty()) {
                _verbose = (_conn_ctx->is_client() ? "[ H2 RESPONSE @" : "[ H2 REQUEST @") +
                           LocalIp() + " ]";
            }
            _verbose.append("\n< ").append(name).append(" = ");
            _verbose.append(IsCredentialHttpHeader(name) ? RedactedHttpHeaderValue() : pair.value);
        }
    }
    return 0;
}

H2Error H2StreamContext::DecodeHeaderFragment(const H2FrameHead& head, bool end_headers) {
    base::IOBufBytesIterator it(_remaining_header_fragment);
    if (ConsumeHeaders(it) != 0) {
        LOG(ERROR) << "Invalid header: payload_size=" << head.payload_size
                   << ", stream_id=" << _stream_id;
        return H2_PROTOCOL_ERROR;
    }
    _remaining_header_fragment.pop_front(_remaining_header_fragment.size() - it.bytes_left());
    if (end_headers && !_remaining_header_fragment.empty()) {
        LOG(ERROR) << "Incomplete header: payload_size=" << head.payload_size
                   << ", stream_id=" << _stream_id;
        return H2_PROTOCOL_ERROR;
    }
    if (end_headers && FLAGS_http_verbose && !_verbose.empty()) {
        LOG(INFO) << '\n' << _verbose;
        _verbose.clear();
    }
    return H2_NO_ERROR;
}

H2ParseResult H2StreamContext::OnHeaders(base::IOBufBytesIterator& it, const H2FrameHead& head,
                                         uint32_t frag_size, uint32_t pad_length) {
    it.append_and_forward(&_remaining_header_fragment, frag_size);
    it.forward(pad_length);
    const bool end_headers = head.flags & H2_FLAGS_END_HEADERS;
    const H2Error error = DecodeHeaderFragment(head, end_headers);
    if (error != H2_NO_ERROR) {
        return MakeH2Error(error);
    }
    if (head.flags & H2_FLAGS_END_STREAM) {
        _stream_ended = true;
    }
    return MakeH2Message(nullptr);
}

H2ParseResult H2StreamContext::OnContinuation(base::IOBufBytesIterator& it,
                                              const H2FrameHead& head) {
    it.append_and_forward(&_remaining_header_fragment, head.payload_size);
    const H2Error error = DecodeHeaderFragment(head, head.flags & H2_FLAGS_END_HEADERS);
    if (error != H2_NO_ERROR) {
        return MakeH2Error(error);
    }
    return MakeH2Message(nullptr);
}

H2Error H2StreamContext::OnData(base::IOBufBytesIterator& it, uint32_t frag_size) {
    uint32_t left = frag_size;
    while (left > 0) {
        const void* block = nullptr;
        size_t size = 0;
        base::IOBufBytesIterator probe(it, left);
        if (!probe.forward_one_block(&block, &size) || size == 0) {
            break;
        }
        if (OnBody(static_cast<const char*>(block), size) != 0) {
            LOG(ERROR) << "Fail to parse data";
            it.forward(left);
            return H2_PROTOCOL_ERROR;
        }
        it.forward(size);
        left -= static_cast<uint32_t>(size);
    }
    return H2_NO_ERROR;
}

H2Stream::~H2Stream() {
    if (message != nullptr) {
        message->Destroy();
    }
}

// ------------------------------------------------------------------------------ connection

H2Context::H2Context(Socket* socket, const Server* server)
    : _socket(socket), _server(server),
      _core(server == nullptr,
            server != nullptr ? server->options().h2_settings : [] {
                H2Settings s;
                s.header_table_size = FLAGS_h2_client_header_table_size;
                s.stream_window_size = FLAGS_h2_client_stream_window_size;
                s.connection_window_size = FLAGS_h2_client_connection_window_size;
                s.max_frame_size = FLAGS_h2_client_max_frame_size;
                return s;
            }()),
      _client_preface_sent(false) {}

H2Context::~H2Context() {}

int H2Context::Init() { return _core.Init(); }

void H2Context::Describe(std::ostream& os, const DescribeOptions& options) const {
    const_cast<H2ConnectionCore&>(_core).Describe(os, options.verbose);
    std::lock_guard<base::Mutex> guard(_abandoned_streams_mutex);
    os << (options.verbose ? "" : " ") << "abandoned_streams=" << _abandoned_streams.size();
    if (options.verbose) {
        os << '\n';
    }
}

int H2Context::WriteAck(base::IOBuf* frames) {
    if (frames->empty()) {
        return 0;
    }
    Socket::WriteOptions options;
    options.ignore_eovercrowded = true;
    return _socket->Write(frames, &options);
}

H2Stream* H2Context::FindStream(int stream_id) {
    return static_cast<H2Stream*>(_core.FindStream(stream_id));
}

void H2Context::EraseStream(int stream_id) {
    std::unique_ptr<H2StreamFlow> stream = _core.RemoveStream(stream_id);
    if (stream != nullptr) {
        std::lock_guard<base::Mutex> guard(_send_mutex);
        stream.reset();
    }
}

void H2Context::AddAbandonedStream(int stream_id) {
    std::lock_guard<base::Mutex> guard(_abandoned_streams_mutex);
    _abandoned_streams.push_back(stream_id);
}

void H2Context::ClearAbandonedStreams() {
    std::vector<int> ids;
    {
        std::lock_guard<base::Mutex> guard(_abandoned_streams_mutex);
        if (_abandoned_streams.empty()) {
            return;
        }
        ids.swap(_abandoned_streams);
    }
    base::IOBuf resets;
    for (int id : ids) {
        std::unique_ptr<H2StreamFlow> flow = _core.RemoveStream(id);
        if (flow == nullptr) {
            continue;
        }
        std::lock_guard<base::Mutex> guard(_send_mutex);
        if (is_client() && !static_cast<H2Stream*>(flow.get())->local_closed) {
            // The call gave up while its request data still waited for window: without a
            // reset the peer would keep the half-sent stream open for good.
            char frame[H2_RST_STREAM_SIZE];
            resets.append(frame, SerializeRstStream(frame, static_cast<uint32_t>(id), H2_CANCEL));
        }
        flow.reset();
    }
    if (!resets.empty() && WriteAck(&resets) != 0) {
        LOG(WARNING) << "Fail to send RST_STREAM to " << *_socket;
    }
}

ParseResult H2Context::Consume(base::IOBufBytesIterator& it, Socket* socket) {
    const H2ConnectionState state = _core.state();
    if (state == H2_CONNECTION_UNINITIALIZED) {
        if (socket->CreatedByConnect()) {
            _core.SetReady();
            return ParseResult(static_cast<InputMessageBase*>(nullptr));
        }
        char preface[H2_CONNECTION_PREFACE_PREFIX_SIZE];
        const size_t n = base::IOBufBytesIterator(it).copy_and_forward(preface, sizeof(preface));
        if (memcmp(preface, H2_CONNECTION_PREFACE_PREFIX, n) != 0) {
            return MakeParseError(PARSE_ERROR_TRY_OTHERS);
        }
        if (n < sizeof(preface)) {
            return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
        }
        it.forward(sizeof(preface));
        _core.SetReady();
        base::IOBuf out;
        _core.AppendLocalSettings(&out);
        if (WriteAck(&out) != 0) {
            LOG(WARNING) << "Fail to respond http2-client with settings to " << *socket;
            return MakeParseError(PARSE_ERROR_ABSOLUTELY_WRONG);
        }
        return ParseResult(static_cast<InputMessageBase*>(nullptr));
    }
    if (state == H2_CONNECTION_GOAWAY) {
        // After a connection error nothing more is read: the peer closes on our GOAWAY.
        it.forward(it.bytes_left());
        return ParseResult(static_cast<InputMessageBase*>(nullptr));
    }
    H2FrameHead head;
    const ParseError head_error =
        ConsumeFrameHead(it, _core.local_settings().max_frame_size, &head);
    if (head_error != PARSE_OK) {
        return MakeParseError(head_error);
    }
    H2ParseResult res = MakeH2Message(nullptr);
    {
        H2PayloadEnd frame_end(head, it);
        switch (head.type) {
        case H2_FRAME_DATA:
            res = OnData(it, head);
            break;
        case H2_FRAME_HEADERS:
            res = OnHeaders(it, head);
            break;
        case H2_FRAME_PRIORITY:
            res = OnPriority(it, head);
            break;
        case H2_FRAME_RST_STREAM:
            res = OnResetStream(it, head);
            break;
        case H2_FRAME_SETTINGS:
            res = OnSettings(it, head);
            break;
        case H2_FRAME_PUSH_PROMISE:
            res = OnPushPromise(it, head);
            break;
        case H2_FRAME_PING:
            res = OnPing(it, head);
            break;
        case H2_FRAME_GOAWAY:
            res = OnGoAway(it, head);
            break;
        case H2_FRAME_WINDOW_UPDATE:
            res = OnWindowUpdate(it, head);
            break;
        case H2_FRAME_CONTINUATION:
            res = OnContinuation(it, head);
            break;
        default:
            // Extension frames are skipped (RFC 7540 4.1).
            break;
        }
    }
    if (res.error == H2_NO_ERROR) {
        return ParseResult(static_cast<InputMessageBase*>(res.message));
    }
    if (res.stream_id == 0) {
        base::IOBuf out;
        _core.OnConnectionError(res.error, &out);
        if (WriteAck(&out) != 0) {
            LOG(WARNING) << "Fail to send GOAWAY to " << *socket;
            return MakeParseError(PARSE_ERROR_ABSOLUTELY_WRONG);
        }
        it.forward(it.bytes_left());
        return ParseResult(static_cast<InputMessageBase*>(nullptr));
    }
    return OnStreamError(res.stream_id, res.error, socket);
}

ParseResult H2Context::OnStreamError(int stream_id, H2Error error, Socket* socket) {
    char frame[H2_RST_STREAM_SIZE];
    base::IOBuf out;
    out.append(frame, SerializeRstStream(frame, static_cast<uint32_t>(stream_id), error));
    if (WriteAck(&out) != 0) {
        LOG(WARNING) << "Fail to send RST_STREAM to " << *socket;
        return MakeParseError(PARSE_ERROR_ABSOLUTELY_WRONG);
    }
    H2StreamContext* message = nullptr;
    std::unique_ptr<H2StreamFlow> flow = _core.RemoveStream(stream_id);
    if (flow != nullptr) {
        H2Stream* stream = static_cast<H2Stream*>(flow.get());
        if (is_client() && stream->message != nullptr) {
            message = stream->message;
            stream->message = nullptr;
            message->header().set_status_code(H2ErrorToStatusCode(error));
        }
        std::lock_guard<base::Mutex> guard(_send_mutex);
        flow.reset();
    }
    return ParseResult(static_cast<InputMessageBase*>(message));
}

H2ParseResult H2Context::OnEndStream(H2Stream* stream) {
    stream->remote_closed = true;
    H2StreamContext* message = stream->message;
    stream->message = nullptr;
    bool done = false;
    {
        std::lock_guard<base::Mutex> guard(_send_mutex);
        done = stream->local_closed;
    }
    if (done) {
        EraseStream(stream->stream_id());
    }
    if (message == nullptr) {
        return MakeH2Message(nullptr);
    }
    message->OnMessageComplete();
    return MakeH2Message(message);
}

H2ParseResult H2Context::DecodeForClosedStream(base::IOBufBytesIterator& it,
                                               const H2FrameHead& head, uint32_t frag_size,
                                               uint32_t pad_length) {
    H2StreamContext* temporary = new H2StreamContext(false);
    temporary->Init(this, head.stream_id);
    H2ParseResult res = temporary->OnHeaders(it, head, frag_size, pad_length);
    temporary->Destroy();
    return res;
}

H2ParseResult H2Context::OnHeaders(base::IOBufBytesIterator& it, const H2FrameHead& head) {
    if (head.stream_id == 0) {
        LOG(ERROR) << "Invalid stream_id=" << head.stream_id;
        return MakeH2Error(H2_PROTOCOL_ERROR);
    }
    uint32_t frag_size = 0;
    uint32_t pad_length = 0;
    if (!ConsumeH2PaddingAndPriority(head, it, &frag_size, &pad_length)) {
        return MakeH2Error(H2_FRAME_SIZE_ERROR);
    }
    if (is_client() || head.stream_id <= _core.last_received_stream_id()) {
        H2Stream* stream = FindStream(head.stream_id);
        if (stream != nullptr && stream->message != nullptr) {
            H2ParseResult res = stream->message->OnHeaders(it, head, frag_size, pad_length);
            if (res.error == H2_NO_ERROR && (head.flags & H2_FLAGS_END_HEADERS) &&
                stream->message->stream_ended()) {
                return OnEndStream(stream);
            }
            return res;
        }
        if (stream == nullptr && !is_client()) {
            LOG(ERROR) << "Fail to find stream_id=" << head.stream_id;
            return MakeH2Error(H2_PROTOCOL_ERROR);
        }
        VLOG(99) << "Fail to find stream_id=" << head.stream_id;
        H2ParseResult res = DecodeForClosedStream(it, head, frag_size, pad_length);
        if (res.error == H2_NO_ERROR && stream != nullptr) {
            // Headers on a stream the peer already ended.
            return MakeH2Error(H2_STREAM_CLOSED_ERROR, head.stream_id);
        }
        return res;
    }
    std::unique_ptr<H2Stream> stream(new H2Stream);
    stream->message = new H2StreamContext(_socket->is_read_progressive());
    stream->message->Init(this, head.stream_id);
    const H2Error open_error = _core.OpenPeerStream(head.stream_id, stream.get());
    if (open_error == H2_REFUSED_STREAM) {
        H2ParseResult res = DecodeForClosedStream(it, head, frag_size, pad_length);
        if (res.error != H2_NO_ERROR) {
            return res;
        }
        return MakeH2Error(H2_REFUSED_STREAM, head.stream_id);
    }
    if (open_error != H2_NO_ERROR) {
        return MakeH2Error(open_error);
    }
    H2Stream* s = stream.release();  // the table owns it now
    H2ParseResult res = s->message->OnHeaders(it, head, frag_size, pad_length);
    if (res.error == H2_NO_ERROR && (head.flags & H2_FLAGS_END_HEADERS) &&
        s->message->stream_ended()) {
        return OnEndStream(s);
    }
    return res;
}

H2ParseResult H2Context::OnContinuation(base::IOBufBytesIterator& it, const H2FrameHead& head) {
    H2Stream* stream = FindStream(head.stream_id);
    if (stream == nullptr || stream->message == nullptr) {
        if (!is_client()) {
            LOG(ERROR) << "Fail to find stream_id=" << head.stream_id;
            return MakeH2Error(H2_PROTOCOL_ERROR);
        }
        VLOG(99) << "Fail to find stream_id=" << head.stream_id;
        H2StreamContext* temporary = new H2StreamContext(false);
        temporary->Init(this, head.stream_id);
        H2ParseResult res = temporary->OnContinuation(it, head);
        temporary->Destroy();
        return res;
    }
    H2ParseResult res = stream->message->OnContinuation(it, head);
    if (res.error != H2_NO_ERROR || !(head.flags & H2_FLAGS_END_HEADERS) ||
        !stream->message->stream_ended()) {
        return res;
    }
    return OnEndStream(stream);
}

H2ParseResult H2Context::OnData(base::IOBufBytesIterator& it, const H2FrameHead& head) {
    uint32_t frag_size = 0;
    uint32_t pad_length = 0;
    if (!ConsumeH2PaddingAndPriority(head, it, &frag_size, &pad_length)) {
        return MakeH2Error(H2_FRAME_SIZE_ERROR);
    }
    base::IOBuf out;
    H2Stream* stream = FindStream(head.stream_id);
    if (stream == nullptr || stream->message == nullptr) {
        // The bytes still count towards the connection's credit.
        _core.OnDataReceived(nullptr, frag_size, &out);
        WriteAck(&out);
        LOG(ERROR) << "Fail to find stream_id=" << head.stream_id;
        return MakeH2Error(H2_STREAM_CLOSED_ERROR, head.stream_id);
    }
    if (stream->message->OnData(it, frag_size) != H2_NO_ERROR) {
        return MakeH2Error(H2_PROTOCOL_ERROR);
    }
    it.forward(pad_length);
    const H2Error flow_error = _core.OnDataReceived(stream, frag_size, &out);
    if (WriteAck(&out) != 0) {
        LOG(WARNING) << "Fail to send WINDOW_UPDATE to " << *_socket;
        return MakeH2Error(H2_INTERNAL_ERROR);
    }
    if (flow_error != H2_NO_ERROR) {
        return MakeH2Error(flow_error, head.stream_id);
    }
    if (head.flags & H2_FLAGS_END_STREAM) {
        return OnEndStream(stream);
    }
    return MakeH2Message(nullptr);
}

H2ParseResult H2Context::OnPriority(base::IOBufBytesIterator& it, const H2FrameHead& head) {
    const H2Error error = ConsumePriorityFrame(head, it);
    if (error == H2_NO_ERROR) {
        return MakeH2Message(nullptr);
    }
    // A stream that depends on itself is a stream error; the rest end the connection.
    if (error == H2_PROTOCOL_ERROR && head.stream_id != 0) {
        return MakeH2Error(error, head.stream_id);
    }
    return MakeH2Error(error);
}

H2ParseResult H2Context::OnPushPromise(base::IOBufBytesIterator&, const H2FrameHead&) {
    // This side advertises no push: a PUSH_PROMISE breaks the protocol.
    LOG(ERROR) << "Not support PUSH_PROMISE frame yet";
    return MakeH2Error(H2_PROTOCOL_ERROR);
}

H2ParseResult H2Context::OnResetStream(base::IOBufBytesIterator& it, const H2FrameHead& head) {
    if (head.payload_size != 4) {
        LOG(ERROR) << "Invalid payload_size=" << head.payload_size;
        return MakeH2Error(H2_FRAME_SIZE_ERROR);
    }
    if (head.stream_id == 0) {
        LOG(ERROR) << "Invalid stream_id=" << head.stream_id;
        return MakeH2Error(H2_PROTOCOL_ERROR);
    }
    const H2Error code = static_cast<H2Error>(LoadUint32(it));
    std::unique_ptr<H2StreamFlow> flow = _core.RemoveStream(head.stream_id);
    if (flow == nullptr) {
        VLOG(99) << "Fail to find stream_id=" << head.stream_id;
        return MakeH2Message(nullptr);
    }
    H2StreamContext* message = nullptr;
    H2Stream* stream = static_cast<H2Stream*>(flow.get());
    if (is_client() && stream->message != nullptr) {
        message = stream->message;
        stream->message = nullptr;
        message->header().set_status_code(H2ErrorToStatusCode(code));
    }
    {
        std::lock_guard<base::Mutex> guard(_send_mutex);
        flow.reset();
    }
    if (message != nullptr) {
        message->OnMessageComplete();
    }
    return MakeH2Message(message);
}

H2ParseResult H2Context::OnSettings(base::IOBufBytesIterator& it, const H2FrameHead& head) {
    base::IOBuf out;
    const H2Error error = _core.OnSettings(head, it, &out);
    if (error != H2_NO_ERROR) {
        return MakeH2Error(error);
    }
    if (WriteAck(&out) != 0) {
        LOG(WARNING) << "Fail to respond settings with ack to " << *_socket;
        return MakeH2Error(H2_PROTOCOL_ERROR);
    }
    if (!(head.flags & H2_FLAGS_ACK)) {
        // The initial window may have grown.
        FlushPendingData();
    }
    return MakeH2Message(nullptr);
}

H2ParseResult H2Context::OnPing(base::IOBufBytesIterator& it, const H2FrameHead& head) {
    base::IOBuf out;
    const H2Error error = _core.OnPing(head, it, &out);
    if (error != H2_NO_ERROR) {
        return MakeH2Error(error);
    }
    if (WriteAck(&out) != 0) {
        LOG(WARNING) << "Fail to send ack of PING to " << *_socket;
        return MakeH2Error(H2_PROTOCOL_ERROR);
    }
    return MakeH2Message(nullptr);
}

H2ParseResult H2Context::OnWindowUpdate(base::IOBufBytesIterator& it, const H2FrameHead& head) {
    bool window_opened = false;
    const H2Error error = _core.OnWindowUpdate(head, it, &window_opened);
    if (error != H2_NO_ERROR) {
        return MakeH2Error(error);
    }
    if (window_opened) {
        FlushPendingData();
    }
    return MakeH2Message(nullptr);
}

H2ParseResult H2Context::OnGoAway(base::IOBufBytesIterator& it, const H2FrameHead& head) {
    std::vector<std::unique_ptr<H2StreamFlow>> cut_off;
    const H2Error error = _core.OnGoAway(head, it, &cut_off);
    if (error != H2_NO_ERROR) {
        return MakeH2Error(error);
    }
    if (!is_client()) {
        return MakeH2Message(nullptr);
    }
    _socket->SetLogOff();
    // Streams above the last id were never processed: their calls fail with 503 and may retry.
    H2StreamContext* first = nullptr;
    const Protocol* protocol = FindProtocol(PROTOCOL_H2);
    for (std::unique_ptr<H2StreamFlow>& flow : cut_off) {
        H2Stream* stream = static_cast<H2Stream*>(flow.get());
        H2StreamContext* message = stream->message;
        stream->message = nullptr;
        {
            std::lock_guard<base::Mutex> guard(_send_mutex);
            flow.reset();
        }
        if (message == nullptr) {
            continue;
        }
        message->header().set_status_code(HTTP_STATUS_SERVICE_UNAVAILABLE);
        message->OnMessageComplete();
        if (first == nullptr) {
            first = message;
        } else if (protocol != nullptr && protocol->process_response != nullptr) {
            ProcessCutOffResponse(message, protocol->process_response);
        } else {
            message->Destroy();
        }
    }
    return MakeH2Message(first);
}

void H2Context::ProcessCutOffResponse(H2StreamContext* message,
                                      void (*process)(InputMessageBase*)) {
    // Only the frame's own message goes back through the input messenger; the others complete
    // their calls in threads of their own, so one slow completion delays no other.
    SocketUniquePtr socket;
    _socket->ReAddress(&socket);
    const int64_t cpuwide_us = base::cpuwide_time_us();
    message->AdoptSocket(std::move(socket), cpuwide_us, base::gettimeofday_us() - cpuwide_us);
    struct Job {
        InputMessageBase* message;
        void (*process)(InputMessageBase*);
        static void* Run(void* arg) {
            std::unique_ptr<Job> job(static_cast<Job*>(arg));
            job->process(job->message);
            return nullptr;
        }
    };
    Job* job = new Job{message, process};
    zthread_t tid;
    zthread_attr_t attr = FLAGS_usercode_in_pthread ? ZTHREAD_ATTR_PTHREAD : ZTHREAD_ATTR_NORMAL;
    if (zthread_start_background(&tid, &attr, Job::Run, job) != 0) {
        LOG(FATAL) << "Fail to start zthread";
        Job::Run(job);
    }
}

// ------------------------------------------------------------------------------ sending

void H2Context::MarkFinishedLocked(H2Stream* stream) {
    stream->local_closed = true;
    if (stream->remote_closed) {
        AddAbandonedStream(stream->stream_id());
    }
}

bool H2Context::AppendPendingLocked(base::IOBuf* out, H2Stream* stream) {
    const uint32_t max_frame_size = _core.remote_max_frame_size();
    const int64_t granted = _core.TakeSendWindow(stream, stream->pending_data.size());
    const bool all_data = static_cast<size_t>(granted) == stream->pending_data.size();
    const bool has_trailers = !stream->pending_trailers.empty();
    if (granted > 0) {
        base::IOBuf part;
        stream->pending_data.cutn(&part, granted);
        AppendH2DataFrames(out, part, stream->stream_id(), max_frame_size,
                           all_data && stream->has_pending_end && !has_trailers);
    } else if (all_data && stream->has_pending_end && !has_trailers) {
        AppendH2DataFrames(out, base::IOBuf(), stream->stream_id(), max_frame_size, true);
    }
    if (!all_data || !stream->has_pending_end) {
        return false;
    }
    if (has_trailers) {
        base::IOBuf block;
        EncodeTrailerBlock(stream->pending_trailers, &block);
        stream->pending_trailers.clear();
        AppendH2HeaderFrames(out, &block, stream->stream_id(), max_frame_size, true);
    }
    stream->has_pending_end = false;
    MarkFinishedLocked(stream);
    return true;
}

bool H2Context::AppendMessage(base::IOBuf* out, int stream_id,
                              const std::vector<HPacker::Header>& headers, base::IOBuf* data,
                              std::vector<HPacker::Header>* trailers) {
    std::lock_guard<base::Mutex> guard(_send_mutex);
    H2Stream* stream = FindStream(stream_id);
    if (stream == nullptr || stream->local_closed) {
        return false;
    }
    _core.PrepareEncoder();
    base::IOBufAppender appender;
    const HPackOptions options = EncodeOptions();
    for (const HPacker::Header& h : headers) {
        _core.hpacker().Encode(&appender, h, options);
    }
    base::IOBuf block;
    appender.move_to(block);
    const bool headers_end_stream = data->empty() && (trailers == nullptr || trailers->empty());
    AppendH2HeaderFrames(out, &block, stream_id, _core.remote_max_frame_size(), headers_end_stream);
    if (headers_end_stream) {
        MarkFinishedLocked(stream);
    } else {
        stream->pending_data.append(*data);
        if (trailers != nullptr) {
            stream->pending_trailers.swap(*trailers);
        }
        stream->has_pending_end = true;
        if (!AppendPendingLocked(out, stream)) {
            _blocked_streams.push_back(stream_id);
        }
    }
    const int64_t credit = _core.TakeConnectionCredit();
    if (credit > 0) {
        char frame[H2_WINDOW_UPDATE_SIZE];
        out->append(frame, SerializeWindowUpdate(frame, 0, static_cast<uint32_t>(credit)));
    }
    return true;
}

void H2Context::FlushPendingData() {
    base::IOBuf out;
    {
        std::lock_guard<base::Mutex> guard(_send_mutex);
        if (_blocked_streams.empty()) {
            return;
        }
        std::vector<int> still_blocked;
        for (size_t i = 0; i < _blocked_streams.size(); ++i) {
            const int id = _blocked_streams[i];
            H2Stream* stream = FindStream(id);
            if (stream == nullptr || !stream->has_pending_end) {
                continue;  // reset meanwhile
            }
            if (!AppendPendingLocked(&out, stream)) {
                still_blocked.push_back(id);
            }
        }
        _blocked_streams.swap(still_blocked);
    }
    // Written outside the lock: the socket may render other messages of this connection, which
    // take the lock, in this thread.
    if (!out.empty() && WriteAck(&out) != 0) {
        LOG(WARNING) << "Fail to send DATA to " << *_socket;
    }
}

// ------------------------------------------------------------------------------ parse entry

ParseResult ParseH2Message(base::IOBuf* source, Socket* socket, bool read_eof, const void* arg) {
    H2Context* ctx = static_cast<H2Context*>(socket->parsing_context());
    if (ctx == nullptr) {
        if (read_eof || source->empty()) {
            return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
        }
        if (socket->CreatedByConnect()) {
            // A server's bytes that come before our first request must open with its SETTINGS
            // frame; anything else is another protocol's answer, not ours to take the
            // connection over.
            if (source->size() < 4) {
                return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
            }
            char head[4];
            source->copy_to(head, sizeof(head));
            if (static_cast<uint8_t>(head[3]) != H2_FRAME_SETTINGS) {
                return MakeParseError(PARSE_ERROR_TRY_OTHERS);
            }
        }
        std::unique_ptr<H2Context> fresh(
            new H2Context(socket, static_cast<const Server*>(arg)));
        if (fresh->Init() != 0) {
            LOG(ERROR) << "Fail to init H2Context";
            return MakeParseError(PARSE_ERROR_NO_RESOURCE);
        }
        ctx = static_cast<H2Context*>(socket->initialize_parsing_context(fresh.release()));
    }
    ctx->ClearAbandonedStreams();
    base::IOBufBytesIterator it(*source);
    size_t consumed = 0;
    ParseResult result = MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
    while (it.bytes_left() > 0) {
        result = ctx->Consume(it, socket);
        if (!result.is_ok()) {
            break;
        }
        consumed = source->size() - it.bytes_left();
        if (result.message() != nullptr) {
            break;
        }
    }
    source->pop_front(consumed);
    ctx->ClearAbandonedStreams();
    if (result.is_ok() && result.message() == nullptr) {
        return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
    }
    return result;
}

// ------------------------------------------------------------------------------ responses

H2UnsentResponse* H2UnsentResponse::New(Controller* c, int stream_id, bool is_grpc) {
    std::unique_ptr<H2UnsentResponse> msg(new (std::nothrow) H2UnsentResponse);
    if (msg == nullptr) {
        return nullptr;
    }
    msg->_stream_id = stream_id;
    msg->_is_grpc = is_grpc;
    msg->_http_response.reset(new HttpHeader);
    msg->_http_response->Swap(c->http_response());
    msg->_data.swap(c->response_attachment());
    if (is_grpc) {
        msg->_grpc_status = ErrorCodeToGrpcStatus(c->ErrorCode());
        PercentEncode(c->ErrorText(), &msg->_grpc_message);
    }
    const int status = msg->_http_response->status_code();
    msg->_list.emplace_back(":status", std::to_string(status));
    if (!msg->_http_response->content_type().empty()) {
        msg->_list.emplace_back("content-type", msg->_http_response->content_type());
    }
    return msg.release();
}

base::Status H2UnsentResponse::AppendAndDestroySelf(base::IOBuf* out, Socket* socket) {
    std::unique_ptr<H2UnsentResponse> self(this);
    if (socket == nullptr) {
        return base::Status::OK();
    }
    H2Context* ctx = static_cast<H2Context*>(socket->parsing_context());
    if (ctx == nullptr) {
        return base::Status(EINTERNAL, "No h2 context on the connection");
    }
    std::vector<HPacker::Header> headers = _list;
    for (HttpHeader::HeaderIterator it = _http_response->HeaderBegin();
         it != _http_response->HeaderEnd(); ++it) {
        headers.emplace_back(it->first, it->second);
    }
    std::vector<HPacker::Header> trailers;
    if (_is_grpc) {
        trailers.emplace_back("grpc-status", std::to_string(static_cast<int>(_grpc_status)));
        if (!_grpc_message.empty()) {
            trailers.emplace_back("grpc-message", _grpc_message);
        }
    }
    if (!ctx->AppendMessage(out, _stream_id, headers, &_data, &trailers)) {
        VLOG(99) << "Stream " << _stream_id << " was reset before its response";
    }
    return base::Status::OK();
}

size_t H2UnsentResponse::EstimatedByteSize() {
    size_t size = _data.size();
    for (const HPacker::Header& h : _list) {
        size += h.name.size() + h.value.size() + 1;
    }
    for (HttpHeader::HeaderIterator it = _http_response->HeaderBegin();
         it != _http_response->HeaderEnd(); ++it) {
        size += it->first.size() + it->second.size() + 1;
    }
    return size;
}

void H2UnsentResponse::Print(std::ostream& os) const {
    os << "[ H2 RESPONSE @" << LocalIp() << " ]\n";
    for (const HPacker::Header& h : _list) {
        os << "> " << h.name << " = " << h.value << '\n';
    }
    for (HttpHeader::HeaderIterator it = _http_response->HeaderBegin();
         it != _http_response->HeaderEnd(); ++it) {
        os << "> " << it->first << " = "
           << (IsCredentialHttpHeader(it->first) ? RedactedHttpHeaderValue() : it->second)
           << '\n';
    }
    if (!_data.empty()) {
        os << "> \n";
        os << base::PrintedAsBinary(_data,
                                    static_cast<size_t>(FLAGS_http_verbose_max_body_length));
    }
}

// ------------------------------------------------------------------------------ http hooks

bool ReadGrpcRequestBody(Controller* cntl, const HttpHeader& h, base::IOBuf* body,
                         std::string* encoding) {
    encoding->clear();
    bool compressed = false;
    if (!RemoveGrpcPrefix(body, &compressed)) {
        cntl->SetFailed(ERESPONSE, "Invalid gRPC response");
        return false;
    }
    if (compressed) {
        const std::string* value = h.GetHeader("grpc-encoding");
        if (value == nullptr) {
            cntl->SetFailed(EREQUEST,
                            "Fail to find header `grpc-encoding' in compressed gRPC request");
            return false;
        }
        *encoding = *value;
    }
    const int64_t timeout_us = ConvertGrpcTimeoutToUS(h.GetHeader("grpc-timeout"));
    if (timeout_us >= 0) {
        ControllerPrivateAccessor(cntl).set_abstime_us(base::gettimeofday_us() + timeout_us);
    }
    return true;
}

int WriteH2Response(Controller* cntl, Socket* socket, int stream_id, bool is_grpc) {
    SocketMessagePtr msg(H2UnsentResponse::New(cntl, stream_id, is_grpc));
    if (msg == nullptr) {
        LOG(ERROR) << "Fail to make http2 response";
        errno = EINVAL;
        return -1;
    }
    if (FLAGS_http_verbose) {
        std::ostringstream os;
        static_cast<H2UnsentResponse*>(msg.get())->Print(os);
        LOG(INFO) << '\n' << os.str();
    }
    Socket::WriteOptions options;
    options.ignore_eovercrowded = true;
    return socket->Write(msg, &options);
}

Protocol H2Protocol() {
    Protocol protocol = {};
    protocol.parse = ParseH2Message;
    protocol.serialize_request = SerializeHttpRequest;
    protocol.pack_request = PackH2Request;
    protocol.process_request = ProcessHttpRequest;
    protocol.process_response = ProcessHttpResponse;
    protocol.verify = VerifyHttpRequest;
    protocol.parse_server_address = ParseHttpServerAddress;
    protocol.get_method_name = GetHttpMethodName;
    protocol.supported_connection_type = CONNECTION_TYPE_SINGLE;
    protocol.name = "h2";
    return protocol;
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
