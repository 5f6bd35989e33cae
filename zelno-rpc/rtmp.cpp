#include "zelno-rpc/rtmp.h"

#include <errno.h>

#include <mutex>

#include <gflags/gflags.h>
#include <google/protobuf/stubs/callback.h>

#include "base/clock.h"
#include "base/iobuf_zero_copy_stream.h"
#include "base/logging.h"
#include "zelno-rpc/amf_io.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/policy/rtmp_protocol.h"
#include "zelno-rpc/socket.h"
#include "proto/zelno/rpc/rtmp.pb.h"

namespace zelno {
namespace rpc {

DECLARE_bool(log_error_text);

DEFINE_bool(rtmp_server_close_connection_on_error, true,
            "Close the client connection on play/publish errors, clients setting "
            "RtmpConnectRequest.stream_multiplexing to true are not affected by this flag");

using policy::MakeUnsentControlMessage;
using policy::RtmpContext;
using policy::RtmpUnsentMessage;

const char* RtmpObjectEncoding2Str(RtmpObjectEncoding encoding) {
    switch (encoding) {
    case RTMP_AMF0:
        return "AMF0";
    case RTMP_AMF3:
        return "AMF3";
    }
    return "Unknown RtmpObjectEncoding";
}

const char* RtmpPublishType2Str(RtmpPublishType type) {
    switch (type) {
    case RTMP_PUBLISH_RECORD:
        return "record";
    case RTMP_PUBLISH_APPEND:
        return "append";
    case RTMP_PUBLISH_LIVE:
        return "live";
    }
    return "Unknown RtmpPublishType";
}

bool Str2RtmpPublishType(const base::StringPiece& str, RtmpPublishType* type) {
    if (str == "record") {
        *type = RTMP_PUBLISH_RECORD;
    } else if (str == "append") {
        *type = RTMP_PUBLISH_APPEND;
    } else if (str == "live") {
        *type = RTMP_PUBLISH_LIVE;
    } else {
        return false;
    }
    return true;
}

RtmpZvars::RtmpZvars()
    : client_count("rtmp_client_count"),
      client_stream_count("rtmp_client_stream_count"),
      retrying_client_stream_count("rtmp_retrying_client_stream_count"),
      server_stream_count("rtmp_server_stream_count") {}

RtmpZvars* get_rtmp_zvars() {
    static RtmpZvars* const zvars = new RtmpZvars;
    return zvars;
}

namespace {

// "ip:port[id"; the literal that follows starts with "]".
struct StreamPrefix {
    explicit StreamPrefix(const RtmpStreamBase* stream) : stream(stream) {}
    const RtmpStreamBase* stream;
};

std::ostream& operator<<(std::ostream& os, const StreamPrefix& prefix) {
    return os << prefix.stream->remote_side() << '[' << prefix.stream->stream_id();
}

}  // namespace

// ---------------------------------------------------------------- RtmpStreamBase

RtmpStreamBase::RtmpStreamBase(bool is_client)
    : _is_client(is_client),
      _paused(false),
      _stopped(false),
      _processing_msg(false),
      _has_data_ever(false),
      _message_stream_id(0),
      _chunk_stream_id(0),
      _create_realtime_us(base::gettimeofday_us()),
      _is_server_accepted(false) {}

RtmpStreamBase::~RtmpStreamBase() {}

void RtmpStreamBase::Destroy() {}

void RtmpStreamBase::OnUserData(void*) {
    LOG(INFO) << StreamPrefix(this) << "] ignored UserData{}";
}

void RtmpStreamBase::OnCuePoint(RtmpCuePoint* cuepoint) {
    LOG(INFO) << StreamPrefix(this) << "] ignored CuePoint{" << cuepoint->data << "}";
}

void RtmpStreamBase::OnMetaData(RtmpMetaData* metadata, const base::StringPiece& name) {
    LOG(INFO) << StreamPrefix(this) << "] ignored MetaData{" << metadata->data << "} name{"
              << name << "}";
}

void RtmpStreamBase::OnSharedObjectMessage(RtmpSharedObjectMessage*) {
    LOG(ERROR) << StreamPrefix(this) << "] ignored SharedObjectMessage{}";
}

void RtmpStreamBase::OnAudioMessage(RtmpAudioMessage* msg) {
    LOG(ERROR) << StreamPrefix(this) << "] ignored " << *msg;
}

void RtmpStreamBase::OnVideoMessage(RtmpVideoMessage* msg) {
    LOG(ERROR) << StreamPrefix(this) << "] ignored " << *msg;
}

void RtmpStreamBase::OnFirstMessage() {}

void RtmpStreamBase::OnStop() {}

int RtmpStreamBase::SendMediaMessage(const char* operation, uint32_t timestamp,
                                     uint8_t message_type, const void* tag_header,
                                     size_t tag_header_size, const base::IOBuf& data) {
    if (_rtmpsock == nullptr) {
        errno = EPERM;
        return -1;
    }
    if (_chunk_stream_id == 0) {
        LOG(ERROR) << operation << " can't be called before play() is received";
        errno = EPERM;
        return -1;
    }
    if (_paused && (message_type == policy::RTMP_MESSAGE_AUDIO ||
                    message_type == policy::RTMP_MESSAGE_VIDEO)) {
        errno = EPERM;
        return -1;
    }
    const size_t length = tag_header_size + data.size();
    if (length > policy::RTMP_MAX_MESSAGE_LENGTH) {
        LOG(ERROR) << operation << ": message of " << length << " bytes exceeds "
                   << policy::RTMP_MAX_MESSAGE_LENGTH;
        errno = EINVAL;
        return -1;
    }
    RtmpUnsentMessage* msg = new RtmpUnsentMessage;
    msg->header.timestamp = timestamp;
    msg->header.message_length = (uint32_t)length;
    msg->header.message_type = message_type;
    msg->header.stream_id = _message_stream_id;
    msg->chunk_stream_id = _chunk_stream_id;
    if (tag_header_size != 0) {
        msg->body.append(tag_header, tag_header_size);
    }
    msg->body.append(data);
    SocketMessagePtr ptr(msg);
    return _rtmpsock->Write(ptr);
}

int RtmpStreamBase::SendMessage(uint32_t timestamp, uint8_t message_type,
                                const base::IOBuf& body) {
    return SendMediaMessage("SendXXXMessage", timestamp, message_type, nullptr, 0, body);
}

int RtmpStreamBase::SendControlMessage(uint8_t message_type, const void* body, size_t size) {
    if (_rtmpsock == nullptr) {
        errno = EPERM;
        return -1;
    }
    SocketMessagePtr msg(MakeUnsentControlMessage(message_type, body, size));
    return _rtmpsock->Write(msg);
}

namespace {

// The AMF0 body of a data message: [first_name], name, the object. 0, or -1 (logged).
int EncodeDataMessage(const char* what, const char* first_name, const base::StringPiece& name,
                      const AMFObject& data, base::IOBuf* body) {
    base::IOBufAsZeroCopyOutputStream zc(body);
    AMFOutputStream ostream(&zc);
    if (first_name != nullptr) {
        WriteAMFString(first_name, &ostream);
    }
    WriteAMFString(name, &ostream);
    WriteAMFObject(data, &ostream);
    ostream.done();
    if (!ostream.good()) {
        LOG(ERROR) << "Fail to serialize " << what;
        return -1;
    }
    return 0;
}

}  // namespace

int RtmpStreamBase::SendCuePoint(const RtmpCuePoint& cuepoint) {
    base::IOBuf body;
    if (EncodeDataMessage("cuepoint", "@setDataFrame", "onCuePoint", cuepoint.data, &body) != 0) {
        return -1;
    }
    return SendMessage(cuepoint.timestamp, policy::RTMP_MESSAGE_DATA_AMF0, body);
}

int RtmpStreamBase::SendMetaData(const RtmpMetaData& metadata, const base::StringPiece& name) {
    base::IOBuf body;
    if (EncodeDataMessage("metadata", nullptr, name, metadata.data, &body) != 0) {
        return -1;
    }
    return SendMessage(metadata.timestamp, policy::RTMP_MESSAGE_DATA_AMF0, body);
}

int RtmpStreamBase::SendSharedObjectMessage(const RtmpSharedObjectMessage&) {
    LOG(ERROR) << "Not supported yet";
    errno = EPERM;
    return -1;
}

int RtmpStreamBase::SendAudioMessage(const RtmpAudioMessage& msg) {
    const uint8_t tag = MakeAudioTagHeader(msg.codec, msg.rate, msg.bits, msg.type);
    return SendMediaMessage("SendAudioMessage", msg.timestamp, policy::RTMP_MESSAGE_AUDIO, &tag,
                            1, msg.data);
}

int RtmpStreamBase::SendAACMessage(const RtmpAACMessage& msg) {
    char tag[2];
    MakeAACTagHeader(msg, tag);
    return SendMediaMessage("SendAACMessage", msg.timestamp, policy::RTMP_MESSAGE_AUDIO, tag, 2,
                            msg.data);
}

namespace {

bool IsValidFrameType(FlvVideoFrameType frame_type) {
    if (frame_type < FLV_VIDEO_FRAME_KEYFRAME || frame_type > FLV_VIDEO_FRAME_INFOFRAME) {
        LOG(WARNING) << "Invalid frame_type=" << (int)frame_type;
        return false;
    }
    return true;
}

}  // namespace

int RtmpStreamBase::SendVideoMessage(const RtmpVideoMessage& msg) {
    if (_rtmpsock != nullptr && _chunk_stream_id != 0) {
        IsValidFrameType(msg.frame_type);
        if (msg.codec < FLV_VIDEO_JPEG || msg.codec > FLV_VIDEO_HEVC) {
            LOG(WARNING) << "Invalid codec=" << (int)msg.codec;
        }
    }
    const uint8_t tag = MakeVideoTagHeader(msg.frame_type, msg.codec);
    return SendMediaMessage("SendVideoMessage", msg.timestamp, policy::RTMP_MESSAGE_VIDEO, &tag,
                            1, msg.data);
}

int RtmpStreamBase::SendAVCMessage(const RtmpAVCMessage& msg) {
    if (_rtmpsock != nullptr && _chunk_stream_id != 0) {
        IsValidFrameType(msg.frame_type);
    }
    char tag[5];
    if (!MakeAVCTagHeader(msg, tag)) {
        LOG(ERROR) << "composition_time=" << msg.composition_time
                   << " does not fit in a signed 24-bit field";
        errno = EINVAL;
        return -1;
    }
    return SendMediaMessage("SendAVCMessage", msg.timestamp, policy::RTMP_MESSAGE_VIDEO, tag, 5,
                            msg.data);
}

int RtmpStreamBase::SendUserMessage(void*) {
    // Nothing can be sent for an unknown message: the call fails instead of claiming success.
    LOG(ERROR) << "You should implement your own SendUserMessage";
    errno = EPERM;
    return -1;
}

int RtmpStreamBase::SendStopMessage(const base::StringPiece&) { return -1; }

base::EndPoint RtmpStreamBase::remote_side() const {
    return _rtmpsock != nullptr ? _rtmpsock->remote_side() : base::EndPoint();
}

base::EndPoint RtmpStreamBase::local_side() const {
    return _rtmpsock != nullptr ? _rtmpsock->local_side() : base::EndPoint();
}

void RtmpStreamBase::SignalError() {}

bool RtmpStreamBase::BeginProcessingMessage(const char* function_name) {
    std::unique_lock<::zthread::Mutex> lock(_call_mutex);
    if (_stopped) {
        lock.unlock();
        LOG(ERROR) << function_name << " is called after OnStop()";
        return false;
    }
    if (_processing_msg) {
        lock.unlock();
        LOG(ERROR) << "Impossible: Another OnXXXMessage is being called!";
        return false;
    }
    _processing_msg = true;
    if (!_has_data_ever) {
        _has_data_ever = true;
        OnFirstMessage();
    }
    return true;
}

void RtmpStreamBase::EndProcessingMessage() {
    bool stopped = false;
    {
        std::lock_guard<::zthread::Mutex> guard(_call_mutex);
        _processing_msg = false;
        stopped = _stopped;
    }
    if (stopped) {
        OnStop();
    }
}

void RtmpStreamBase::CallOnUserData(void* data) {
    if (BeginProcessingMessage("OnUserData()")) {
        OnUserData(data);
        EndProcessingMessage();
    }
}

void RtmpStreamBase::CallOnCuePoint(RtmpCuePoint* cuepoint) {
    if (BeginProcessingMessage("OnCuePoint()")) {
        OnCuePoint(cuepoint);
        EndProcessingMessage();
    }
}

void RtmpStreamBase::CallOnMetaData(RtmpMetaData* metadata, const base::StringPiece& name) {
    if (BeginProcessingMessage("OnMetaData()")) {
        OnMetaData(metadata, name);
        EndProcessingMessage();
    }
}

void RtmpStreamBase::CallOnSharedObjectMessage(RtmpSharedObjectMessage* msg) {
    if (BeginProcessingMessage("OnSharedObjectMessage()")) {
        OnSharedObjectMessage(msg);
        EndProcessingMessage();
    }
}

void RtmpStreamBase::CallOnAudioMessage(RtmpAudioMessage* msg) {
    if (BeginProcessingMessage("OnAudioMessage()")) {
        OnAudioMessage(msg);
        EndProcessingMessage();
    }
}

void RtmpStreamBase::CallOnVideoMessage(RtmpVideoMessage* msg) {
    if (BeginProcessingMessage("OnVideoMessage()")) {
        OnVideoMessage(msg);
        EndProcessingMessage();
    }
}

void RtmpStreamBase::CallOnStop() {
    {
        std::unique_lock<::zthread::Mutex> lock(_call_mutex);
        if (_stopped) {
            lock.unlock();
            LOG(ERROR) << "OnStop() was called more than once";
            return;
        }
        _stopped = true;
        if (_processing_msg) {
            // The running callback's EndProcessingMessage runs OnStop.
            return;
        }
    }
    OnStop();
}

// ---------------------------------------------------------------- RtmpServerStream

RtmpServerStream::RtmpServerStream()
    : RtmpStreamBase(false),
      _client_supports_stream_multiplexing(false),
      _is_publish(false),
      _onfail_id(INVALID_ZTHREAD_ID) {
    get_rtmp_zvars()->server_stream_count << 1;
}

RtmpServerStream::~RtmpServerStream() { get_rtmp_zvars()->server_stream_count << -1; }

void RtmpServerStream::OnPlay(const RtmpPlayOptions& opt, base::Status* status,
                              google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    status->set_error(EPERM, "%s[%u] ignored play{stream_name=%s start=%f duration=%f reset=%d}",
                      base::endpoint2str(remote_side()).c_str(), stream_id(),
                      opt.stream_name.c_str(), opt.start, opt.duration, (int)opt.reset);
}

void RtmpServerStream::OnPublish(const std::string& stream_name, RtmpPublishType type,
                                 base::Status* status, google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    status->set_error(EPERM, "%s[%u] ignored publish{stream_name=%s type=%s}",
                      base::endpoint2str(remote_side()).c_str(), stream_id(), stream_name.c_str(),
                      RtmpPublishType2Str(type));
}

void RtmpServerStream::OnPlay2(const RtmpPlay2Options& opt) {
    LOG(ERROR) << StreamPrefix(this) << "] ignored play2{" << opt.ShortDebugString() << "}";
}

int RtmpServerStream::OnSeek(double offset_ms) {
    LOG(ERROR) << StreamPrefix(this) << "] ignored seek(" << offset_ms << ")";
    return -1;
}

int RtmpServerStream::OnPause(bool pause, double offset_ms) {
    LOG(ERROR) << StreamPrefix(this) << "] ignored " << (pause ? "pause" : "unpause")
               << "(offset_ms=" << offset_ms << ")";
    return -1;
}

void RtmpServerStream::OnSetBufferLength(uint32_t) {}

void RtmpServerStream::Destroy() {
    LOG(FATAL) << "You're not supposed to call Destroy() for server-side streams";
}

int RtmpServerStream::SendStopMessage(const base::StringPiece& error_description) {
    if (_rtmpsock == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (FLAGS_rtmp_server_close_connection_on_error && !_client_supports_stream_multiplexing) {
        _rtmpsock->SetFailed(EFAILEDSOCKET, "Close connection because %.*s",
                             (int)error_description.size(), error_description.data());
        if (LOG_IS_ON(WARNING) && FLAGS_log_error_text) {
            LOG(WARNING) << "Close connection because " << error_description;
        }
        return 0;
    }
    RtmpInfo info;
    info.set_code("NetStream.Play.StreamNotFound");
    info.set_level("error");
    if (!error_description.empty()) {
        info.set_description(error_description.data(), error_description.size());
    }
    base::IOBuf body;
    {
        base::IOBufAsZeroCopyOutputStream zc(&body);
        AMFOutputStream ostream(&zc);
        WriteAMFString("onStatus", &ostream);
        WriteAMFNumber(0, &ostream);
        WriteAMFNull(&ostream);
        WriteAMFObject(info, &ostream);
        ostream.done();
        CHECK(ostream.good());
    }
    RtmpUnsentMessage* msg = new RtmpUnsentMessage;
    msg->header.message_length = (uint32_t)body.size();
    msg->header.message_type = policy::RTMP_MESSAGE_COMMAND_AMF0;
    msg->header.stream_id = _message_stream_id;
    msg->chunk_stream_id = _chunk_stream_id;
    msg->body.swap(body);
    SocketMessagePtr ptr(msg);
    if (policy::WriteWithoutOvercrowded(_rtmpsock.get(), ptr) != 0) {
        if (errno != EFAILEDSOCKET) {
            PLOG(WARNING) << _rtmpsock->remote_side() << '[' << _message_stream_id
                          << "]: Fail to send " << info.code() << ": " << error_description;
        }
        return -1;
    }
    if (LOG_IS_ON(WARNING) && FLAGS_log_error_text) {
        LOG(WARNING) << _rtmpsock->remote_side() << '[' << _message_stream_id << "]: Sent "
                     << info.code() << " " << error_description;
    }
    return 0;
}

void RtmpServerStream::OnStopInternal() {
    if (_rtmpsock != nullptr) {
        RtmpContext* ctx = static_cast<RtmpContext*>(_rtmpsock->parsing_context());
        if (ctx == nullptr) {
            LOG(FATAL) << _rtmpsock->remote_side() << ": RtmpContext of " << *_rtmpsock
                       << " is NULL";
        } else if (!ctx->RemoveMessageStream(this)) {
            return;
        }
    }
    CallOnStop();
}

int RtmpServerStream::RunOnFailed(zthread_id_t id, void* data, int) {
    boost::intrusive_ptr<RtmpServerStream> stream(static_cast<RtmpServerStream*>(data), false);
    if (stream->_rtmpsock == nullptr) {
        LOG(FATAL) << "Check failed: stream->_rtmpsock. ";
    }
    stream->OnStopInternal();
    zthread_id_unlock_and_destroy(id);
    return 0;
}

int RtmpServerStream::SendStreamDry() {
    char body[6] = {0, (char)policy::RTMP_USER_CONTROL_EVENT_STREAM_DRY};
    body[2] = (char)(_message_stream_id >> 24);
    body[3] = (char)(_message_stream_id >> 16);
    body[4] = (char)(_message_stream_id >> 8);
    body[5] = (char)_message_stream_id;
    return SendControlMessage(policy::RTMP_MESSAGE_USER_CONTROL, body, sizeof(body));
}

bool RtmpService::AcceptConnect(const RtmpConnectRequest&) { return true; }

void RtmpService::OnPingResponse(const base::EndPoint&, uint32_t) {}

}  // namespace rpc
}  // namespace zelno
