// Streams: ordered, flow-controlled channels of messages that two peers open alongside one
// zelno_std call and keep on that call's connection after the call ended.
//
// The client creates its stream with StreamCreate before issuing the call; the server accepts
// with StreamAccept while handling it; the two exchange stream ids and settings in the call's
// request and response. When the call succeeded both streams are connected: StreamWrite on one
// side reaches the other side's StreamInputHandler, in order, in batches. A writer may have at
// most max_buf_size bytes that the reader has not consumed yet (the reader reports what it
// consumed); beyond that StreamWrite answers EAGAIN and StreamWait tells when there is room.
// Closing either side (or losing the connection) ends both: the handler's on_closed runs once.
//
// Thread safety: every function may be called from any thread, pthread or zthread, on any id
// (a closed or never-existing id gets EINVAL or 0 as documented, never a crash). A handler's
// operations run in one zthread at a time, in order, never concurrently with themselves.

#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "base/iobuf.h"
#include "zelno-rpc/stream_id.h"

namespace zelno {
namespace rpc {

class Controller;

// The receiving side of a stream; implemented by the user and not owned by the stream: it must
// outlive every stream it serves (until on_closed).
class StreamInputHandler {
public:
    virtual ~StreamInputHandler() {}
    // Messages in arrival order, at most messages_in_batch at once. The messages belong to the
    // stream and are freed after the call; the result is ignored.
    virtual int on_received_messages(StreamId id, base::IOBuf* const messages[], size_t size) = 0;
    // idle_timeout_ms passed without a received message.
    virtual void on_idle_timeout(StreamId id) = 0;
    // The stream ended; the last call for this id.
    virtual void on_closed(StreamId id) = 0;
};

struct StreamOptions {
    StreamOptions();

    // Most bytes written but not yet consumed by the peer; 0 or less disables flow control.
    int max_buf_size;
    // on_idle_timeout after this long without received data; negative: never.
    int64_t idle_timeout_ms;
    // Most messages handed to one on_received_messages.
    size_t messages_in_batch;
    // Null: this side receives nothing, and the peer's writes fail with EBADF.
    StreamInputHandler* handler;
};

// Client side, before the call is issued on `cntl`: creates a stream (options null: defaults)
// whose id goes into *request_stream and the controller. The call's request carries its settings;
// a call that fails, or whose server accepts no stream, closes the stream. 0, or -1 (logged) when
// the controller has a request stream already, request_stream is null or no stream can be made.
int StreamCreate(StreamId* request_stream, Controller& cntl, const StreamOptions* options);

// Server side, while handling a call whose request carried a stream: creates the answering
// stream, connected once the response is written. 0, or -1 (logged) when the controller has a
// response stream already, response_stream is null, the request carried no stream or no stream
// can be made.
int StreamAccept(StreamId* response_stream, Controller& cntl, const StreamOptions* options);

// Queues one message (its blocks are shared, not copied). 0 when queued; EAGAIN when the window
// is full; EINVAL when `id` is no live stream; otherwise the error of the stream's connection
// (EBADF when the peer has no handler). A message that cannot reach the connection later closes
// the stream, which the handlers of both sides see as on_closed.
int StreamWrite(StreamId id, const base::IOBuf& message);

// Calls on_writable(id, arg, code) once, in a new zthread (in place when none can be started):
// 0 when the stream can be written, ETIMEDOUT when due_time (wall clock; null: never) passes
// first, ECONNRESET when the stream closes first, EINVAL when `id` is no live stream.
void StreamWait(StreamId id, const timespec* due_time,
                void (*on_writable)(StreamId id, void* arg, int error_code), void* arg);
// Blocks until the same outcome and returns its code.
int StreamWait(StreamId id, const timespec* due_time);

// Closes the stream; the peer's stream closes too. 0, also for ids of streams already gone.
int StreamClose(StreamId id);

}  // namespace rpc
}  // namespace zelno
