// The wire level of the "h2" protocol (RFC 7540) that the connection context and the outgoing
// messages share: the 9-byte frame head, frame types, flags and setting identifiers, the client
// connection preface, the SETTINGS payload both ways, the layouts of the small control frames,
// and the protocol's command-line flags.
//
// Everything here is a pure function of its arguments; the callers write the bytes to the
// connection themselves.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <gflags/gflags_declare.h>

#include "base/iobuf.h"
#include "base/iobuf_bytes_iterator.h"
#include "zelno-rpc/http2.h"
#include "zelno-rpc/parse_result.h"

namespace zelno {
namespace rpc {
namespace policy {

// Read by a client-side connection context when it is constructed: the settings it advertises.
DECLARE_int32(h2_client_header_table_size);
DECLARE_int32(h2_client_stream_window_size);
DECLARE_int32(h2_client_connection_window_size);
DECLARE_int32(h2_client_max_frame_size);
// Read each time a message's headers are encoded: Huffman coding of names and values.
DECLARE_bool(h2_hpack_encode_name);
DECLARE_bool(h2_hpack_encode_value);

const size_t FRAME_HEAD_SIZE = 9;

// Every type byte is a value of the type, known or not.
enum H2FrameType : uint8_t {
    H2_FRAME_DATA = 0x0,
    H2_FRAME_HEADERS = 0x1,
    H2_FRAME_PRIORITY = 0x2,
    H2_FRAME_RST_STREAM = 0x3,
    H2_FRAME_SETTINGS = 0x4,
    H2_FRAME_PUSH_PROMISE = 0x5,
    H2_FRAME_PING = 0x6,
    H2_FRAME_GOAWAY = 0x7,
    H2_FRAME_WINDOW_UPDATE = 0x8,
    H2_FRAME_CONTINUATION = 0x9,
    H2_FRAME_TYPE_MAX = 0x9,
};

// Frame types above H2_FRAME_TYPE_MAX are extensions: a receiver skips them (RFC 7540 4.1).
inline bool IsKnownH2FrameType(int type) { return type >= 0 && type <= H2_FRAME_TYPE_MAX; }

enum H2Flags {
    H2_FLAGS_END_STREAM = 0x1,
    H2_FLAGS_ACK = 0x1,  // the same bit, on SETTINGS and PING
    H2_FLAGS_END_HEADERS = 0x4,
    H2_FLAGS_PADDED = 0x8,
    H2_FLAGS_PRIORITY = 0x20,
};

enum H2SettingsIdentifier {
    H2_SETTINGS_HEADER_TABLE_SIZE = 0x1,
    H2_SETTINGS_ENABLE_PUSH = 0x2,
    H2_SETTINGS_MAX_CONCURRENT_STREAMS = 0x3,
    H2_SETTINGS_STREAM_WINDOW_SIZE = 0x4,  // the protocol's INITIAL_WINDOW_SIZE
    H2_SETTINGS_MAX_FRAME_SIZE = 0x5,
    H2_SETTINGS_MAX_HEADER_LIST_SIZE = 0x6,
};

// One setting is 6 bytes on the wire; this side writes six at most.
const size_t H2_SETTINGS_ENTRY_SIZE = 6;
const size_t H2_SETTINGS_MAX_BYTE_SIZE = 36;
// Room that SerializeH2SettingsFrameAndWU needs: SETTINGS with six entries, then WINDOW_UPDATE.
const size_t H2_SETTINGS_FRAME_AND_WU_MAX_SIZE = FRAME_HEAD_SIZE + H2_SETTINGS_MAX_BYTE_SIZE +
                                                 FRAME_HEAD_SIZE + 4;

// "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", the first bytes of every client connection.
extern const char H2_CONNECTION_PREFACE_PREFIX[];
const size_t H2_CONNECTION_PREFACE_PREFIX_SIZE = 24;

// A decoded frame head.
struct H2FrameHead {
    uint32_t payload_size;
    H2FrameType type;  // may hold an unknown type, see IsKnownH2FrameType
    uint8_t flags;
    int stream_id;
};

// The values each side starts from before the other's SETTINGS arrive (RFC 7540 6.5.2), with
// both windows at 65535: header table 4096, push enabled, streams and header list unlimited,
// max frame 16384.
H2Settings InitialH2Settings();

// Writes the 9-byte head into out_buf (at least FRAME_HEAD_SIZE bytes). Only the low 24 bits of
// payload_size are written.
void SerializeFrameHead(void* out_buf, uint32_t payload_size, H2FrameType type, uint8_t flags,
                        uint32_t stream_id);

// Reads the head of the next frame when the whole frame is in `it`, advancing `it` past the head
// only on PARSE_OK. Otherwise `it` stays and the result is PARSE_ERROR_NOT_ENOUGH_DATA (the head
// or the payload is incomplete) or PARSE_ERROR_ABSOLUTELY_WRONG, logged at ERROR, for a payload
// longer than `max_frame_size` or a stream id with bit 31 set. Unknown frame types are returned
// as they are.
ParseError ConsumeFrameHead(base::IOBufBytesIterator& it, uint32_t max_frame_size,
                            H2FrameHead* head);

// Moves `it` to the end of the current frame's payload when it goes out of scope, whatever a
// handler read of it, so that the next frame is read from its head. `it` must be at the payload
// when it is made.
class H2PayloadEnd {
public:
    H2PayloadEnd(const H2FrameHead& head, base::IOBufBytesIterator& it)
        : _it(it), _left_at_end(it.bytes_left() - head.payload_size) {}
    ~H2PayloadEnd() {
        if (_it.bytes_left() > _left_at_end) {
            _it.forward(_it.bytes_left() - _left_at_end);
        }
    }

private:
    base::IOBufBytesIterator& _it;
    const size_t _left_at_end;
};

// Reads the start of a DATA or HEADERS payload, `it` being at the payload: the pad length with
// H2_FLAGS_PADDED and, on HEADERS with H2_FLAGS_PRIORITY, the stream dependency and weight, which
// are skipped. On success *fragment_size is the length of the data or header block fragment that
// follows and *pad_length that of the padding after it. False, logged at ERROR as
// "Invalid payload_size=", when the payload cannot hold them (a FRAME_SIZE_ERROR).
bool ConsumeH2PaddingAndPriority(const H2FrameHead& head, base::IOBufBytesIterator& it,
                                 uint32_t* fragment_size, uint32_t* pad_length);

// Reads a whole PRIORITY frame's payload, which carries nothing this side uses, and checks it:
// H2_NO_ERROR, or the error to report on head.stream_id (0 meaning the connection): a
// PROTOCOL_ERROR on stream 0 or for a stream that depends on itself, a FRAME_SIZE_ERROR for a
// payload other than 5 bytes. `it` ends past the payload in every case.
H2Error ConsumePriorityFrame(const H2FrameHead& head, base::IOBufBytesIterator& it);

// Writes the entries of `in` that differ from the protocol's initial values into `out` (room for
// H2_SETTINGS_MAX_BYTE_SIZE) and returns their byte count. A disabled push is written, an
// enabled one never; connection_window_size is no setting.
size_t SerializeH2Settings(const H2Settings& in, void* out);

// Writes a SETTINGS frame for `in` into `out` (room for H2_SETTINGS_FRAME_AND_WU_MAX_SIZE) and,
// when in.connection_window_size exceeds 65535, a connection WINDOW_UPDATE raising the window
// from the protocol's 65535 to it. Returns the byte count.
size_t SerializeH2SettingsFrameAndWU(const H2Settings& in, void* out);

// Applies `n` bytes of setting entries at `it` to *out, whose untouched fields keep their values;
// `it` advances past the entries read. False, logged at ERROR, for a length that is no multiple
// of 6 or exceeds the input, ENABLE_PUSH above 1, INITIAL_WINDOW_SIZE above 2147483647 or
// MAX_FRAME_SIZE outside 16384 to 16777215; entries before the bad one stay applied. Unknown
// identifiers are logged at WARNING and skipped.
bool ParseH2Settings(H2Settings* out, base::IOBufBytesIterator& it, size_t n);

// Reads 4 bytes big-endian and advances; the caller makes sure that they are there.
uint32_t LoadUint32(base::IOBufBytesIterator& it);

// Control frames, written whole into `out`; each returns its byte count.
const size_t H2_SETTINGS_ACK_SIZE = FRAME_HEAD_SIZE;
const size_t H2_PING_FRAME_SIZE = FRAME_HEAD_SIZE + 8;
const size_t H2_WINDOW_UPDATE_SIZE = FRAME_HEAD_SIZE + 4;
const size_t H2_RST_STREAM_SIZE = FRAME_HEAD_SIZE + 4;
const size_t H2_GOAWAY_SIZE = FRAME_HEAD_SIZE + 8;

size_t SerializeSettingsAck(void* out);
// The answer to a PING: the same 8 opaque bytes with the ACK flag.
size_t SerializePingAck(void* out, const void* opaque_data);
// stream_id 0 addresses the connection's window.
size_t SerializeWindowUpdate(void* out, uint32_t stream_id, uint32_t increment);
size_t SerializeRstStream(void* out, uint32_t stream_id, H2Error error);
// `last_stream_id`: the highest stream id received from the peer, 0 when none. No debug data.
size_t SerializeGoAway(void* out, uint32_t last_stream_id, H2Error error);

// Frames of outgoing messages, appended to `out`; `max_frame_size` is the peer's
// SETTINGS_MAX_FRAME_SIZE (at least 1).
//
// A header block (headers or trailers) as HEADERS with up to max_frame_size bytes and, when it is
// longer, CONTINUATION frames with the rest, the last one carrying END_HEADERS. END_STREAM, when
// `is_end_of_stream`, goes on the HEADERS frame. The block's bytes are moved into `out`.
void AppendH2HeaderFrames(base::IOBuf* out, base::IOBuf* header_block, uint32_t stream_id,
                          uint32_t max_frame_size, bool is_end_of_stream);
// `data` as DATA frames of up to max_frame_size bytes, the last carrying END_STREAM when
// `is_end_of_stream`; empty data with `is_end_of_stream` is one empty DATA frame, without it
// nothing. The bytes are shared into `out`, not copied; `data` keeps them.
void AppendH2DataFrames(base::IOBuf* out, const base::IOBuf& data, uint32_t stream_id,
                        uint32_t max_frame_size, bool is_end_of_stream);

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
