// The streaming protocol streaming_rpc (protocol 2): the "STRM" frames that carry the messages,
// feedback and ends of streams on the connection of the call that opened them. A frame has the
// native frame's header with the magic "STRM", a StreamFrameMeta as its meta and, for DATA frames,
// one message (or part of one) as its data.
//
// The parser delivers every frame to its stream itself; the input messenger gets no message.
// Every function is thread-safe.

#pragma once

#include <stdint.h>

#include "base/iobuf.h"
#include "proto/zelno/rpc/policy/streaming_rpc_meta.pb.h"
#include "zelno-rpc/parse_result.h"
#include "zelno-rpc/protocol.h"

namespace zelno {
namespace rpc {

class Socket;

namespace policy {

// Cuts one frame from `source` and hands it to the stream it names (Stream::OnReceived), on
// `socket`'s reading zthread so a stream sees its frames in order. A delivered or dropped frame
// is PARSE_OK without a message. A frame for a stream this process does not have is answered with
// an RST for the sender's stream when the frame names one (RST frames never do). Oversized frames
// are PARSE_ERROR_TOO_BIG_DATA; a frame whose meta is longer than its body is removed and answered
// with PARSE_ERROR_TRY_OTHERS.
ParseResult ParseStreamingMessage(base::IOBuf* source, Socket* socket, bool read_eof,
                                  const void* arg);

// Appends one frame with `meta` and `data` (null: no data; its blocks are shared, not copied).
void PackStreamMessage(base::IOBuf* out, const StreamFrameMeta& meta, const base::IOBuf* data);

// Write one frame on `sock` (not null) with default write options. SendStreamData returns the
// write's result (0, or -1 with errno); the other two report nothing (a lost RST or CLOSE only
// leaves the peer's stream to end with its connection).
void SendStreamRst(Socket* sock, int64_t remote_stream_id);
void SendStreamClose(Socket* sock, int64_t remote_stream_id, int64_t source_stream_id);
int SendStreamData(Socket* sock, const base::IOBuf* data, int64_t remote_stream_id,
                   int64_t source_stream_id);

// The registration record of streaming_rpc: single connections only; its process operations are
// never called.
Protocol StreamingRpcProtocol();

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
