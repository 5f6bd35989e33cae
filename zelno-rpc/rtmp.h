// RTMP stream objects: the base of every stream (`RtmpStreamBase`), the server-side stream that
// user code subclasses to serve play and publish (`RtmpServerStream`), the server's stream
// factory (`RtmpService`, given to a server through ServerOptions::rtmp_service), the options the
// server commands hand to a stream, and the process-wide counters of RTMP objects.
//
// A stream has two sides. Its send operations turn a media record or AMF0 data into one RTMP
// message on the stream's own message stream and chunk stream and queue it on the connection's
// socket; they may be called from any thread and take no lock. Its receive side is a set of
// overridable callbacks that the protocol layer runs through the protected CallOn* wrappers,
// which serialise the callbacks of one stream and run OnStop exactly once, never while another
// callback of the stream runs.
//
// Streams are reference-counted (SharedObject) and held by boost::intrusive_ptr; the last
// reference destroys the object. The media records and the FLV reader and writer come with this
// header.

#pragma once

#include <stdint.h>

#include <string>

#include <boost/intrusive_ptr.hpp>
#include <gflags/gflags_declare.h>

#include "base/endpoint.h"
#include "base/iobuf.h"
#include "base/status.h"
#include "base/strings/string_piece.h"
#include "zelno-rpc/destroyable.h"
#include "zelno-rpc/flv.h"
#include "zelno-rpc/rtmp_avc.h"
#include "zelno-rpc/rtmp_media.h"
#include "zelno-rpc/rtmp_url.h"
#include "zelno-rpc/shared_object.h"
#include "zelno-rpc/socket_id.h"
#include "zthread/id.h"
#include "zthread/mutex.h"
#include "zvar/reducer.h"

namespace google {
namespace protobuf {
class Closure;
}  // namespace protobuf
}  // namespace google

namespace zelno {
namespace rpc {

class RtmpConnectRequest;
class RtmpPlay2Options;

namespace policy {
class RtmpChunkStream;
class RtmpContext;
}  // namespace policy

DECLARE_bool(rtmp_server_close_connection_on_error);

enum RtmpObjectEncoding {
    RTMP_AMF0 = 0,
    RTMP_AMF3 = 3,
};
// "AMF0", "AMF3"; "Unknown RtmpObjectEncoding" otherwise.
const char* RtmpObjectEncoding2Str(RtmpObjectEncoding encoding);

enum RtmpPublishType : int {
    RTMP_PUBLISH_RECORD = 1,
    RTMP_PUBLISH_APPEND = 2,
    RTMP_PUBLISH_LIVE = 3,
};
// "record", "append", "live"; "Unknown RtmpPublishType" otherwise.
const char* RtmpPublishType2Str(RtmpPublishType type);
// Exact, case-sensitive "record", "append" or "live"; false leaves *type unchanged.
bool Str2RtmpPublishType(const base::StringPiece& str, RtmpPublishType* type);

// What a play command asks of a server stream. start -2: live or recorded; duration -1: to the
// end.
struct RtmpPlayOptions {
    std::string stream_name;
    double start = -2;
    double duration = -1;
    bool reset = true;
};

// The connect request and connection settings of an RTMP client.
struct RtmpClientOptions {
    std::string app;  // required: the connect request refuses to go out without it
    std::string flashVer;
    std::string swfUrl;
    std::string tcUrl;  // empty: "rtmp://<ip:port>/<app>"
    bool fpad = false;
    RtmpAudioCodec audioCodecs = (RtmpAudioCodec)3575;
    RtmpVideoCodec videoCodecs = (RtmpVideoCodec)252;
    RtmpVideoFunction videoFunction = RTMP_VIDEO_FUNCTION_CLIENT_SEEK;
    std::string pageUrl;
    int32_t timeout_ms = 1000;
    int32_t connect_timeout_ms = 500;
    uint32_t buffer_length_ms = 1000;  // 0: no Set Buffer Length after play
    uint32_t chunk_size = 60000;
    uint32_t window_ack_size = 2500000;
    bool simplified_rtmp = false;
};

// Process-wide counters of RTMP objects, created on first use and never destroyed.
struct RtmpZvars {
    zvar::Adder<int> client_count;                  // "rtmp_client_count"
    zvar::Adder<int> client_stream_count;           // "rtmp_client_stream_count"
    zvar::Adder<int> retrying_client_stream_count;  // "rtmp_retrying_client_stream_count"
    zvar::Adder<int> server_stream_count;           // "rtmp_server_stream_count"

    RtmpZvars();
};
RtmpZvars* get_rtmp_zvars();

class RtmpStreamBase : public SharedObject, public Destroyable {
public:
    explicit RtmpStreamBase(bool is_client);

    // Ends the stream the way its kind chooses; the base does nothing.
    void Destroy() override;

    // ---- receive callbacks, run by the protocol layer one at a time per stream ----
    virtual void OnUserData(void* msg);
    virtual void OnCuePoint(RtmpCuePoint* cuepoint);
    virtual void OnMetaData(RtmpMetaData* metadata, const base::StringPiece& name);
    virtual void OnSharedObjectMessage(RtmpSharedObjectMessage* msg);
    virtual void OnAudioMessage(RtmpAudioMessage* msg);
    virtual void OnVideoMessage(RtmpVideoMessage* msg);
    // Before the first receive callback, with the stream's callback mutex held: must not call
    // back into the stream's receive side.
    virtual void OnFirstMessage();
    // Exactly once per stream, after any running callback, never under the mutex.
    virtual void OnStop();

    // ---- send operations: 0, or -1 with errno set ----
    // EPERM: no connection yet, no play/publish accepted yet (logged), or (media only) paused.
    // Otherwise the socket's write error. None of them looks at whether the stream stopped.
    virtual int SendCuePoint(const RtmpCuePoint& cuepoint);
    virtual int SendMetaData(const RtmpMetaData& metadata, const base::StringPiece& name);
    // Not supported: -1 with EPERM, nothing sent.
    virtual int SendSharedObjectMessage(const RtmpSharedObjectMessage& msg);
    virtual int SendAudioMessage(const RtmpAudioMessage& msg);
    virtual int SendAACMessage(const RtmpAACMessage& msg);
    virtual int SendVideoMessage(const RtmpVideoMessage& msg);
    // EINVAL when the composition time does not fit the signed 24-bit field.
    virtual int SendAVCMessage(const RtmpAVCMessage& msg);
    // No working default: -1 with EPERM, nothing sent. A stream class offering user messages
    // overrides it.
    virtual int SendUserMessage(void* msg);
    // Ends the stream with an error described by the text; the base cannot: -1.
    virtual int SendStopMessage(const base::StringPiece& error_description);

    // The connection's addresses; the zero endpoint without a connection.
    virtual base::EndPoint remote_side() const;
    virtual base::EndPoint local_side() const;
    virtual void SignalError();

    uint32_t stream_id() const { return _message_stream_id; }
    uint32_t chunk_stream_id() const { return _chunk_stream_id; }
    bool is_client_stream() const { return _is_client; }
    bool is_server_stream() const { return !_is_client; }
    bool is_stopped() const { return _stopped; }
    int64_t create_realtime_us() const { return _create_realtime_us; }
    bool is_paused() const { return _paused; }
    bool has_data_ever() const { return _has_data_ever; }
    Socket* socket() { return _rtmpsock.get(); }
    const Socket* socket() const { return _rtmpsock.get(); }
    bool is_server_accepted() const { return _is_server_accepted.load(std::memory_order_relaxed); }

protected:
    friend class policy::RtmpChunkStream;
    friend class policy::RtmpContext;

    ~RtmpStreamBase() override;

    // Any message on the stream's own message and chunk stream; ignores _paused.
    int SendMessage(uint32_t timestamp, uint8_t message_type, const base::IOBuf& body);
    // A protocol or user control message on the connection's control stream.
    int SendControlMessage(uint8_t message_type, const void* body, size_t size);

    // The bracket around each receive callback: false (logged, message dropped) after the stop or
    // while another callback of the stream runs.
    bool BeginProcessingMessage(const char* function_name);
    void EndProcessingMessage();

    void CallOnUserData(void* data);
    void CallOnCuePoint(RtmpCuePoint* cuepoint);
    void CallOnMetaData(RtmpMetaData* metadata, const base::StringPiece& name);
    void CallOnSharedObjectMessage(RtmpSharedObjectMessage* msg);
    void CallOnAudioMessage(RtmpAudioMessage* msg);
    void CallOnVideoMessage(RtmpVideoMessage* msg);
    // Requests the single OnStop; a second request is logged and ignored.
    void CallOnStop();

    const bool _is_client;
    bool _paused;
    bool _stopped;         // guarded by _call_mutex
    bool _processing_msg;  // guarded by _call_mutex
    bool _has_data_ever;   // guarded by _call_mutex
    uint32_t _message_stream_id;
    uint32_t _chunk_stream_id;
    int64_t _create_realtime_us;
    SocketUniquePtr _rtmpsock;
    ::zthread::Mutex _call_mutex;
    std::atomic<bool> _is_server_accepted;

private:
    // Queues one message with the stream's ids; EPERM without a socket or chunk stream.
    int SendMediaMessage(const char* operation, uint32_t timestamp, uint8_t message_type,
                         const void* tag_header, size_t tag_header_size, const base::IOBuf& data);
};

// The stream of one createStream on a server connection. User code subclasses it and overrides
// OnPlay and/or OnPublish and the receive callbacks it needs. Created by RtmpService::NewStream;
// owned by the connection's stream table and by the references user code takes; ended by the
// connection (deleteStream or the connection's failure), never by Destroy.
class RtmpServerStream : public RtmpStreamBase {
public:
    RtmpServerStream();

    // Accept by leaving `status` OK, refuse by setting an error; run `done` exactly once, now or
    // later from any thread. The defaults refuse with EPERM.
    virtual void OnPlay(const RtmpPlayOptions& opt, base::Status* status,
                        google::protobuf::Closure* done);
    virtual void OnPublish(const std::string& stream_name, RtmpPublishType type,
                           base::Status* status, google::protobuf::Closure* done);
    virtual void OnPlay2(const RtmpPlay2Options& opt);
    // 0 accepts; the defaults log and return -1.
    virtual int OnSeek(double offset_ms);
    virtual int OnPause(bool pause, double offset_ms);
    virtual void OnSetBufferLength(uint32_t buffer_length_ms);

    // Ends the stream with an error: by the flag rtmp_server_close_connection_on_error the whole
    // connection is closed (unless the client multiplexes streams), otherwise an onStatus
    // "NetStream.Play.StreamNotFound" with the description is sent. 0, or -1 with errno (EINVAL
    // without a connection).
    int SendStopMessage(const base::StringPiece& error_description) override;

    // A failed check: server streams are ended by the connection.
    void Destroy() override;

    bool is_publish() const { return _is_publish; }

protected:
    ~RtmpServerStream() override;

private:
    friend class policy::RtmpChunkStream;
    friend class policy::RtmpContext;

    // Leaves the connection's stream table and runs OnStop, once.
    void OnStopInternal();
    // The failure callback of _onfail_id; adopts the reference the id holds on the stream.
    static int RunOnFailed(zthread_id_t id, void* data, int error_code);
    // User control StreamDry for this stream.
    int SendStreamDry();

    bool _client_supports_stream_multiplexing;
    bool _is_publish;
    zthread_id_t _onfail_id;
};

// The factory of a server's RTMP streams. Owned by the user; must outlive the server.
class RtmpService {
public:
    virtual ~RtmpService() {}
    // Whether to accept a connect with this request (its app and tcUrl, say). A refused connect
    // is answered with "_error" and "NetConnection.Connect.Rejected" and its connection gets no
    // streams. The default accepts every connect.
    virtual bool AcceptConnect(const RtmpConnectRequest& connect_request);
    // The peer answered a ping with the 4-byte timestamp; the default does nothing.
    virtual void OnPingResponse(const base::EndPoint& remote_side, uint32_t timestamp);
    // A new stream for a createStream on a connection that sent `connect_request`; null refuses.
    virtual RtmpServerStream* NewStream(const RtmpConnectRequest& connect_request) = 0;
};

}  // namespace rpc
}  // namespace zelno
