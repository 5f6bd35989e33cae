// The RTMP protocol ("rtmp", number 5) over the framework's sockets: the parse hook, the
// per-connection context every received byte goes through (handshake, then chunks reassembled
// into messages and handled in place), the per-chunk-stream send state, the outgoing message
// object that is cut into chunks only when the socket writes it, and the handlers of the control,
// media and data messages.
//
// Threads: reception of one connection (parse, handshake, every message handler and the stream
// callbacks they run) happens in the connection's input thread, one message at a time. Outgoing
// messages are cut into chunks by whichever thread writes the socket, one at a time in queue
// order. _stream_mutex guards the message-stream table and the id allocators; the chunk-stream
// table is lock-free (pointers installed by compare-and-swap).

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <unordered_map>

#include <boost/intrusive_ptr.hpp>
#include <gflags/gflags_declare.h>

#include "base/endpoint.h"
#include "base/iobuf.h"
#include "base/strings/string_piece.h"
#include "proto/zelno/rpc/rtmp.pb.h"
#include "zelno-rpc/destroyable.h"
#include "zelno-rpc/parse_result.h"
#include "zelno-rpc/policy/rtmp_chunk.h"
#include "zelno-rpc/policy/rtmp_id_allocator.h"
#include "zelno-rpc/protocol.h"
#include "zelno-rpc/socket_id.h"
#include "zelno-rpc/socket_message.h"
#include "zthread/mutex.h"

namespace zelno {
namespace rpc {

class AMFInputStream;
class InputMessageBase;
class MethodStatus;
struct RtmpClientOptions;
enum RtmpPublishType : int;
class RtmpService;
class RtmpStreamBase;
class Server;
class Socket;

DECLARE_int32(rtmp_server_chunk_size);
DECLARE_int32(rtmp_server_window_ack_size);
DECLARE_bool(rtmp_client_use_simple_handshake);
DECLARE_string(user_defined_data_message);

namespace policy {

class RtmpContext;

// The receiver of one "_result" or "_error" reply, registered in a connection's transaction table
// under the transaction id of the command that expects the reply. Exactly one of Run and Cancel is
// called, and the handler deletes itself in both.
class RtmpTransactionHandler {
public:
    virtual ~RtmpTransactionHandler() {}
    // The reply arrived ("_error": error true); istream is positioned after the transaction id.
    // Runs in the connection's input thread.
    virtual void Run(bool error, const RtmpMessageHeader& mh, AMFInputStream* istream,
                     Socket* socket) = 0;
    // No reply will be handled (the call moved on, or the connection is gone).
    virtual void Cancel() = 0;
};

// Server streams one connection may hold at once; createStream beyond it is refused.
const size_t RTMP_MAX_STREAMS_PER_CONNECTION = 1024;

// User control event types.
enum RtmpUserControlEventType {
    RTMP_USER_CONTROL_EVENT_STREAM_BEGIN = 0,
    RTMP_USER_CONTROL_EVENT_STREAM_EOF = 1,
    RTMP_USER_CONTROL_EVENT_STREAM_DRY = 2,
    RTMP_USER_CONTROL_EVENT_SET_BUFFER_LENGTH = 3,
    RTMP_USER_CONTROL_EVENT_STREAM_IS_RECORDED = 4,
    RTMP_USER_CONTROL_EVENT_PING_REQUEST = 6,
    RTMP_USER_CONTROL_EVENT_PING_RESPONSE = 7,
    RTMP_USER_CONTROL_EVENT_BUFFER_EMPTY = 31,
    RTMP_USER_CONTROL_EVENT_BUFFER_READY = 32,
};

enum RtmpLimitType {
    RTMP_LIMIT_HARD = 0,
    RTMP_LIMIT_SOFT = 1,
    RTMP_LIMIT_DYNAMIC = 2,
};

// One chunk stream of a connection: its send state, and the handlers of every message type
// (members so they reach the connection through connection_context()). The receive state lives
// in the context's chunk reader. Created on first use by RtmpContext::GetChunkStream; owned by
// the context.
class RtmpChunkStream {
public:
    RtmpChunkStream(RtmpContext* conn_ctx, uint32_t cs_id) : _conn_ctx(conn_ctx), _cs_id(cs_id) {}

    RtmpContext* connection_context() const { return _conn_ctx; }
    uint32_t chunk_stream_id() const { return _cs_id; }

    // Appends the chunks of one message to buf with the connection's outgoing chunk size,
    // consuming mh.message_length bytes of body. Called by the socket's writer only. 0 or -1.
    int SerializeMessage(base::IOBuf* buf, const RtmpMessageHeader& mh, base::IOBuf* body);

    // Dispatches a complete message by type; false when it was refused (counted, never fatal).
    bool OnMessage(const RtmpBasicHeader& bh, const RtmpMessageHeader& mh, base::IOBuf* msg_body,
                   Socket* socket);

    // ---- message handlers: true when taken ----
    bool OnSetChunkSize(const RtmpMessageHeader& mh, base::IOBuf* msg_body, Socket* socket);
    bool OnAbortMessage(const RtmpMessageHeader& mh, base::IOBuf* msg_body, Socket* socket);
    bool OnAck(const RtmpMessageHeader& mh, base::IOBuf* msg_body, Socket* socket);
    bool OnUserControlMessage(const RtmpMessageHeader& mh, base::IOBuf* msg_body, Socket* socket);
    bool OnWindowAckSize(const RtmpMessageHeader& mh, base::IOBuf* msg_body, Socket* socket);
    bool OnSetPeerBandwidth(const RtmpMessageHeader& mh, base::IOBuf* msg_body, Socket* socket);
    bool OnAudioMessage(const RtmpMessageHeader& mh, base::IOBuf* msg_body, Socket* socket);
    bool OnVideoMessage(const RtmpMessageHeader& mh, base::IOBuf* msg_body, Socket* socket);
    bool OnDataMessageAMF0(const RtmpMessageHeader& mh, base::IOBuf* msg_body, Socket* socket);
    bool OnDataMessageAMF3(const RtmpMessageHeader& mh, base::IOBuf* msg_body, Socket* socket);
    bool OnSharedObjectMessageAMF0(const RtmpMessageHeader& mh, base::IOBuf* msg_body,
                                   Socket* socket);
    bool OnSharedObjectMessageAMF3(const RtmpMessageHeader& mh, base::IOBuf* msg_body,
                                   Socket* socket);
    bool OnCommandMessageAMF0(const RtmpMessageHeader& mh, base::IOBuf* msg_body, Socket* socket);
    bool OnCommandMessageAMF3(const RtmpMessageHeader& mh, base::IOBuf* msg_body, Socket* socket);
    bool OnAggregateMessage(const RtmpMessageHeader& mh, base::IOBuf* msg_body, Socket* socket);

    // ---- user control events: event_data is valid during the call only ----
    bool OnStreamBegin(const RtmpMessageHeader&, const base::StringPiece& event_data, Socket*);
    bool OnStreamEOF(const RtmpMessageHeader&, const base::StringPiece& event_data, Socket*);
    bool OnStreamDry(const RtmpMessageHeader&, const base::StringPiece& event_data, Socket*);
    bool OnSetBufferLength(const RtmpMessageHeader&, const base::StringPiece& event_data, Socket*);
    bool OnStreamIsRecorded(const RtmpMessageHeader&, const base::StringPiece& event_data,
                            Socket*);
    bool OnPingRequest(const RtmpMessageHeader&, const base::StringPiece& event_data, Socket*);
    bool OnPingResponse(const RtmpMessageHeader&, const base::StringPiece& event_data, Socket*);
    bool OnBufferEmpty(const RtmpMessageHeader&, const base::StringPiece& event_data, Socket*);
    bool OnBufferReady(const RtmpMessageHeader&, const base::StringPiece& event_data, Socket*);

    // ---- commands: the input stream is positioned after the command name ----
    bool OnConnect(const RtmpMessageHeader& mh, AMFInputStream* istream, Socket* socket);
    bool OnBWDone(const RtmpMessageHeader& mh, AMFInputStream* istream, Socket* socket);
    bool OnResult(const RtmpMessageHeader& mh, AMFInputStream* istream, Socket* socket);
    bool OnError(const RtmpMessageHeader& mh, AMFInputStream* istream, Socket* socket);
    bool OnPlay(const RtmpMessageHeader& mh, AMFInputStream* istream, Socket* socket);
    bool OnPlay2(const RtmpMessageHeader& mh, AMFInputStream* istream, Socket* socket);
    bool OnCreateStream(const RtmpMessageHeader& mh, AMFInputStream* istream, Socket* socket);
    bool OnDeleteStream(const RtmpMessageHeader& mh, AMFInputStream* istream, Socket* socket);
    bool OnCloseStream(const RtmpMessageHeader& mh, AMFInputStream* istream, Socket* socket);
    bool OnPublish(const RtmpMessageHeader& mh, AMFInputStream* istream, Socket* socket);
    bool OnSeek(const RtmpMessageHeader& mh, AMFInputStream* istream, Socket* socket);
    bool OnPause(const RtmpMessageHeader& mh, AMFInputStream* istream, Socket* socket);
    bool OnStatus(const RtmpMessageHeader& mh, AMFInputStream* istream, Socket* socket);
    bool OnReleaseStream(const RtmpMessageHeader& mh, AMFInputStream* istream, Socket* socket);
    bool OnFCPublish(const RtmpMessageHeader& mh, AMFInputStream* istream, Socket* socket);
    bool OnFCUnpublish(const RtmpMessageHeader& mh, AMFInputStream* istream, Socket* socket);
    bool OnGetStreamLength(const RtmpMessageHeader& mh, AMFInputStream* istream, Socket* socket);
    bool OnCheckBW(const RtmpMessageHeader& mh, AMFInputStream* istream, Socket* socket);

private:
    // "_result" (error false) and "_error".
    bool OnReply(bool error, const RtmpMessageHeader& mh, AMFInputStream* istream,
                 Socket* socket);
    // False (logged) on a connection of the wrong side.
    bool IsServerSideCommand(const char* command_name, const RtmpMessageHeader& mh,
                             Socket* socket);
    // releaseStream, FCPublish and FCUnpublish.
    bool OnEncoderCommand(const char* command_name, const RtmpMessageHeader& mh,
                          AMFInputStream* istream, Socket* socket);

    enum EventSide { EVENT_FOR_CLIENT, EVENT_FOR_SERVER, EVENT_FOR_BOTH };
    // False (logged) for an event of the other side or with data of another size.
    bool IsAcceptableEvent(const char* event_name, EventSide side, size_t data_size,
                           const RtmpMessageHeader& mh, const base::StringPiece& event_data,
                           Socket* socket);
    bool OnBufferEvent(const char* event_name, const RtmpMessageHeader& mh,
                       const base::StringPiece& event_data, Socket* socket);
    // Metadata and cue points after their name was read.
    bool OnMetaDataOrCuePoint(const RtmpMessageHeader& mh, const std::string& name,
                              bool is_cuepoint, AMFInputStream* istream, Socket* socket);

    RtmpContext* const _conn_ctx;
    const uint32_t _cs_id;
    RtmpChunkWriteState _w;  // touched by the socket's writer only
};

// The state of one RTMP connection and its socket's parsing context. Server side: created by the
// parse hook on a connection accepted by a server with an RTMP service. Client side: created by
// the RTMP client's socket creator. Owned by the socket, which destroys it when recycled.
class RtmpContext : public Destroyable {
public:
    enum State {
        STATE_UNINITIALIZED = 0,
        STATE_RECEIVED_S0S1 = 1,
        STATE_RECEIVED_S2 = 2,
        STATE_RECEIVED_C0C1 = 3,
        STATE_RECEIVED_C2 = 4,
    };
    static const char* state2str(State state);

    // Exactly one of the two is given: options on the client side, the server on the server side.
    // Neither is owned; both must outlive the context.
    RtmpContext(const RtmpClientOptions* copt, const Server* server);
    ~RtmpContext() override;
    void Destroy() override;

    // The state dispatcher of the parse hook: handshake steps, then chunks.
    ParseResult Feed(base::IOBuf* source, Socket* socket);

    const RtmpClientOptions* client_options() const { return _client_options; }
    const Server* server() const { return _server; }
    RtmpService* service() const { return _service; }
    bool is_server_side() const { return _service != nullptr; }
    bool is_client_side() const { return _service == nullptr; }
    State state() const { return _state; }
    bool unconnected() const { return _on_connect.load(std::memory_order_acquire) != nullptr; }
    bool only_check_simple_s0s1() const { return _only_check_simple_s0s1; }
    void set_only_check_simple_s0s1(bool value) { _only_check_simple_s0s1 = value; }
    bool can_stream_be_created_with_play_or_publish() const {
        return _create_stream_with_play_or_publish;
    }
    void set_create_stream_with_play_or_publish(bool value) {
        _create_stream_with_play_or_publish = value;
    }
    bool simplified_rtmp() const { return _simplified_rtmp; }
    void set_simplified_rtmp(bool value) { _simplified_rtmp = value; }
    void SetState(const base::EndPoint& remote_side, State new_state);

    // The client's connect callback, run at most once by OnConnected; null clears it.
    void SetConnectCallback(void (*on_connect)(int error_code, void* arg), void* arg) {
        _on_connect_arg = arg;
        _on_connect.store(on_connect, std::memory_order_release);
    }
    // Takes the pending callback and runs it; racing callers (a reply and the socket's recycling)
    // agree on one run. Nothing when none is pending.
    void OnConnected(int error_code);

    // Client: writes the connect request (with the simplified start bytes first when asked),
    // then Window Acknowledgement Size and Set Chunk Size, directly on fd. 0 or -1.
    int SendConnectRequest(const base::EndPoint& remote_side, int fd, bool simplified_rtmp);

    // Finds or creates; null (logged) for ids above 65599.
    RtmpChunkStream* GetChunkStream(uint32_t cs_id);
    // Drops the receive state of a chunk stream (Abort); its send state stays, as a writer of
    // this side may be using it.
    void ClearChunkStream(uint32_t cs_id);

    // ---- the message-stream table ----
    // True with a new reference in *stream when registered.
    bool FindMessageStream(uint32_t stream_id, boost::intrusive_ptr<RtmpStreamBase>* stream);
    // A server stream under a newly allocated message stream id (written into the stream).
    bool AddServerStream(RtmpStreamBase* stream);
    // A client stream under its own message stream id, with a newly allocated chunk stream id.
    bool AddClientStream(RtmpStreamBase* stream);
    // Unregisters and gives the id back; false when the stream is not the one registered.
    bool RemoveMessageStream(RtmpStreamBase* stream);
    size_t message_stream_count();

    // ---- the transaction table: replies of commands the client sent ----
    // Registers the handler (owned by the table from now on) under a new id above 1 written to
    // *transaction_id; false after 10 candidate ids all in use (the handler stays the caller's).
    bool AddTransaction(uint32_t* transaction_id, RtmpTransactionHandler* handler);
    // Unregisters and hands the handler back to the caller; null when the id is unknown.
    RtmpTransactionHandler* RemoveTransaction(uint32_t transaction_id);

    // Counts received chunk bytes and sends an Acknowledgement each time the window is crossed
    // (at most one per call).
    void AddReceivedBytes(Socket* socket, uint32_t size);

    // ---- the receive parameters the control messages change ----
    uint32_t chunk_size_in() const { return _reader.chunk_size(); }
    bool set_chunk_size_in(uint32_t size) { return _reader.set_chunk_size(size); }
    uint32_t chunk_size_out() const { return _chunk_size_out.load(std::memory_order_relaxed); }
    void set_chunk_size_out(uint32_t size) {
        _chunk_size_out.store(size, std::memory_order_relaxed);
    }
    uint32_t window_ack_size() const { return _window_ack_size; }
    void set_window_ack_size(uint32_t size) { _window_ack_size = size; }
    uint64_t received_bytes() const { return _received_bytes; }
    // Server: the service refused the last connect; createStream is refused until one is taken.
    bool is_connect_refused() const { return _connect_refused; }
    void set_connect_refused(bool refused) { _connect_refused = refused; }
    const RtmpConnectRequest& connect_request() const { return _connect_req; }
    RtmpConnectRequest* mutable_connect_request() { return &_connect_req; }

private:
    friend class RtmpChunkStream;

    struct SubChunkArray {
        std::atomic<RtmpChunkStream*> ptrs[RTMP_CHUNK_ARRAY_2ND_SIZE];
        SubChunkArray();
        ~SubChunkArray();
    };

    ParseResult WaitForC0C1orSimpleRtmp(base::IOBuf* source, Socket* socket);
    ParseResult WaitForC2(base::IOBuf* source, Socket* socket);
    ParseResult WaitForS0S1(base::IOBuf* source, Socket* socket);
    ParseResult WaitForS2(base::IOBuf* source, Socket* socket);
    // One chunk per call; a complete message is handled in place.
    ParseResult OnChunks(base::IOBuf* source, Socket* socket);

    State _state;
    std::string _s1_digest;  // server, Adobe-style handshake: digest of the S1 sent
    std::atomic<uint32_t> _chunk_size_out;
    uint32_t _window_ack_size;
    uint32_t _nonack_bytes;
    uint64_t _received_bytes;
    const RtmpClientOptions* _client_options;
    std::atomic<void (*)(int error_code, void* arg)> _on_connect;
    void* _on_connect_arg;
    bool _only_check_simple_s0s1;
    bool _create_stream_with_play_or_publish;
    const Server* _server;
    RtmpService* _service;
    ::zthread::Mutex _stream_mutex;
    RtmpChunkStreamIdAllocator _cs_id_allocator;    // guarded by _stream_mutex
    RtmpMessageStreamIdAllocator _ms_id_allocator;  // guarded by _stream_mutex
    std::unordered_map<uint32_t, boost::intrusive_ptr<RtmpStreamBase>> _mstream_map;
    RtmpConnectRequest _connect_req;  // server: the peer's connect request
    RtmpChunkReader _reader;          // input thread only
    std::atomic<SubChunkArray*> _cstream_ctx[RTMP_CHUNK_ARRAY_1ST_SIZE];
    bool _simplified_rtmp;
    bool _connect_refused;
    ::zthread::Mutex _trans_mutex;
    uint32_t _trans_id_allocator;  // guarded by _trans_mutex
    std::unordered_map<uint32_t, RtmpTransactionHandler*> _trans_map;  // guarded by _trans_mutex
};

// One outgoing message, queued on the socket and cut into chunks when the socket writes it.
// Messages chained through `next` are serialized in order into one write.
class RtmpUnsentMessage : public SocketMessage {
public:
    RtmpMessageHeader header;
    uint32_t chunk_stream_id = 0;
    // When not 0, the connection's outgoing chunk size becomes this right after this message.
    uint32_t new_chunk_size = 0;
    base::IOBuf body;
    SocketMessagePtr next;  // RtmpUnsentMessage or null

    base::Status AppendAndDestroySelf(base::IOBuf* out, Socket* socket) override;
};

// The createStream command of one try of a client stream's creation, written when the socket's
// turn to write it has come (after the handshake and connect), so that its body follows what the
// connect reply said about creating streams with play or publish.
class RtmpCreateStreamMessage : public SocketMessage {
public:
    RtmpCreateStreamMessage(SocketUniquePtr socket, uint32_t transaction_id,
                            const std::string& play_name, const std::string& publish_name,
                            RtmpPublishType publish_type);
    base::Status AppendAndDestroySelf(base::IOBuf* out, Socket* socket) override;

private:
    SocketUniquePtr _socket;
    uint32_t _transaction_id;
    std::string _play_name;
    std::string _publish_name;
    RtmpPublishType _publish_type;
};

// Control messages: timestamp 0, message stream 0, chunk stream 2 unless given. The byte forms
// copy, the buffer forms share.
RtmpUnsentMessage* MakeUnsentControlMessage(uint8_t message_type, uint32_t chunk_stream_id,
                                            const void* data, size_t n);
RtmpUnsentMessage* MakeUnsentControlMessage(uint8_t message_type, const void* data, size_t n);
RtmpUnsentMessage* MakeUnsentControlMessage(uint8_t message_type, uint32_t chunk_stream_id,
                                            const base::IOBuf& body);
RtmpUnsentMessage* MakeUnsentControlMessage(uint8_t message_type, const base::IOBuf& body);

// Socket::Write ignoring overcrowding: control answers must get through a congested connection.
int WriteWithoutOvercrowded(Socket* socket, SocketMessagePtr& msg);

// Writes the whole buffer on a socket descriptor (handshake blocks and the connect request);
// waits on a full send buffer for at most `timeout_ms`, then fails with ETIMEDOUT. 0 or -1 with
// errno.
int WriteAll(int fd, base::IOBuf* buf, int64_t timeout_ms = 10000);

// Client: writes C0 and C1 on fd by the flag rtmp_client_use_simple_handshake; 0 or -1.
int SendC0C1(int fd, bool* is_simple_handshake);

// ---- protocol hooks ----
ParseResult ParseRtmpMessage(base::IOBuf* source, Socket* socket, bool read_eof, const void* arg);
void SerializeRtmpRequest(base::IOBuf* buf, Controller* cntl,
                          const google::protobuf::Message* request);
void PackRtmpRequest(base::IOBuf* packet, SocketMessage** user_message, uint64_t correlation_id,
                     const google::protobuf::MethodDescriptor* method, Controller* cntl,
                     const base::IOBuf& request, const Authenticator* auth);
void ProcessRtmpMessage(InputMessageBase* msg);

// The record registered under PROTOCOL_RTMP.
Protocol RtmpProtocol();

// The status of the messages RTMP servers (or clients) of this process received, or null while
// that side has received none.
MethodStatus* RtmpMessageStatusIfUsed(bool is_server_side);

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
