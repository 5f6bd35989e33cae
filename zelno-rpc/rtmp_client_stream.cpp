#include "zelno-rpc/rtmp_client_stream.h"

#include <errno.h>

#include <memory>
#include <mutex>

#include <google/protobuf/stubs/callback.h>

#include "base/iobuf_zero_copy_stream.h"
#include "base/logging.h"
#include "proto/zelno/rpc/rtmp.pb.h"
#include "zelno-rpc/amf_io.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/policy/rtmp_protocol.h"
#include "zelno-rpc/socket.h"

namespace zelno {
namespace rpc {

using policy::MakeUnsentControlMessage;
using policy::RtmpContext;
using policy::RtmpTransactionHandler;
using policy::RtmpUnsentMessage;

// The creation call's completion: plays and/or publishes the created stream. Holds the stream
// for the call's duration; deletes itself when run.
class OnClientStreamCreated : public google::protobuf::Closure {
public:
    explicit OnClientStreamCreated(RtmpClientStream* stream) : stream(stream) {}
    void Run() override;
    void CancelBeforeCallMethod() { delete this; }

    Controller cntl;
    boost::intrusive_ptr<RtmpClientStream> stream;
};

void OnClientStreamCreated::Run() {
    std::unique_ptr<OnClientStreamCreated> delete_self(this);
    if (cntl.Failed()) {
        // DestroyStreamCreator has stopped the stream already.
        LOG(WARNING) << "Fail to create stream=" << stream->rtmp_url() << ": "
                     << cntl.ErrorText();
        return;
    }
    if (stream->_created_stream_with_play_or_publish) {
        return;
    }
    const RtmpClientStreamOptions& options = stream->options();
    if (!options.play_name.empty()) {
        RtmpPlayOptions play_options;
        play_options.stream_name = options.play_name;
        if (stream->Play(play_options) != 0) {
            LOG(WARNING) << "Fail to play " << options.play_name;
            return stream->SignalError();
        }
    }
    if (!options.publish_name.empty()) {
        if (stream->Publish(options.publish_name, options.publish_type) != 0) {
            LOG(WARNING) << "Fail to publish " << stream->rtmp_url();
            return stream->SignalError();
        }
    }
    if (options.play_name.empty() && options.publish_name.empty()) {
        LOG(ERROR) << "play_name and publish_name are both empty";
        stream->SignalError();
    }
}

RtmpClientStream::RtmpClientStream()
    : RtmpStreamBase(true),
      _onfail_id(INVALID_ZTHREAD_ID),
      _create_stream_rpc_id(INVALID_ZTHREAD_ID),
      _from_socketmap(true),
      _created_stream_with_play_or_publish(false),
      _state(STATE_UNINITIALIZED) {
    get_rtmp_zvars()->client_stream_count << 1;
    _self_ref.reset(this);
}

RtmpClientStream::~RtmpClientStream() { get_rtmp_zvars()->client_stream_count << -1; }

void RtmpClientStream::Init(const RtmpClient* client, const RtmpClientStreamOptions& options) {
    if (client == nullptr || !client->initialized()) {
        LOG(FATAL) << "RtmpClient is not initialized";
        return OnStopInternal();
    }
    OnClientStreamCreated* done = nullptr;
    CallId call_id = INVALID_ZTHREAD_ID;
    {
        // The state is checked before any field is touched: a second Init must not change what
        // the first one's call is using.
        std::lock_guard<::zthread::Mutex> guard(_state_mutex);
        if (_state == STATE_ERROR || _state == STATE_DESTROYING) {
            LOG(WARNING) << "RtmpClientStream=" << this << " was already Destroy()-ed, stop Init()";
            return;
        }
        if (_state != STATE_UNINITIALIZED) {
            LOG(ERROR) << "RtmpClientStream::Init() is called by multiple threads simultaneously";
            return;
        }
        _client_impl = client->impl();
        _options = options;
        _from_socketmap = options.share_connection;
        done = new OnClientStreamCreated(this);
        done->cntl.set_stream_creator(this);
        done->cntl.set_connection_type(options.share_connection ? CONNECTION_TYPE_SINGLE
                                                                : CONNECTION_TYPE_SHORT);
        done->cntl.set_max_retry(options.create_stream_max_retry);
        if (options.hash_code.has_been_set()) {
            done->cntl.set_request_code(options.hash_code);
        }
        call_id = done->cntl.call_id();
        _state = STATE_CREATING;
        _create_stream_rpc_id = call_id;
    }
    // The stream travels as the try's stream data; no request or response message.
    _client_impl->channel()->CallMethod(nullptr, &done->cntl, nullptr, nullptr, done);
    if (options.wait_until_play_or_publish_is_sent) {
        Join(call_id);
    }
}

StreamUserData* RtmpClientStream::OnCreatingStream(SocketUniquePtr* inout, Controller* cntl) {
    {
        std::lock_guard<::zthread::Mutex> guard(_state_mutex);
        if (_state == STATE_ERROR || _state == STATE_DESTROYING) {
            cntl->SetFailed(EINVAL, "Fail to replace socket for stream, _state is error or destroying");
            return nullptr;
        }
    }
    const base::EndPoint remote_side = (*inout)->remote_side();
    SocketId rtmp_id = INVALID_SOCKET_ID;
    if (cntl->connection_type() == CONNECTION_TYPE_SHORT) {
        if (_client_impl->CreateSocket(remote_side, &rtmp_id) != 0) {
            cntl->SetFailed(EINVAL, "Fail to create RTMP socket");
            return nullptr;
        }
    } else if (_client_impl->socket_map().Insert(SocketMapKey(remote_side), &rtmp_id) != 0) {
        cntl->SetFailed(EINVAL, "Fail to get the RTMP socket");
        return nullptr;
    }
    SocketUniquePtr rtmp_socket;
    if (Socket::Address(rtmp_id, &rtmp_socket) != 0) {
        if (cntl->connection_type() != CONNECTION_TYPE_SHORT) {
            _client_impl->socket_map().Remove(SocketMapKey(remote_side), rtmp_id);
        }
        cntl->SetFailed(EFAILEDSOCKET, "Fail to address RTMP SocketId=%lu from SocketMap of RtmpClient=%p",
                        (unsigned long)rtmp_id, (void*)_client_impl.get());
        return nullptr;
    }
    VLOG(99) << "Replace Socket For Stream, RTMP socketId=" << rtmp_id
             << ", main socketId=" << (*inout)->id();
    rtmp_socket->ShareStats(inout->get());
    *inout = std::move(rtmp_socket);
    return this;
}

void RtmpClientStream::ReleaseConnection(SocketUniquePtr* socket, bool fail_dedicated) {
    if (_from_socketmap) {
        _client_impl->socket_map().Remove(SocketMapKey((*socket)->remote_side()), (*socket)->id());
    } else if (fail_dedicated) {
        (*socket)->SetFailed();
    } else {
        (*socket)->ReleaseAdditionalReference();
    }
}

void RtmpClientStream::DestroyStreamUserData(SocketUniquePtr& sending_sock, Controller*, int,
                                             bool end_of_rpc) {
    if (end_of_rpc) {
        // The stream keeps the last try's connection.
        sending_sock.swap(_rtmpsock);
    } else if (sending_sock != nullptr) {
        ReleaseConnection(&sending_sock, true);
    }
}

void RtmpClientStream::DestroyStreamCreator(Controller* cntl) {
    if (cntl->Failed()) {
        if (_rtmpsock != nullptr && cntl->ErrorCode() != ERTMPCREATESTREAM) {
            // The reply of the last try will not be handled (its handler ran on ERTMPCREATESTREAM).
            RtmpContext* ctx = dynamic_cast<RtmpContext*>(_rtmpsock->parsing_context());
            if (ctx == nullptr) {
                LOG(FATAL) << "RtmpContext must be created";
            } else {
                RtmpTransactionHandler* handler = ctx->RemoveTransaction((uint32_t)cntl->log_id());
                if (handler != nullptr) {
                    handler->Cancel();
                }
            }
        }
        return OnFailedToCreateStream();
    }
    std::unique_lock<::zthread::Mutex> lock(_state_mutex);
    switch (_state) {
    case STATE_CREATING: {
        if (_rtmpsock == nullptr) {
            LOG(FATAL) << "Check failed: _rtmpsock. ";
        }
        const int rc = zthread_id_create(&_onfail_id, this, RunOnFailed);
        if (rc != 0) {
            cntl->SetFailed(ENOMEM, "Fail to create _onfail_id: %s", berror(rc));
            lock.unlock();
            return OnFailedToCreateStream();
        }
        // The id holds one reference, adopted by RunOnFailed.
        AddRefManually();
        _state = STATE_CREATED;
        const zthread_id_t onfail_id = _onfail_id;
        lock.unlock();
        _rtmpsock->NotifyOnFailed(onfail_id);
        return;
    }
    case STATE_ERROR:
    case STATE_DESTROYING:
        lock.unlock();
        return OnStopInternal();
    case STATE_UNINITIALIZED:
    case STATE_CREATED:
        _state = STATE_ERROR;
        lock.unlock();
        LOG(FATAL) << "Check failed: false. Impossible";
        return OnStopInternal();
    }
}

void RtmpClientStream::OnFailedToCreateStream() {
    {
        std::lock_guard<::zthread::Mutex> guard(_state_mutex);
        switch (_state) {
        case STATE_CREATING:
            _state = STATE_ERROR;
            break;
        case STATE_ERROR:
        case STATE_DESTROYING:
            break;
        case STATE_UNINITIALIZED:
        case STATE_CREATED:
            _state = STATE_ERROR;
            LOG(FATAL) << "Check failed: false. Impossible";
            break;
        }
    }
    OnStopInternal();
}

int RtmpClientStream::RunOnFailed(zthread_id_t id, void* data, int) {
    boost::intrusive_ptr<RtmpClientStream> stream(static_cast<RtmpClientStream*>(data), false);
    if (stream->_rtmpsock == nullptr) {
        LOG(FATAL) << "Check failed: stream->_rtmpsock. ";
    }
    stream->OnStopInternal();
    zthread_id_unlock_and_destroy(id);
    return 0;
}

namespace {

RtmpUnsentMessage* MakeCommand(const base::IOBuf& body, uint32_t stream_id,
                               uint32_t chunk_stream_id) {
    RtmpUnsentMessage* msg = new RtmpUnsentMessage;
    msg->header.message_length = (uint32_t)body.size();
    msg->header.message_type = policy::RTMP_MESSAGE_COMMAND_AMF0;
    msg->header.stream_id = stream_id;
    msg->chunk_stream_id = chunk_stream_id;
    msg->body = body;
    return msg;
}

// The AMF0 body of a stream command: name, transaction id 0, null, then what `write` adds.
template <typename Write>
base::IOBuf StreamCommand(const char* name, const Write& write) {
    base::IOBuf body;
    base::IOBufAsZeroCopyOutputStream zc(&body);
    AMFOutputStream ostream(&zc);
    WriteAMFString(name, &ostream);
    WriteAMFNumber(0, &ostream);
    WriteAMFNull(&ostream);
    write(&ostream);
    ostream.done();
    if (!ostream.good()) {
        LOG(FATAL) << "Check failed: ostream.good(). ";
    }
    return body;
}

}  // namespace

void RtmpClientStream::OnStopInternal() {
    if (_rtmpsock == nullptr) {
        return CallOnStop();
    }
    if (!_rtmpsock->Failed() && _chunk_stream_id != 0) {
        const double stream_id = _message_stream_id;
        RtmpUnsentMessage* close_stream = MakeCommand(
            StreamCommand("closeStream", [](AMFOutputStream*) {}), _message_stream_id,
            _chunk_stream_id);
        close_stream->next.reset(MakeUnsentControlMessage(
            policy::RTMP_MESSAGE_COMMAND_AMF0,
            StreamCommand("deleteStream",
                          [stream_id](AMFOutputStream* s) { WriteAMFNumber(stream_id, s); })));
        SocketMessagePtr msg(close_stream);
        if (policy::WriteWithoutOvercrowded(_rtmpsock.get(), msg) != 0 &&
            errno != EFAILEDSOCKET) {
            PLOG(WARNING) << "Fail to send closeStream/deleteStream to "
                          << _rtmpsock->remote_side() << "[" << _message_stream_id << "]";
            _rtmpsock->SetFailed(EFAILEDSOCKET, "Fail to send closeStream/deleteStream");
        }
    }
    RtmpContext* ctx = dynamic_cast<RtmpContext*>(_rtmpsock->parsing_context());
    if (ctx == nullptr) {
        LOG(FATAL) << "RtmpContext of " << *_rtmpsock << " is NULL";
    } else if (_chunk_stream_id == 0 || !ctx->RemoveMessageStream(this)) {
        // Never added to the connection (its creation failed), or replaced there.
        LOG(ERROR) << "Fail to remove stream_id=" << _message_stream_id;
    }
    ReleaseConnection(&_rtmpsock, false);
    CallOnStop();
}

void RtmpClientStream::SignalError() {
    std::unique_lock<::zthread::Mutex> lock(_state_mutex);
    switch (_state) {
    case STATE_UNINITIALIZED:
        _state = STATE_ERROR;
        lock.unlock();
        return OnStopInternal();
    case STATE_CREATING:
        // The end of the creation call stops the stream.
        _state = STATE_ERROR;
        return;
    case STATE_CREATED: {
        _state = STATE_ERROR;
        const zthread_id_t onfail_id = _onfail_id;
        lock.unlock();
        zthread_id_error(onfail_id, 0);
        return;
    }
    case STATE_ERROR:
    case STATE_DESTROYING:
        return;
    }
}

void RtmpClientStream::Destroy() {
    bool stops_now = false;
    CallId cancel_id = INVALID_ZTHREAD_ID;
    zthread_id_t onfail_id = INVALID_ZTHREAD_ID;
    {
        std::lock_guard<::zthread::Mutex> guard(_state_mutex);
        switch (_state) {
        case STATE_UNINITIALIZED:
            stops_now = true;
            break;
        case STATE_CREATING:
            cancel_id = _create_stream_rpc_id;
            break;
        case STATE_CREATED:
            onfail_id = _onfail_id;
            break;
        case STATE_ERROR:
            break;
        case STATE_DESTROYING:
            return;
        }
        _state = STATE_DESTROYING;
    }
    if (stops_now) {
        OnStopInternal();
    }
    if (cancel_id != INVALID_ZTHREAD_ID) {
        // The call ends failed and DestroyStreamCreator stops the stream.
        StartCancel(cancel_id);
    }
    if (onfail_id != INVALID_ZTHREAD_ID) {
        zthread_id_error(onfail_id, 0);
    }
    // Last: this may release the stream.
    boost::intrusive_ptr<RtmpClientStream> self;
    self.swap(_self_ref);
}

int RtmpClientStream::Play(const RtmpPlayOptions& opt) {
    if (_rtmpsock == nullptr) {
        errno = EPERM;
        return -1;
    }
    if (opt.stream_name.empty()) {
        LOG(ERROR) << "Empty stream_name";
        errno = EINVAL;
        return -1;
    }
    if (_client_impl == nullptr) {
        LOG(ERROR) << "The client stream is not created yet";
        errno = EPERM;
        return -1;
    }
    RtmpUnsentMessage* play = MakeCommand(StreamCommand("play",
                                                        [&opt](AMFOutputStream* s) {
                                                            WriteAMFString(opt.stream_name, s);
                                                            WriteAMFNumber(opt.start, s);
                                                            WriteAMFNumber(opt.duration, s);
                                                            WriteAMFBool(opt.reset, s);
                                                        }),
                                          _message_stream_id, _chunk_stream_id);
    const uint32_t buffer_length_ms = _client_impl->options().buffer_length_ms;
    if (buffer_length_ms != 0) {
        const uint32_t stream_id = _message_stream_id;
        const char body[10] = {0,
                               (char)policy::RTMP_USER_CONTROL_EVENT_SET_BUFFER_LENGTH,
                               (char)(stream_id >> 24),
                               (char)(stream_id >> 16),
                               (char)(stream_id >> 8),
                               (char)stream_id,
                               (char)(buffer_length_ms >> 24),
                               (char)(buffer_length_ms >> 16),
                               (char)(buffer_length_ms >> 8),
                               (char)buffer_length_ms};
        play->next.reset(
            MakeUnsentControlMessage(policy::RTMP_MESSAGE_USER_CONTROL, body, sizeof(body)));
    }
    SocketMessagePtr msg(play);
    return _rtmpsock->Write(msg);
}

int RtmpClientStream::Publish(const base::StringPiece& name, RtmpPublishType type) {
    const base::IOBuf body = StreamCommand("publish", [&](AMFOutputStream* s) {
        WriteAMFString(name, s);
        WriteAMFString(RtmpPublishType2Str(type), s);
    });
    return SendMessage(0, policy::RTMP_MESSAGE_COMMAND_AMF0, body);
}

int RtmpClientStream::Seek(double offset_ms) {
    const base::IOBuf body =
        StreamCommand("seek", [offset_ms](AMFOutputStream* s) { WriteAMFNumber(offset_ms, s); });
    return SendMessage(0, policy::RTMP_MESSAGE_COMMAND_AMF0, body);
}

int RtmpClientStream::Pause(bool pause_or_unpause, double offset_ms) {
    const base::IOBuf body = StreamCommand("pause", [&](AMFOutputStream* s) {
        WriteAMFBool(pause_or_unpause, s);
        WriteAMFNumber(offset_ms, s);
    });
    return SendMessage(0, policy::RTMP_MESSAGE_COMMAND_AMF0, body);
}

int RtmpClientStream::Play2(const RtmpPlay2Options& opt) {
    base::IOBuf body;
    {
        base::IOBufAsZeroCopyOutputStream zc(&body);
        AMFOutputStream ostream(&zc);
        WriteAMFString("play2", &ostream);
        WriteAMFNumber(0, &ostream);
        WriteAMFNull(&ostream);
        WriteAMFObject(opt, &ostream);
        ostream.done();
        if (!ostream.good()) {
            LOG(ERROR) << "Fail to serialize play2 request";
            errno = EINVAL;
            return -1;
        }
    }
    return SendMessage(0, policy::RTMP_MESSAGE_COMMAND_AMF0, body);
}

void RtmpClientStream::OnStatus(const RtmpInfo& info) {
    if (info.level() == "error") {
        LOG(WARNING) << remote_side() << "[" << _message_stream_id << "] " << info.code() << ": "
                     << info.description();
        return SignalError();
    }
    if (info.level() == "status") {
        if ((!_options.play_name.empty() && info.code() == "NetStream.Play.Start") ||
            (!_options.publish_name.empty() && info.code() == "NetStream.Publish.Start")) {
            _is_server_accepted.store(true, std::memory_order_relaxed);
        }
    }
}

std::string RtmpClientStream::rtmp_url() const {
    if (_client_impl == nullptr) {
        return std::string();
    }
    const RtmpClientOptions& options = _client_impl->options();
    return options.tcUrl + "/" +
           (!_options.publish_name.empty() ? _options.publish_name : _options.play_name);
}

}  // namespace rpc
}  // namespace zelno
