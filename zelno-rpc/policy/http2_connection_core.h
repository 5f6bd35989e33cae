// H2ConnectionCore: the state of one HTTP/2 connection that does not depend on how its bytes
// travel: both sides' settings, the flow-control windows in both directions, the table of open
// streams, stream-id allocation, GOAWAY in both directions and the connection's HPACK coder.
//
// The h2 protocol's connection context owns one core and drives it: it cuts frames with
// ConsumeFrameHead, hands the control frames to the On* calls below, and writes whatever bytes
// they append to `out` to the connection. The core never writes to a socket itself.
//
// Threads: the On* calls, OpenPeerStream, RemoveStream, RemoveGoAwayStreams and OnConnectionError
// run in the connection's parse step, one at a time. The write path (one writer at a time, at
// the same time as the parse step) calls AllocateClientStreamId, TryToInsertStream,
// TakeSendWindow, TakeConnectionCredit and PrepareEncoder. Windows and credit are atomic; the
// stream table is guarded by its own mutex; the settings are written by the parse step only and
// read by the writer field by field, as the protocol allows a change to take effect at any point
// after the frame arrived.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <vector>

#include "base/containers/flat_map.h"
#include "base/iobuf.h"
#include "base/iobuf_bytes_iterator.h"
#include "base/synchronization/lock.h"
#include "zelno-rpc/details/hpack.h"
#include "zelno-rpc/http2.h"
#include "zelno-rpc/policy/http2_frame.h"
#include "zelno-rpc/policy/http2_window.h"

namespace zelno {
namespace rpc {
namespace policy {

enum H2ConnectionState {
    H2_CONNECTION_UNINITIALIZED = 0,  // the client preface is still due (server side)
    H2_CONNECTION_READY = 1,
    // A connection error was reported with GOAWAY: nothing more is read from the connection.
    H2_CONNECTION_GOAWAY = 2,
};

// "UNINITIALIZED", "READY", "GOAWAY", else "UNKNOWN(H2ConnectionState)".
const char* H2ConnectionStateToString(H2ConnectionState state);

// The part of a stream that the connection core keeps: its id and its windows. The protocol's
// stream context derives from it; the core's stream table owns the streams in it.
class H2StreamFlow {
public:
    H2StreamFlow() : _stream_id(0), _remote_window_left(0) {}
    virtual ~H2StreamFlow() {}

    int stream_id() const { return _stream_id; }
    // Bytes the peer lets this side send on the stream; negative after the peer shrank its
    // initial window below what is in flight.
    int64_t remote_window_left() const { return _remote_window_left.load(std::memory_order_relaxed); }
    // Bytes received on the stream not yet given back to the peer.
    int64_t owed_credit() const { return _receive_credit.owed(); }

private:
    friend class H2ConnectionCore;

    int _stream_id;
    std::atomic<int64_t> _remote_window_left;
    H2ReceiveCredit _receive_credit;

    H2StreamFlow(const H2StreamFlow&) = delete;
    H2StreamFlow& operator=(const H2StreamFlow&) = delete;
};

class H2ConnectionCore {
public:
    // `is_client`: this side opened the connection (its streams are odd, the peer's are refused).
    // `local_settings`: the settings this side advertises in its first SETTINGS frame.
    H2ConnectionCore(bool is_client, const H2Settings& local_settings);
    // Deletes every stream still in the table.
    ~H2ConnectionCore();

    // Sets up the stream table and the HPACK coder (its tables sized by the advertised header
    // table size). 0, or -1 after logging at ERROR; the core is unusable after a failure.
    int Init();

    bool is_client() const { return _is_client; }
    H2ConnectionState state() const { return _state.load(std::memory_order_acquire); }
    // The client preface has arrived (server side) or this side sent it (client side).
    void SetReady();

    // This side's SETTINGS frame with the connection WINDOW_UPDATE that raises the peer's view of
    // our connection window from 65535 to the advertised size, appended to `out`.
    void AppendLocalSettings(base::IOBuf* out) const;

    // Control frames. `it` is at the payload of a frame whose head is `head` and which is whole
    // in the input; each call reads the whole payload. H2_NO_ERROR, or the code of a connection
    // error (logged at ERROR) for the caller to report with OnConnectionError. Frames to answer
    // with are appended to `out`.
    //
    // SETTINGS: an ACK makes the advertised settings the acknowledged ones. Other SETTINGS update
    // the peer's settings, move every open stream's send window by the change of the initial
    // window, resize our HPACK encoder to the peer's header table size from the next header
    // block on (see PrepareEncoder), and are acknowledged.
    H2Error OnSettings(const H2FrameHead& head, base::IOBufBytesIterator& it, base::IOBuf* out);
    // Answers a PING with its ACK; a PING ACK is ignored.
    H2Error OnPing(const H2FrameHead& head, base::IOBufBytesIterator& it, base::IOBuf* out);
    // Raises the connection's or a stream's send window; an update for a stream that is not
    // open is ignored. *window_opened tells whether a window grew, so that data queued for want
    // of window can be sent.
    H2Error OnWindowUpdate(const H2FrameHead& head, base::IOBufBytesIterator& it,
                           bool* window_opened);
    // Records the peer's last stream id: streams of this side above it are never processed by
    // the peer, so they are refused afterwards (TryToInsertStream) and, on a client, those open
    // are moved to *cut_off for the caller to fail (all of them when the id is 0).
    H2Error OnGoAway(const H2FrameHead& head, base::IOBufBytesIterator& it,
                     std::vector<std::unique_ptr<H2StreamFlow>>* cut_off);

    // Reports a connection error: appends GOAWAY with the highest stream id received from the
    // peer and `error`, and moves the connection to H2_CONNECTION_GOAWAY for good.
    void OnConnectionError(H2Error error, base::IOBuf* out);

    // Receiving DATA: `data_size` bytes (padding excluded) arrived on `stream`, null when the
    // stream is not open. The connection's and the stream's credit are given back, each once
    // half of its advertised window is owed, with WINDOW_UPDATE frames appended to `out`.
    // H2_FLOW_CONTROL_ERROR, a stream error, when the peer sent more than the stream's window
    // allowed; H2_NO_ERROR otherwise.
    H2Error OnDataReceived(H2StreamFlow* stream, uint32_t data_size, base::IOBuf* out);

    // Streams opened by the peer (server side). Sets the stream's id and windows and enters it
    // into the table, which takes ownership of `stream` on H2_NO_ERROR only. H2_REFUSED_STREAM
    // is a stream error: the peer already has as many streams open as this side allows; every
    // other error is a connection error: an even id, an id not above the last one, an id above
    // the last stream id of a GOAWAY received, or a stream already open.
    H2Error OpenPeerStream(int stream_id, H2StreamFlow* stream);
    int last_received_stream_id() const { return _last_received_stream_id; }

    // Streams opened by this side (client side).
    // The next odd stream id, or -1 when the connection's ids are spent (the caller then uses
    // another connection).
    int64_t AllocateClientStreamId();
    // Whether a client stream id is left; from any thread (the writer may take the last meanwhile).
    bool HasClientStreamIds() const {
        return _next_client_stream_id.load(std::memory_order_relaxed) <= 0x7fffffff;
    }
    // Test hook: the next client stream id becomes `id` (odd).
    void set_next_client_stream_id_for_test(int64_t id) {
        _next_client_stream_id.store(id, std::memory_order_relaxed);
    }
    // Whether the peer admits one more stream: fewer are open than its max_concurrent_streams.
    bool CanOpenClientStream() const;
    // Results of TryToInsertStream.
    enum InsertResult {
        STREAM_INSERTED = 0,
        STREAM_EXISTS = -1,
        STREAM_AFTER_GOAWAY = 1,  // above the last stream id of a GOAWAY received
    };
    // Sets the stream's id and windows and enters it into the table, which takes ownership of
    // `stream` on STREAM_INSERTED only.
    InsertResult TryToInsertStream(int stream_id, H2StreamFlow* stream);

    // The open stream with this id or null. The pointer stays valid until the stream leaves the
    // table, which only the parse step does.
    H2StreamFlow* FindStream(int stream_id);
    // Takes the stream out of the table; null when it is not there. The caller owns the result.
    std::unique_ptr<H2StreamFlow> RemoveStream(int stream_id);
    // Open streams, read without the table's lock.
    size_t VolatilePendingStreamSize() const { return _stream_count.load(std::memory_order_relaxed); }

    // Sending: takes up to `wanted` bytes from both the stream's and the connection's send
    // window and returns how many were taken (0 when either window is empty). Data beyond that
    // waits for a WINDOW_UPDATE. One writer per connection.
    int64_t TakeSendWindow(H2StreamFlow* stream, int64_t wanted);
    // The connection credit owed to the peer, taken, to ride on an outgoing message as a
    // connection WINDOW_UPDATE; 0 when nothing is owed.
    int64_t TakeConnectionCredit() { return _connection_credit.TakeAll(); }
    int64_t remote_connection_window_left() const {
        return _remote_window_left.load(std::memory_order_relaxed);
    }

    // The HPACK coder: the parse step decodes with it, the writer encodes with it. The writer
    // calls PrepareEncoder before each header block so that the peer's latest header table size
    // is applied (and announced) between blocks, never inside one.
    HPacker& hpacker() { return _hpacker; }
    void PrepareEncoder();

    // Settings, for the parse step: this side's as acknowledged (the protocol's initial values
    // until the ACK) and as advertised, and the peer's (the protocol's initial values until its
    // first SETTINGS frame).
    const H2Settings& local_settings() const { return _local_settings; }
    const H2Settings& unack_local_settings() const { return _unack_local_settings; }
    const H2Settings& remote_settings() const { return _remote_settings; }
    bool remote_settings_received() const { return _remote_settings_received; }
    // The peer's settings that the writer needs, safe to read from any thread.
    uint32_t remote_max_frame_size() const {
        return _remote_max_frame_size.load(std::memory_order_relaxed);
    }
    uint32_t remote_max_concurrent_streams() const {
        return _remote_max_concurrent_streams.load(std::memory_order_relaxed);
    }
    // The last stream id of a GOAWAY received, -1 when none.
    int goaway_stream_id() const { return _goaway_stream_id.load(std::memory_order_relaxed); }

    // One field per line when `verbose`, else on one line: the state, stream ids, windows,
    // both sides' settings, the HPACK tables and the number of open streams.
    void Describe(std::ostream& os, bool verbose) const;

private:
    typedef base::FlatMap<int, H2StreamFlow*> StreamMap;

    // Under _stream_mutex: sets the stream's id and send window and inserts it when the id is new
    // and not above the last stream id of a GOAWAY received.
    InsertResult InsertLocked(int stream_id, H2StreamFlow* stream);
    // The smallest initial stream window the peer may be using and the largest; the first paces
    // our updates, the second bounds what the peer may send.
    uint32_t MinLocalStreamWindow() const;
    uint32_t MaxLocalStreamWindow() const;

    const bool _is_client;
    std::atomic<H2ConnectionState> _state;
    // Bytes the peer lets this side send on the whole connection.
    std::atomic<int64_t> _remote_window_left;
    // Bytes received on the connection not yet given back to the peer.
    H2ReceiveCredit _connection_credit;
    int _last_received_stream_id;  // 0 until the peer opens a stream
    std::atomic<int64_t> _next_client_stream_id;  // changed by the writer only
    std::atomic<int> _goaway_stream_id;  // -1 until the peer sends GOAWAY

    // Written by the parse step under _stream_mutex, so that a stream inserted by the writer
    // either starts from the new initial window or receives the change.
    H2Settings _remote_settings;
    bool _remote_settings_received;
    std::atomic<uint32_t> _remote_max_frame_size;
    std::atomic<uint32_t> _remote_max_concurrent_streams;
    H2Settings _local_settings;       // as acknowledged by the peer
    H2Settings _unack_local_settings;  // as advertised
    // The peer's header table size for the encoder, applied by the writer before its next block.
    std::atomic<bool> _has_peer_table_size;
    std::atomic<uint32_t> _peer_table_size;
    HPacker _hpacker;

    mutable base::Mutex _stream_mutex;
    StreamMap _streams;  // owns the streams in it
    std::atomic<size_t> _stream_count;

    H2ConnectionCore(const H2ConnectionCore&) = delete;
    H2ConnectionCore& operator=(const H2ConnectionCore&) = delete;
};

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
