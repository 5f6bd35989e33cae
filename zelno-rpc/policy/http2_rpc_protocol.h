// The "h2" protocol (type 24): HTTP/2 connections cut into frames and streams, and the messages
// written on them.
//
// Every h2 connection carries one H2Context in the socket's parsing slot. It owns the
// connection's H2ConnectionCore (settings, windows, stream table, HPACK) and, per stream, an
// H2Stream: the core's flow entry, the message being received on the stream (an H2StreamContext,
// which is an HttpContext, so the http protocol's request processing serves both protocols) and
// the data waiting for window.
//
// A stream stays in the table until both directions are done: on a server until the request has
// arrived and the response went out whole, so that it counts against max_concurrent_streams and
// still receives WINDOW_UPDATE while its response waits for window. Response DATA beyond the
// stream's or the connection's window is queued and sent when the peer opens the window; it is
// never refused.
//
// Threads: the parse step (ParseH2Message and the frame handlers) runs for one connection at a
// time. Outgoing messages are framed in the socket's write path (one writer at a time) at the
// same time. Streams leave the table only in the parse step; a writer that finishes a stream
// marks it for the next parse step to reap. Every use of an H2Stream's sending part, and the
// deletion of an H2Stream, happens under the context's send mutex, so a writer never meets a
// deleted stream.

#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/iobuf.h"
#include "base/iobuf_bytes_iterator.h"
#include "base/status.h"
#include "base/synchronization/lock.h"
#include "zelno-rpc/describable.h"
#include "zelno-rpc/destroyable.h"
#include "zelno-rpc/details/hpack.h"
#include "zelno-rpc/grpc.h"
#include "zelno-rpc/http2.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/parse_result.h"
#include "zelno-rpc/policy/http2_connection_core.h"
#include "zelno-rpc/policy/http_rpc_protocol.h"
#include "zelno-rpc/protocol.h"
#include "zelno-rpc/socket_id.h"
#include "zelno-rpc/socket_message.h"
#include "zelno-rpc/stream_creator.h"

namespace zelno {
namespace rpc {

class Controller;
class Server;
class Socket;

namespace policy {

class H2Context;
class H2StreamContext;

// The states of a stream, for diagnostics: "idle", "reserved(local)", "reserved(remote)",
// "open", "half-closed(local)", "half-closed(remote)", "closed", else
// "unknown(H2StreamState)".
enum H2StreamState {
    H2_STREAM_IDLE = 0,
    H2_STREAM_RESERVED_LOCAL,
    H2_STREAM_RESERVED_REMOTE,
    H2_STREAM_OPEN,
    H2_STREAM_HALF_CLOSED_LOCAL,
    H2_STREAM_HALF_CLOSED_REMOTE,
    H2_STREAM_CLOSED,
};
const char* H2StreamState2Str(H2StreamState state);

// What a frame handler gives: a finished message, or an error on the connection (stream_id 0)
// or on one stream.
struct H2ParseResult {
    H2StreamContext* message;
    H2Error error;
    int stream_id;
};
inline H2ParseResult MakeH2Message(H2StreamContext* message) {
    return H2ParseResult{message, H2_NO_ERROR, 0};
}
inline H2ParseResult MakeH2Error(H2Error error, int stream_id = 0) {
    return H2ParseResult{nullptr, error, stream_id};
}

// One HTTP message received on a stream. Owned by its H2Stream until it is handed up, then by
// the input messenger (its Destroy frees it).
class H2StreamContext : public HttpContext {
public:
    explicit H2StreamContext(bool read_body_progressively);
    ~H2StreamContext() override;

    void Init(H2Context* conn_ctx, int stream_id);
    int stream_id() const { return _stream_id; }
    uint64_t correlation_id() const { return _correlation_id; }
    void set_correlation_id(uint64_t id) { _correlation_id = id; }
    // END_STREAM has arrived on the stream's header block.
    bool stream_ended() const { return _stream_ended; }

    // Frame parts of the stream; `it` is at the fragment (padding and priority already read).
    H2ParseResult OnHeaders(base::IOBufBytesIterator& it, const H2FrameHead& head,
                            uint32_t frag_size, uint32_t pad_length);
    H2ParseResult OnContinuation(base::IOBufBytesIterator& it, const H2FrameHead& head);
    // Feeds `frag_size` bytes of data to the message body. H2_NO_ERROR, or H2_PROTOCOL_ERROR
    // when the body path refuses them.
    H2Error OnData(base::IOBufBytesIterator& it, uint32_t frag_size);

    // Decodes whole header fields from `it` into the header; bytes of a cut field stay in `it`.
    // 0, or -1 on a malformed block or a field this side refuses (logged at ERROR).
    int ConsumeHeaders(base::IOBufBytesIterator& it);

private:
    // Decodes what _remaining_header_fragment holds; `end_headers`: the block ends here.
    H2Error DecodeHeaderFragment(const H2FrameHead& head, bool end_headers);

    H2Context* _conn_ctx;
    int _stream_id;
    bool _stream_ended;  // END_STREAM came on a HEADERS frame whose block continues
    uint64_t _correlation_id;
    base::IOBuf _remaining_header_fragment;
    std::string _verbose;  // the decoded fields, with http_verbose
};

// The table entry of one stream: the core's windows, the message being received and the data
// waiting to be sent. Owned by the core's stream table.
class H2Stream : public H2StreamFlow {
public:
    H2Stream() : message(nullptr), remote_closed(false), local_closed(false),
                 has_pending_end(false) {}
    ~H2Stream() override;

    // Receiving: the message not yet handed up; null once handed up. Parse step only.
    H2StreamContext* message;
    bool remote_closed;  // END_STREAM or RST_STREAM arrived

    // Sending, under the context's send mutex.
    bool local_closed;  // END_STREAM went out
    bool has_pending_end;  // the data below ends the stream (with the trailers)
    base::IOBuf pending_data;
    std::vector<HPacker::Header> pending_trailers;
};

class H2Context : public Destroyable, public Describable {
public:
    // `server`: the server whose connection this is; null on client connections.
    H2Context(Socket* socket, const Server* server);
    ~H2Context() override;

    // 0, or -1 after logging at ERROR ("Fail to init _pending_streams" / "_hpacker").
    int Init();
    void Destroy() override { delete this; }
    void Describe(std::ostream& os, const DescribeOptions& options) const override;

    // At most one frame (or the client preface) from `it`.
    ParseResult Consume(base::IOBufBytesIterator& it, Socket* socket);

    bool is_client() const { return _core.is_client(); }
    const Server* server() const { return _server; }
    H2ConnectionCore& core() { return _core; }
    HPacker& hpacker() { return _core.hpacker(); }

    // Streams whose call ended before their response (any thread); reaped by the parse step.
    void AddAbandonedStream(int stream_id);
    // Removes and deletes the abandoned streams and those whose both directions are done.
    void ClearAbandonedStreams();

    // Writer side: frames one message on `stream_id` into `out`: the header block (HEADERS and
    // CONTINUATION beyond the peer's frame size), as much of `data` as the windows allow, and,
    // when all data went, the trailers and END_STREAM. The rest waits on the stream and goes
    // when the peer opens the window. The connection credit owed rides along. Returns false when
    // the stream is no longer open (reset by the peer): nothing is appended then.
    bool AppendMessage(base::IOBuf* out, int stream_id, const std::vector<HPacker::Header>& headers,
                       base::IOBuf* data, std::vector<HPacker::Header>* trailers);

    // Writes control frames without waiting and without the overcrowding limit. 0 or -1.
    int WriteAck(base::IOBuf* frames);

    // Client side: true exactly once, for the writer whose frames go first on the connection and
    // must therefore be preceded by the connection preface and this side's SETTINGS.
    bool TakeClientPrefaceDue() { return !_client_preface_sent.exchange(true); }

private:
    friend class H2StreamContext;

    H2ParseResult OnData(base::IOBufBytesIterator& it, const H2FrameHead& head);
    H2ParseResult OnHeaders(base::IOBufBytesIterator& it, const H2FrameHead& head);
    H2ParseResult OnPriority(base::IOBufBytesIterator& it, const H2FrameHead& head);
    H2ParseResult OnResetStream(base::IOBufBytesIterator& it, const H2FrameHead& head);
    H2ParseResult OnSettings(base::IOBufBytesIterator& it, const H2FrameHead& head);
    H2ParseResult OnPushPromise(base::IOBufBytesIterator& it, const H2FrameHead& head);
    H2ParseResult OnPing(base::IOBufBytesIterator& it, const H2FrameHead& head);
    H2ParseResult OnGoAway(base::IOBufBytesIterator& it, const H2FrameHead& head);
    H2ParseResult OnWindowUpdate(base::IOBufBytesIterator& it, const H2FrameHead& head);
    H2ParseResult OnContinuation(base::IOBufBytesIterator& it, const H2FrameHead& head);

    H2Stream* FindStream(int stream_id);
    // Takes the stream out of the table and deletes it (under the send mutex). The message not
    // yet handed up goes with it.
    void EraseStream(int stream_id);
    // END_STREAM arrived on `stream`: the message goes up; the stream leaves the table when its
    // sending side is done too.
    H2ParseResult OnEndStream(H2Stream* stream);
    // Decodes a header block of a stream that is not open, to keep the decoder in step.
    H2ParseResult DecodeForClosedStream(base::IOBufBytesIterator& it, const H2FrameHead& head,
                                        uint32_t frag_size, uint32_t pad_length);
    // A stream that failed: RST_STREAM, then the stream leaves; a client's message goes up with
    // the status of the error.
    ParseResult OnStreamError(int stream_id, H2Error error, Socket* socket);
    // Completes the call of a stream cut off by GOAWAY in a user-space thread of its own.
    void ProcessCutOffResponse(H2StreamContext* message, void (*process)(InputMessageBase*));
    // Sends what waits for window, as far as the windows allow now.
    void FlushPendingData();
    // Under _send_mutex: frames the waiting data of `stream`; true when the stream ended.
    bool AppendPendingLocked(base::IOBuf* out, H2Stream* stream);
    void MarkFinishedLocked(H2Stream* stream);

    Socket* _socket;
    const Server* _server;
    H2ConnectionCore _core;

    mutable base::Mutex _abandoned_streams_mutex;
    std::vector<int> _abandoned_streams;  // and streams finished by a writer

    base::Mutex _send_mutex;
    std::vector<int> _blocked_streams;  // streams with data waiting for window, in order

    std::atomic<bool> _client_preface_sent;
};

// Parse entry of the protocol.
ParseResult ParseH2Message(base::IOBuf* source, Socket* socket, bool read_eof, const void* arg);

// A response on an h2 stream, written by the http response sender. Takes the controller's
// response header and attachment.
class H2UnsentResponse : public SocketMessage {
public:
    static H2UnsentResponse* New(Controller* c, int stream_id, bool is_grpc);
    base::Status AppendAndDestroySelf(base::IOBuf* out, Socket* socket) override;
    size_t EstimatedByteSize() override;
    void Print(std::ostream& os) const;

private:
    H2UnsentResponse() : _stream_id(0), _is_grpc(false), _grpc_status(GRPC_OK) {}

    int _stream_id;
    std::unique_ptr<HttpHeader> _http_response;
    base::IOBuf _data;
    bool _is_grpc;
    GrpcStatus _grpc_status;
    std::string _grpc_message;
    std::vector<HPacker::Header> _list;  // ":status" and "content-type"
};

// A connection may carry a new client stream: it has no h2 context yet, or stream ids left, and
// the peer has not sent GOAWAY.
bool IsH2SocketValid(Socket* s);

// One try of a call over "h2": a new stream on the connection shared by every h2 call to the
// server. Made by the stream creator with one reference, the controller's (dropped by
// DestroyStreamUserData when the try ends); each write adds one that AppendAndDestroySelf drops.
// The write, in the connection's write path, allocates the stream id, registers the stream (its
// response context goes into the connection's table) and frames the request; request data
// beyond the peer's windows waits on the stream until WINDOW_UPDATE.
class H2UnsentRequest : public SocketMessage, public StreamUserData {
public:
    // The request of controller `c`, whose request header is read now (created when missing);
    // `over_tls` gives ":scheme" when the URI names none. Null when out of memory.
    static H2UnsentRequest* New(Controller* c, bool over_tls);

    void AddRefManually() { _nref.fetch_add(1, std::memory_order_relaxed); }
    void RemoveRefManually();
    // The id of the call the response of this try completes.
    void set_correlation_id(uint64_t id) { _correlation_id = id; }

    // Fails with ELIMIT when the peer's stream limit is reached, ECANCELED when the try ended,
    // EH2RUNOUTSTREAMS when the connection's ids are spent, EINTERNAL / ELOGOFF when the stream
    // cannot be registered (id taken, above a GOAWAY received).
    base::Status AppendAndDestroySelf(base::IOBuf* out, Socket* socket) override;
    size_t EstimatedByteSize() override;
    // A try that failed after its stream was registered leaves the stream to the connection's
    // next parse step to remove; a late write of the try fails with ECANCELED.
    void DestroyStreamUserData(SocketUniquePtr& sending_sock, Controller* cntl, int error_code,
                               bool end_of_rpc) override;
    void Print(std::ostream& os) const;

private:
    explicit H2UnsentRequest(Controller* c);
    ~H2UnsentRequest() override;

    std::atomic<int> _nref;
    int _stream_id;  // 0 until registered on _conn_ctx
    H2Context* _conn_ctx;
    uint64_t _correlation_id;
    mutable base::Mutex _mutex;
    Controller* _cntl;  // guarded by _mutex; null once the try ended
    // The response context until the connection's stream table takes it.
    H2StreamContext* _sctx;
    std::vector<HPacker::Header> _list;  // pseudo-headers and the fields this side adds
};

// Chooses the connection of an h2 call (the server's agent connection) and makes the try's
// H2UnsentRequest. Lives for the process.
class H2GlobalStreamCreator : public StreamCreator {
public:
    StreamUserData* OnCreatingStream(SocketUniquePtr* inout, Controller* cntl) override;
    void DestroyStreamCreator(Controller*) override {}
};
StreamCreator* get_h2_global_stream_creator();

// The protocol's packer: hands the try's H2UnsentRequest to the socket as the message to write
// (`buf` stays untouched). Failures are recorded on the controller.
void PackH2Request(base::IOBuf* buf, SocketMessage** user_message, uint64_t correlation_id,
                   const google::protobuf::MethodDescriptor* method, Controller* cntl,
                   const base::IOBuf& request, const Authenticator* auth);

// What h2 plugs into the http code it shares (see HttpH2Hooks).
HttpH2Hooks H2HttpHooks();

// The http protocol's hooks for HTTP/2.
//
// Request side of a gRPC call: removes the message prefix from *body and sets the controller's
// deadline from "grpc-timeout". False with the controller failed on a malformed prefix or a
// compressed message without "grpc-encoding".
bool ReadGrpcRequestBody(Controller* cntl, const HttpHeader& h, base::IOBuf* body,
                         std::string* encoding);
// Writes the controller's response on `stream_id` of `socket` (gRPC status in trailers when
// `is_grpc`). 0, or -1 with errno.
int WriteH2Response(Controller* cntl, Socket* socket, int stream_id, bool is_grpc);

// The record of protocol "h2" for the protocol table.
Protocol H2Protocol();

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
