// RTMP command messages: the dispatch by command name and the server's connection and stream
// commands (connect, createStream, deleteStream, closeStream, the encoder commands, play, play2,
// publish, seek, pause), with the replies they send.

#include <errno.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <google/protobuf/stubs/callback.h>

#include "base/errno.h"
#include "base/iobuf_zero_copy_stream.h"
#include "base/logging.h"
#include "zelno-rpc/amf_io.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/policy/rtmp_log.h"
#include "zelno-rpc/policy/rtmp_protocol.h"
#include "zelno-rpc/rtmp.h"
#include "zelno-rpc/rtmp_client_stream.h"
#include "zelno-rpc/socket.h"

namespace zelno {
namespace rpc {

DECLARE_bool(log_error_text);

namespace policy {

namespace {

typedef bool (RtmpChunkStream::*CommandHandler)(const RtmpMessageHeader&, AMFInputStream*,
                                                Socket*);
typedef std::unordered_map<std::string, CommandHandler> CommandHandlerMap;

CommandHandlerMap* s_cmd_handlers = nullptr;
std::once_flag s_cmd_handlers_init_once;

void InitCommandHandlers() {
    s_cmd_handlers = new CommandHandlerMap{
        {"connect", &RtmpChunkStream::OnConnect},
        {"onBWDone", &RtmpChunkStream::OnBWDone},
        {"_result", &RtmpChunkStream::OnResult},
        {"_error", &RtmpChunkStream::OnError},
        {"play", &RtmpChunkStream::OnPlay},
        {"play2", &RtmpChunkStream::OnPlay2},
        {"createStream", &RtmpChunkStream::OnCreateStream},
        {"deleteStream", &RtmpChunkStream::OnDeleteStream},
        {"closeStream", &RtmpChunkStream::OnCloseStream},
        {"publish", &RtmpChunkStream::OnPublish},
        {"seek", &RtmpChunkStream::OnSeek},
        {"pause", &RtmpChunkStream::OnPause},
        {"onStatus", &RtmpChunkStream::OnStatus},
        {"releaseStream", &RtmpChunkStream::OnReleaseStream},
        {"FCPublish", &RtmpChunkStream::OnFCPublish},
        {"FCUnpublish", &RtmpChunkStream::OnFCUnpublish},
        {"getStreamLength", &RtmpChunkStream::OnGetStreamLength},
        {"_checkbw", &RtmpChunkStream::OnCheckBW},
    };
}

// Builds the AMF0 body of one reply.
class AMFBody {
public:
    AMFBody() : _zc(&_buf), _stream(&_zc) {}
    AMFOutputStream* stream() { return &_stream; }
    // Finishes the writer; the bytes are ready.
    base::IOBuf* Finish() {
        _stream.done();
        CHECK(_stream.good());
        return &_buf;
    }

private:
    base::IOBuf _buf;
    base::IOBufAsZeroCopyOutputStream _zc;
    AMFOutputStream _stream;
};

RtmpInfo MakeInfo(const char* code, const char* level, const std::string& description) {
    RtmpInfo info;
    info.set_code(code);
    if (level != nullptr) {
        info.set_level(level);
    }
    if (!description.empty()) {
        info.set_description(description);
    }
    return info;
}

// name, transaction id, null, info.
void WriteInfoCommand(const char* name, double transaction_id, const RtmpInfo& info,
                      AMFOutputStream* stream) {
    WriteAMFString(name, stream);
    WriteAMFNumber(transaction_id, stream);
    WriteAMFNull(stream);
    WriteAMFObject(info, stream);
}

RtmpUnsentMessage* MakeMessage(uint8_t message_type, uint32_t stream_id, uint32_t chunk_stream_id,
                               base::IOBuf* body) {
    RtmpUnsentMessage* msg = new RtmpUnsentMessage;
    msg->header.message_length = (uint32_t)body->size();
    msg->header.message_type = message_type;
    msg->header.stream_id = stream_id;
    msg->chunk_stream_id = chunk_stream_id;
    msg->body.swap(*body);
    return msg;
}

RtmpUnsentMessage* MakeInfoCommandMessage(const char* name, double transaction_id,
                                          const RtmpInfo& info, uint32_t stream_id,
                                          uint32_t chunk_stream_id) {
    AMFBody body;
    WriteInfoCommand(name, transaction_id, info, body.stream());
    return MakeMessage(RTMP_MESSAGE_COMMAND_AMF0, stream_id, chunk_stream_id, body.Finish());
}

// A user control event naming a message stream (Stream Begin, Stream EOF, Stream Dry).
RtmpUnsentMessage* MakeStreamEvent(RtmpUserControlEventType event_type, uint32_t stream_id) {
    const char body[6] = {0, (char)event_type, (char)(stream_id >> 24), (char)(stream_id >> 16),
                          (char)(stream_id >> 8), (char)stream_id};
    return MakeUnsentControlMessage(RTMP_MESSAGE_USER_CONTROL, body, sizeof(body));
}

RtmpUnsentMessage* MakeFourByteControl(uint8_t message_type, uint32_t value) {
    const char body[4] = {(char)(value >> 24), (char)(value >> 16), (char)(value >> 8),
                          (char)value};
    return MakeUnsentControlMessage(message_type, body, sizeof(body));
}

// Links the messages in order; the first owns the rest.
SocketMessagePtr Chain(const std::vector<RtmpUnsentMessage*>& messages) {
    for (size_t i = messages.size(); i-- > 1;) {
        messages[i - 1]->next.reset(messages[i]);
    }
    return SocketMessagePtr(messages.empty() ? nullptr : messages[0]);
}

// The play statuses a client waits for, sent once the user's stream accepted the play.
SocketMessagePtr MakePlayReply(const RtmpPlayOptions& options, uint32_t stream_id,
                               uint32_t chunk_stream_id) {
    std::vector<RtmpUnsentMessage*> messages;
    messages.push_back(MakeStreamEvent(RTMP_USER_CONTROL_EVENT_STREAM_BEGIN, stream_id));
    if (options.reset) {
        messages.push_back(MakeInfoCommandMessage(
            "onStatus", 0,
            MakeInfo("NetStream.Play.Reset", "status", "Reset " + options.stream_name), stream_id,
            chunk_stream_id));
    }
    messages.push_back(MakeInfoCommandMessage(
        "onStatus", 0,
        MakeInfo("NetStream.Play.Start", "status", "Start playing " + options.stream_name),
        stream_id, chunk_stream_id));
    {
        AMFBody body;
        WriteAMFString("|RtmpSampleAccess", body.stream());
        WriteAMFBool(true, body.stream());
        WriteAMFBool(true, body.stream());
        messages.push_back(
            MakeMessage(RTMP_MESSAGE_DATA_AMF0, stream_id, chunk_stream_id, body.Finish()));
    }
    {
        AMFBody body;
        WriteAMFString("onStatus", body.stream());
        WriteAMFObject(MakeInfo("NetStream.Data.Start", nullptr, ""), body.stream());
        messages.push_back(
            MakeMessage(RTMP_MESSAGE_DATA_AMF0, stream_id, chunk_stream_id, body.Finish()));
    }
    return Chain(messages);
}

// A refused play or publish ends the stream by the stop message.
void SendRefusal(RtmpServerStream* stream, const base::Status& status) {
    if (stream->SendStopMessage(status.error_cstr()) != 0) {
        PLOG(WARNING) << "Fail to send StreamNotFound to " << stream->remote_side();
    }
    if (FLAGS_log_error_text) {
        LOG(WARNING) << "Error to " << stream->remote_side() << "[" << stream->stream_id()
                     << "]: " << status.error_cstr();
    }
}

}  // namespace

// Runs when the user's stream decided on a play or a publish: the start statuses go out only on
// acceptance (so a client never sees a start for a refused stream), the stop message on refusal.
class StartContinuation : public google::protobuf::Closure {
public:
    explicit StartContinuation(RtmpServerStream* stream) : _stream(stream) {}
    base::Status status;

    void Run() override {
        std::unique_ptr<StartContinuation> self_guard(this);
        if (!status.ok()) {
            SendRefusal(_stream.get(), status);
            return;
        }
        Socket* socket = _stream->socket();
        if (socket == nullptr) {
            return;
        }
        SocketMessagePtr reply = MakeReply();
        if (WriteWithoutOvercrowded(socket, reply) != 0) {
            PLOG(WARNING) << _stream->remote_side() << "[" << _stream->stream_id()
                          << "] Fail to respond " << command_name();
        }
    }

protected:
    virtual SocketMessagePtr MakeReply() = 0;
    virtual const char* command_name() const = 0;

    boost::intrusive_ptr<RtmpServerStream> _stream;
};

class OnPlayContinuation : public StartContinuation {
public:
    OnPlayContinuation(RtmpServerStream* stream, const RtmpPlayOptions& options)
        : StartContinuation(stream), _options(options) {}

private:
    SocketMessagePtr MakeReply() override {
        return MakePlayReply(_options, _stream->stream_id(), _stream->chunk_stream_id());
    }
    const char* command_name() const override { return "play"; }

    RtmpPlayOptions _options;
};

class OnPublishContinuation : public StartContinuation {
public:
    OnPublishContinuation(RtmpServerStream* stream, const std::string& publish_name)
        : StartContinuation(stream), _publish_name(publish_name) {}

private:
    SocketMessagePtr MakeReply() override {
        return SocketMessagePtr(MakeInfoCommandMessage(
            "onStatus", 0,
            MakeInfo("NetStream.Publish.Start", "status", "Started publishing " + _publish_name),
            _stream->stream_id(), _stream->chunk_stream_id()));
    }
    const char* command_name() const override { return "publish"; }

    std::string _publish_name;
};

bool RtmpChunkStream::OnCommandMessageAMF0(const RtmpMessageHeader& mh, base::IOBuf* msg_body,
                                           Socket* socket) {
    base::IOBufAsZeroCopyInputStream zc(*msg_body);
    AMFInputStream istream(&zc);
    std::string command_name;
    if (!ReadAMFString(&command_name, &istream)) {
        LOG(ERROR) << RtmpLinePrefix(socket, mh.stream_id) << "Fail to read commandName";
        return false;
    }
    VLOG(99) << RtmpLinePrefix(socket, mh.stream_id) << "Command{timestamp=" << mh.timestamp
             << " name=" << command_name << "}";
    std::call_once(s_cmd_handlers_init_once, InitCommandHandlers);
    auto it = s_cmd_handlers->find(command_name);
    if (it == s_cmd_handlers->end()) {
        LOG(ERROR) << RtmpLinePrefix(socket, mh.stream_id) << "Unknown command_name="
                   << command_name;
        return false;
    }
    return (this->*(it->second))(mh, &istream, socket);
}

bool RtmpChunkStream::IsServerSideCommand(const char* command_name, const RtmpMessageHeader& mh,
                                          Socket* socket) {
    if (!_conn_ctx->is_server_side()) {
        LOG(ERROR) << RtmpLinePrefix(socket, mh.stream_id) << "Client should not receive `"
                   << command_name << "'";
        return false;
    }
    return true;
}

#define RTMP_READ_OR_FAIL(expression, text)                                        \
    do {                                                                           \
        if (!(expression)) {                                                       \
            LOG(ERROR) << RtmpLinePrefix(socket, mh.stream_id) << "Fail to read " << text; \
            return false;                                                          \
        }                                                                          \
    } while (0)

bool RtmpChunkStream::OnConnect(const RtmpMessageHeader& mh, AMFInputStream* istream,
                                Socket* socket) {
    if (!IsServerSideCommand("connect", mh, socket)) {
        return false;
    }
    uint32_t transaction_id = 0;
    RTMP_READ_OR_FAIL(ReadAMFUint32(&transaction_id, istream), "connect.TransactionId");
    RTMP_READ_OR_FAIL(ReadAMFObject(_conn_ctx->mutable_connect_request(), istream),
                      "connect.CommandObjects");
    VLOG(99) << RtmpLinePrefix(socket, mh.stream_id) << "connect{"
             << _conn_ctx->connect_request().ShortDebugString() << "}";
    if (!_conn_ctx->service()->AcceptConnect(_conn_ctx->connect_request())) {
        _conn_ctx->set_connect_refused(true);
        LOG(WARNING) << RtmpLinePrefix(socket, mh.stream_id) << "Refused connect{"
                     << _conn_ctx->connect_request().ShortDebugString() << "}";
        SocketMessagePtr reply(MakeInfoCommandMessage(
            "_error", 1, MakeInfo("NetConnection.Connect.Rejected", "error", "Connection rejected"),
            RTMP_CONTROL_MESSAGE_STREAM_ID, _cs_id));
        if (socket->Write(reply) != 0) {
            PLOG(WARNING) << socket->remote_side() << ": Fail to respond connect";
            socket->SetFailed(EFAILEDSOCKET, "Fail to respond connect");
        }
        return false;
    }
    _conn_ctx->set_connect_refused(false);

    const uint32_t window = (uint32_t)FLAGS_rtmp_server_window_ack_size;
    std::vector<RtmpUnsentMessage*> messages;
    messages.push_back(MakeFourByteControl(RTMP_MESSAGE_WINDOW_ACK_SIZE, window));
    {
        const char body[5] = {(char)(window >> 24), (char)(window >> 16), (char)(window >> 8),
                              (char)window, (char)RTMP_LIMIT_DYNAMIC};
        messages.push_back(
            MakeUnsentControlMessage(RTMP_MESSAGE_SET_PEER_BANDWIDTH, body, sizeof(body)));
    }
    RtmpUnsentMessage* set_chunk_size =
        MakeFourByteControl(RTMP_MESSAGE_SET_CHUNK_SIZE, (uint32_t)FLAGS_rtmp_server_chunk_size);
    set_chunk_size->new_chunk_size = (uint32_t)FLAGS_rtmp_server_chunk_size;
    messages.push_back(set_chunk_size);

    RtmpConnectResponse props;
    props.set_fmsver("FMS/3,5,3,888");
    props.set_capabilities(127);
    props.set_mode(1);
    props.set_create_stream_with_play_or_publish(true);
    RtmpInfo info = MakeInfo("NetConnection.Connect.Success", "status", "Connection succeeded");
    info.set_objectencoding(_conn_ctx->connect_request().objectencoding());
    {
        AMFBody body;
        WriteAMFString("_result", body.stream());
        WriteAMFNumber(1, body.stream());
        WriteAMFObject(props, body.stream());
        WriteAMFObject(info, body.stream());
        messages.push_back(MakeMessage(RTMP_MESSAGE_COMMAND_AMF0, RTMP_CONTROL_MESSAGE_STREAM_ID,
                                       _cs_id, body.Finish()));
    }
    {
        AMFBody body;
        WriteAMFString("onBWDone", body.stream());
        WriteAMFNumber(0, body.stream());
        WriteAMFNull(body.stream());
        messages.push_back(MakeMessage(RTMP_MESSAGE_COMMAND_AMF0, RTMP_CONTROL_MESSAGE_STREAM_ID,
                                       _cs_id, body.Finish()));
    }
    SocketMessagePtr reply = Chain(messages);
    if (socket->Write(reply) != 0) {
        PLOG(WARNING) << socket->remote_side() << ": Fail to respond connect";
        socket->SetFailed(EFAILEDSOCKET, "Fail to respond connect");
        return false;
    }
    VLOG(99) << socket->remote_side() << ": respond connect, props={" << props.ShortDebugString()
             << "} info={" << info.ShortDebugString() << "}";
    return true;
}

bool RtmpChunkStream::OnBWDone(const RtmpMessageHeader& mh, AMFInputStream*, Socket* socket) {
    VLOG(99) << RtmpLinePrefix(socket, mh.stream_id) << "ignore onBWDone";
    return true;
}

bool RtmpChunkStream::OnCreateStream(const RtmpMessageHeader& mh, AMFInputStream* istream,
                                     Socket* socket) {
    if (!IsServerSideCommand("createStream", mh, socket)) {
        return false;
    }
    double transaction_id = 0;
    RTMP_READ_OR_FAIL(ReadAMFNumber(&transaction_id, istream), "createStream.TransactionId");
    AMFObject command_object;
    RTMP_READ_OR_FAIL(ReadAMFObject(&command_object, istream), "createStream.CommandObject");
    bool is_publish = false;
    std::string stream_name;
    RtmpPublishType publish_type = RTMP_PUBLISH_LIVE;
    const AMFField* field = command_object.Find("CommandName");
    if (field != nullptr && field->IsString()) {
        is_publish = (field->AsString() == "publish");
    }
    field = command_object.Find("StreamName");
    if (field != nullptr && field->IsString()) {
        stream_name = field->AsString().as_string();
    }
    field = command_object.Find("PublishType");
    if (is_publish && field != nullptr && field->IsString()) {
        Str2RtmpPublishType(field->AsString(), &publish_type);
    }
    VLOG(99) << RtmpLinePrefix(socket, mh.stream_id) << "createStream{transaction_id="
             << transaction_id << "}";

    std::string error_text;
    boost::intrusive_ptr<RtmpServerStream> stream;
    if (_conn_ctx->is_connect_refused()) {
        error_text = "Connection was rejected";
        LOG(ERROR) << RtmpLinePrefix(socket, mh.stream_id) << error_text;
    } else {
        stream.reset(_conn_ctx->service()->NewStream(_conn_ctx->connect_request()));
    }
    if (error_text.empty() && stream == nullptr) {
        error_text = "Fail to create stream";
        LOG(ERROR) << error_text;
    } else if (stream != nullptr) {
        if (_conn_ctx->connect_request().stream_multiplexing()) {
            stream->_client_supports_stream_multiplexing = true;
        }
        SocketUniquePtr socket_ref;
        socket->ReAddress(&socket_ref);
        stream->_rtmpsock.swap(socket_ref);
        if (!_conn_ctx->AddServerStream(stream.get())) {
            error_text = "Fail to add stream";
            LOG(ERROR) << error_text;
        } else {
            const int rc =
                zthread_id_create(&stream->_onfail_id, stream.get(), RtmpServerStream::RunOnFailed);
            if (rc != 0) {
                LOG(ERROR) << "Fail to create RtmpServerStream._onfail_id: " << berror(rc);
                stream->OnStopInternal();
                return false;
            }
            // The id holds one reference, adopted by RunOnFailed.
            stream->AddRefManually();
            socket->fail_me_at_server_stop();
            socket->NotifyOnFailed(stream->_onfail_id);
        }
    }
    RtmpUnsentMessage* reply = nullptr;
    if (error_text.empty()) {
        AMFBody body;
        WriteAMFString("_result", body.stream());
        WriteAMFNumber(transaction_id, body.stream());
        if (stream_name.empty()) {
            WriteAMFNull(body.stream());
        } else {
            AMFObject accepted;
            accepted.SetBool("PlayOrPublishAccepted", true);
            WriteAMFObject(accepted, body.stream());
        }
        WriteAMFUint32(stream->stream_id(), body.stream());
        reply = MakeMessage(RTMP_MESSAGE_COMMAND_AMF0, RTMP_CONTROL_MESSAGE_STREAM_ID, _cs_id,
                            body.Finish());
    } else {
        reply = MakeInfoCommandMessage(
            "_error", transaction_id,
            MakeInfo("NetConnection.CreateStream.Rejected", "error", error_text),
            RTMP_CONTROL_MESSAGE_STREAM_ID, _cs_id);
    }
    SocketMessagePtr reply_ptr(reply);
    if (WriteWithoutOvercrowded(socket, reply_ptr) != 0) {
        PLOG(WARNING) << RtmpLinePrefix(socket, mh.stream_id) << "Fail to respond createStream";
        if (stream != nullptr && stream->_onfail_id.value != 0) {
            zthread_id_error(stream->_onfail_id, 0);
        }
        return false;
    }
    if (!error_text.empty()) {
        return false;
    }
    if (stream_name.empty()) {
        return true;
    }
    base::IOBuf args;
    {
        base::IOBufAsZeroCopyOutputStream zc(&args);
        AMFOutputStream ostream(&zc);
        WriteAMFNumber(0, &ostream);
        WriteAMFNull(&ostream);
        WriteAMFString(stream_name, &ostream);
        if (is_publish) {
            WriteAMFString(RtmpPublishType2Str(publish_type), &ostream);
        }
        ostream.done();
        CHECK(ostream.good());
    }
    RtmpMessageHeader play_mh;
    play_mh.timestamp = mh.timestamp;
    play_mh.message_length = (uint32_t)args.size();
    play_mh.message_type = RTMP_MESSAGE_COMMAND_AMF0;
    play_mh.stream_id = stream->stream_id();
    base::IOBufAsZeroCopyInputStream zc(args);
    AMFInputStream args_stream(&zc);
    return is_publish ? OnPublish(play_mh, &args_stream, socket)
                      : OnPlay(play_mh, &args_stream, socket);
}

bool RtmpChunkStream::OnDeleteStream(const RtmpMessageHeader& mh, AMFInputStream* istream,
                                     Socket* socket) {
    if (!IsServerSideCommand("deleteStream", mh, socket)) {
        return false;
    }
    uint32_t transaction_id = 0;
    RTMP_READ_OR_FAIL(ReadAMFUint32(&transaction_id, istream), "deleteStream.TransactionId");
    RTMP_READ_OR_FAIL(ReadAMFNull(istream), "deleteStream.CommandObject");
    uint32_t stream_id = 0;
    RTMP_READ_OR_FAIL(ReadAMFUint32(&stream_id, istream), "deleteStream.StreamId");
    boost::intrusive_ptr<RtmpStreamBase> stream;
    if (!_conn_ctx->FindMessageStream(stream_id, &stream)) {
        return false;
    }
    RtmpServerStream* server_stream = static_cast<RtmpServerStream*>(stream.get());
    if (server_stream->_onfail_id.value != 0) {
        zthread_id_error(server_stream->_onfail_id, 0);
    }
    return true;
}

bool RtmpChunkStream::OnCloseStream(const RtmpMessageHeader& mh, AMFInputStream* istream,
                                    Socket* socket) {
    if (!IsServerSideCommand("closeStream", mh, socket)) {
        return false;
    }
    uint32_t transaction_id = 0;
    RTMP_READ_OR_FAIL(ReadAMFUint32(&transaction_id, istream), "closeStream.TransactionId");
    RTMP_READ_OR_FAIL(ReadAMFNull(istream), "closeStream.CommandObject");
    boost::intrusive_ptr<RtmpStreamBase> stream;
    if (!_conn_ctx->FindMessageStream(mh.stream_id, &stream)) {
        return false;
    }
    RtmpServerStream* server_stream = static_cast<RtmpServerStream*>(stream.get());
    if (!server_stream->_paused) {
        server_stream->_paused = true;
        server_stream->OnPause(true, 0);
    }
    return true;
}

bool RtmpChunkStream::OnEncoderCommand(const char* command_name, const RtmpMessageHeader& mh,
                                       AMFInputStream* istream, Socket* socket) {
    if (!IsServerSideCommand(command_name, mh, socket)) {
        return false;
    }
    double transaction_id = 0;
    RTMP_READ_OR_FAIL(ReadAMFNumber(&transaction_id, istream),
                      command_name << ".TransactionId");
    RTMP_READ_OR_FAIL(ReadAMFNull(istream), command_name << ".CommandObject");
    std::string stream_name;
    RTMP_READ_OR_FAIL(ReadAMFString(&stream_name, istream), command_name << ".StreamName");
    LOG(WARNING) << RtmpLinePrefix(socket, mh.stream_id) << "Ignored " << command_name << "("
                 << stream_name << ")";
    AMFBody body;
    WriteAMFString("_result", body.stream());
    WriteAMFNumber(transaction_id, body.stream());
    WriteAMFNull(body.stream());
    WriteAMFUndefined(body.stream());
    SocketMessagePtr reply(MakeMessage(RTMP_MESSAGE_COMMAND_AMF0, RTMP_CONTROL_MESSAGE_STREAM_ID,
                                       RTMP_CONTROL_CHUNK_STREAM_ID, body.Finish()));
    if (socket->Write(reply) != 0) {
        PLOG(WARNING) << socket->remote_side() << ": Fail to respond FMLEStart";
        return false;
    }
    return true;
}

bool RtmpChunkStream::OnReleaseStream(const RtmpMessageHeader& mh, AMFInputStream* istream,
                                      Socket* socket) {
    return OnEncoderCommand("releaseStream", mh, istream, socket);
}

bool RtmpChunkStream::OnFCPublish(const RtmpMessageHeader& mh, AMFInputStream* istream,
                                  Socket* socket) {
    return OnEncoderCommand("FCPublish", mh, istream, socket);
}

bool RtmpChunkStream::OnFCUnpublish(const RtmpMessageHeader& mh, AMFInputStream* istream,
                                    Socket* socket) {
    return OnEncoderCommand("FCUnpublish", mh, istream, socket);
}

bool RtmpChunkStream::OnGetStreamLength(const RtmpMessageHeader&, AMFInputStream*, Socket*) {
    return true;
}

bool RtmpChunkStream::OnCheckBW(const RtmpMessageHeader&, AMFInputStream*, Socket*) {
    return true;
}

namespace {

// The server stream of a stream command; logged when absent.
bool FindServerStream(RtmpContext* ctx, const RtmpMessageHeader& mh, Socket* socket,
                      boost::intrusive_ptr<RtmpStreamBase>* stream) {
    if (!ctx->FindMessageStream(mh.stream_id, stream)) {
        LOG(WARNING) << RtmpLinePrefix(socket, mh.stream_id) << "Fail to find stream_id="
                     << mh.stream_id;
        return false;
    }
    return true;
}

}  // namespace

bool RtmpChunkStream::OnPlay(const RtmpMessageHeader& mh, AMFInputStream* istream,
                             Socket* socket) {
    if (!IsServerSideCommand("play", mh, socket)) {
        return false;
    }
    uint32_t transaction_id = 0;
    RTMP_READ_OR_FAIL(ReadAMFUint32(&transaction_id, istream), "play.TransactionId");
    RTMP_READ_OR_FAIL(ReadAMFNull(istream), "play.CommandObject");
    RtmpPlayOptions options;
    RTMP_READ_OR_FAIL(ReadAMFString(&options.stream_name, istream), "play.StreamName");
    if (!istream->check_emptiness()) {
        RTMP_READ_OR_FAIL(ReadAMFNumber(&options.start, istream), "play.Start");
        if (!istream->check_emptiness()) {
            RTMP_READ_OR_FAIL(ReadAMFNumber(&options.duration, istream), "play.Duration");
            if (!istream->check_emptiness()) {
                RTMP_READ_OR_FAIL(ReadAMFBool(&options.reset, istream), "play.Reset");
            }
        }
    }
    VLOG(99) << RtmpLinePrefix(socket, mh.stream_id) << "play{transaction_id=" << transaction_id
             << " stream_name=" << options.stream_name << " start=" << options.start
             << " duration=" << options.duration << " reset=" << options.reset << "}";
    boost::intrusive_ptr<RtmpStreamBase> found;
    if (!FindServerStream(_conn_ctx, mh, socket, &found)) {
        return false;
    }
    RtmpServerStream* stream = static_cast<RtmpServerStream*>(found.get());
    stream->_chunk_stream_id = _cs_id;
    if (stream->_paused) {
        stream->_paused = false;
        VLOG(99) << "Trigger unpause";
        stream->OnPause(false, 0);
    }
    OnPlayContinuation* done = new OnPlayContinuation(stream, options);
    stream->OnPlay(options, &done->status, done);
    return true;
}

bool RtmpChunkStream::OnPlay2(const RtmpMessageHeader& mh, AMFInputStream* istream,
                              Socket* socket) {
    if (!IsServerSideCommand("play2", mh, socket)) {
        return false;
    }
    uint32_t transaction_id = 0;
    RTMP_READ_OR_FAIL(ReadAMFUint32(&transaction_id, istream), "play2.TransactionId");
    RTMP_READ_OR_FAIL(ReadAMFNull(istream), "play2.CommandObject");
    RtmpPlay2Options options;
    RTMP_READ_OR_FAIL(ReadAMFObject(&options, istream), "play2.Parameters");
    boost::intrusive_ptr<RtmpStreamBase> found;
    if (!FindServerStream(_conn_ctx, mh, socket, &found)) {
        return false;
    }
    static_cast<RtmpServerStream*>(found.get())->OnPlay2(options);
    return true;
}

bool RtmpChunkStream::OnPublish(const RtmpMessageHeader& mh, AMFInputStream* istream,
                                Socket* socket) {
    if (!IsServerSideCommand("publish", mh, socket)) {
        return false;
    }
    uint32_t transaction_id = 0;
    RTMP_READ_OR_FAIL(ReadAMFUint32(&transaction_id, istream), "publish.TransactionId");
    RTMP_READ_OR_FAIL(ReadAMFNull(istream), "publish.CommandObject");
    std::string publish_name;
    RTMP_READ_OR_FAIL(ReadAMFString(&publish_name, istream), "publish.PublishName");
    std::string type_text;
    RTMP_READ_OR_FAIL(ReadAMFString(&type_text, istream), "publish.PublishType");
    RtmpPublishType publish_type = RTMP_PUBLISH_LIVE;
    if (!Str2RtmpPublishType(type_text, &publish_type)) {
        LOG(ERROR) << RtmpLinePrefix(socket, mh.stream_id) << "Invalid publish_type="
                   << type_text;
        return false;
    }
    VLOG(99) << RtmpLinePrefix(socket, mh.stream_id) << "publish{transaction_id="
             << transaction_id << " stream_name=" << publish_name
             << " type=" << RtmpPublishType2Str(publish_type) << "}";
    boost::intrusive_ptr<RtmpStreamBase> found;
    if (!FindServerStream(_conn_ctx, mh, socket, &found)) {
        return false;
    }
    RtmpServerStream* stream = static_cast<RtmpServerStream*>(found.get());
    stream->_chunk_stream_id = _cs_id;
    stream->_is_publish = true;
    OnPublishContinuation* done = new OnPublishContinuation(stream, publish_name);
    stream->OnPublish(publish_name, publish_type, &done->status, done);
    return true;
}

bool RtmpChunkStream::OnSeek(const RtmpMessageHeader& mh, AMFInputStream* istream,
                             Socket* socket) {
    if (!IsServerSideCommand("seek", mh, socket)) {
        return false;
    }
    uint32_t transaction_id = 0;
    RTMP_READ_OR_FAIL(ReadAMFUint32(&transaction_id, istream), "seek.TransactionId");
    RTMP_READ_OR_FAIL(ReadAMFNull(istream), "seek.CommandObject");
    double offset_ms = 0;
    RTMP_READ_OR_FAIL(ReadAMFNumber(&offset_ms, istream), "seek.milliSeconds");
    boost::intrusive_ptr<RtmpStreamBase> found;
    if (!FindServerStream(_conn_ctx, mh, socket, &found)) {
        return false;
    }
    const int rc = static_cast<RtmpServerStream*>(found.get())->OnSeek(offset_ms);
    const RtmpInfo info = rc == 0 ? MakeInfo("NetStream.Seek.Notify", "status", "Seek successfully.")
                                  : MakeInfo("NetStream.Seek.Notify", "error", "Fail to seek");
    SocketMessagePtr reply(MakeInfoCommandMessage(rc == 0 ? "onStatus" : "_error", 0, info,
                                                  mh.stream_id, _cs_id));
    if (socket->Write(reply) != 0) {
        PLOG(WARNING) << socket->remote_side() << ": Fail to respond seek";
        return false;
    }
    return rc == 0;
}

bool RtmpChunkStream::OnPause(const RtmpMessageHeader& mh, AMFInputStream* istream,
                              Socket* socket) {
    if (!IsServerSideCommand("pause", mh, socket)) {
        return false;
    }
    uint32_t transaction_id = 0;
    RTMP_READ_OR_FAIL(ReadAMFUint32(&transaction_id, istream), "pause.TransactionId");
    RTMP_READ_OR_FAIL(ReadAMFNull(istream), "pause.CommandObject");
    bool pause = false;
    if (!ReadAMFBool(&pause, istream)) {
        LOG(ERROR) << RtmpLinePrefix(socket, mh.stream_id) << "Fail to read pause/unpause flag";
        return false;
    }
    double offset_ms = 0;
    RTMP_READ_OR_FAIL(ReadAMFNumber(&offset_ms, istream), "pause.milliSeconds");
    boost::intrusive_ptr<RtmpStreamBase> found;
    if (!FindServerStream(_conn_ctx, mh, socket, &found)) {
        return false;
    }
    RtmpServerStream* stream = static_cast<RtmpServerStream*>(found.get());
    if (stream->_paused == pause) {
        LOG(ERROR) << RtmpLinePrefix(socket, mh.stream_id)
                   << (pause ? "Pause an already paused stream"
                             : "Unpause an already unpaused stream");
        return false;
    }
    const int rc = stream->OnPause(pause, offset_ms);
    const char* code = pause ? "NetStream.Pause.Notify" : "NetStream.Unpause.Notify";
    const RtmpInfo info =
        rc == 0 ? MakeInfo(code, "status", "Paused stream.")
                : MakeInfo(code, "error", pause ? "Fail to pause" : "Fail to unpause");
    std::vector<RtmpUnsentMessage*> messages;
    messages.push_back(MakeInfoCommandMessage(rc == 0 ? "onStatus" : "_error", 0, info,
                                              mh.stream_id, _cs_id));
    messages.push_back(MakeStreamEvent(
        pause ? RTMP_USER_CONTROL_EVENT_STREAM_EOF : RTMP_USER_CONTROL_EVENT_STREAM_BEGIN,
        mh.stream_id));
    SocketMessagePtr reply = Chain(messages);
    if (WriteWithoutOvercrowded(socket, reply) != 0) {
        PLOG(WARNING) << RtmpLinePrefix(socket, mh.stream_id) << "Fail to respond "
                      << (pause ? "pause" : "unpause");
        return false;
    }
    if (rc != 0) {
        return false;
    }
    stream->_paused = pause;
    return true;
}

bool RtmpChunkStream::OnStatus(const RtmpMessageHeader& mh, AMFInputStream* istream,
                               Socket* socket) {
    if (_conn_ctx->is_server_side()) {
        LOG(ERROR) << RtmpLinePrefix(socket, mh.stream_id)
                   << "Server-side should not receive `onStatus'";
        return false;
    }
    uint32_t transaction_id = 0;
    RTMP_READ_OR_FAIL(ReadAMFUint32(&transaction_id, istream), "onStatus.TransactionId");
    RTMP_READ_OR_FAIL(ReadAMFNull(istream), "onStatus.CommandObject");
    RtmpInfo info;
    RTMP_READ_OR_FAIL(ReadAMFObject(&info, istream), "onStatus.InfoObject");
    boost::intrusive_ptr<RtmpStreamBase> found;
    if (!_conn_ctx->FindMessageStream(mh.stream_id, &found)) {
        LOG(WARNING) << RtmpLinePrefix(socket, mh.stream_id) << "Fail to find stream_id="
                     << mh.stream_id;
        return false;
    }
    RtmpClientStream* stream = dynamic_cast<RtmpClientStream*>(found.get());
    if (stream == nullptr) {
        LOG(ERROR) << RtmpLinePrefix(socket, mh.stream_id) << "stream_id=" << mh.stream_id
                   << " is not a client stream";
        return false;
    }
    VLOG(99) << socket->remote_side() << "[" << mh.stream_id << "] onStatus{"
             << info.ShortDebugString() << "}";
    stream->OnStatus(info);
    return true;
}

// "_result" and "_error" of the client: the connect reply (transaction id 1) ends the connection's
// set-up, other ids go to the transaction waiting for them.
bool RtmpChunkStream::OnReply(bool error, const RtmpMessageHeader& mh, AMFInputStream* istream,
                              Socket* socket) {
    const char* const name = error ? "_error" : "_result";
    uint32_t transaction_id = 0;
    if (!ReadAMFUint32(&transaction_id, istream)) {
        LOG(ERROR) << RtmpLinePrefix(socket, mh.stream_id) << "Fail to read " << name
                   << ".TransactionId";
        return false;
    }
    if (transaction_id == 0) {
        return true;
    }
    if (transaction_id == 1) {
        if (_conn_ctx->is_server_side()) {
            // A server sends no connect of its own.
            LOG(WARNING) << RtmpLinePrefix(socket, mh.stream_id) << "Unknown " << name
                         << ".TransactionId=1";
            return false;
        }
        if (error) {
            _conn_ctx->OnConnected(-1);
            return true;
        }
        RtmpConnectResponse response;
        if (!ReadAMFObject(&response, istream)) {
            LOG(ERROR) << RtmpLinePrefix(socket, mh.stream_id) << "Fail to read " << name
                       << ".Properties";
            return false;
        }
        if (!_conn_ctx->simplified_rtmp()) {
            if (response.create_stream_with_play_or_publish()) {
                _conn_ctx->set_create_stream_with_play_or_publish(true);
            }
            _conn_ctx->OnConnected(0);
        } else if (!response.create_stream_with_play_or_publish()) {
            LOG(FATAL) << "Check failed: connect_res.create_stream_with_play_or_publish(). ";
        }
        return true;
    }
    if (_conn_ctx->unconnected()) {
        LOG(ERROR) << RtmpLinePrefix(socket, mh.stream_id) << "Received " << name
                   << ".TransactionId=" << transaction_id << " before connected";
    }
    RtmpTransactionHandler* handler = _conn_ctx->RemoveTransaction(transaction_id);
    if (handler == nullptr) {
        LOG(WARNING) << RtmpLinePrefix(socket, mh.stream_id) << "Unknown " << name
                     << ".TransactionId=" << transaction_id;
        return false;
    }
    handler->Run(error, mh, istream, socket);
    return true;
}

bool RtmpChunkStream::OnResult(const RtmpMessageHeader& mh, AMFInputStream* istream,
                               Socket* socket) {
    return OnReply(false, mh, istream, socket);
}

bool RtmpChunkStream::OnError(const RtmpMessageHeader& mh, AMFInputStream* istream,
                              Socket* socket) {
    return OnReply(true, mh, istream, socket);
}

#undef RTMP_READ_OR_FAIL

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
