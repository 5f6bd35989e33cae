// RTMP chunk framing as pure code over byte buffers: the wire forms of the basic and message
// headers, cutting one message into chunks with the most compact header the previous message on
// the same chunk stream allows (SerializeRtmpMessage), and reassembling received chunks into
// messages (RtmpChunkReader). The protocol layer feeds the reader with the bytes of a connection,
// dispatches each complete message, and serializes outgoing messages when the socket writes them.
//
// All multi-byte header fields are big-endian except the message stream id of a type-0 header.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "base/iobuf.h"
#include "zelno-rpc/parse_result.h"

namespace zelno {
namespace rpc {
namespace policy {

const uint32_t RTMP_INITIAL_CHUNK_SIZE = 128;
const uint32_t RTMP_DEFAULT_CHUNK_SIZE = 60000;
const uint32_t RTMP_DEFAULT_WINDOW_ACK_SIZE = 2500000;
const uint32_t RTMP_MAX_CHUNK_STREAM_ID = 65599;
const uint32_t RTMP_CONTROL_CHUNK_STREAM_ID = 2;
const uint32_t RTMP_CONTROL_MESSAGE_STREAM_ID = 0;
const uint32_t RTMP_CHUNK_ARRAY_1ST_SIZE = 257;
const uint32_t RTMP_CHUNK_ARRAY_2ND_SIZE = 256;
// Message lengths are 24-bit on the wire.
const uint32_t RTMP_MAX_MESSAGE_LENGTH = 0xFFFFFF;
// Timestamps (and deltas) from this value on go into the 4-byte extended timestamp.
const uint32_t RTMP_EXTENDED_TIMESTAMP = 0xFFFFFF;
// Largest chunk size a Set Chunk Size may announce; 0 is refused as well.
const uint32_t RTMP_MAX_CHUNK_SIZE = 0xFFFFFF;
// Longest basic header (3), message header (11) and extended timestamp (4).
const size_t RTMP_MAX_CHUNK_HEADER_SIZE = 18;

inline bool IsValidRtmpChunkSize(uint32_t chunk_size) {
    return chunk_size != 0 && chunk_size <= RTMP_MAX_CHUNK_SIZE;
}

enum RtmpChunkType {
    RTMP_CHUNK_TYPE0 = 0,
    RTMP_CHUNK_TYPE1 = 1,
    RTMP_CHUNK_TYPE2 = 2,
    RTMP_CHUNK_TYPE3 = 3,
};

enum RtmpMessageType {
    RTMP_MESSAGE_SET_CHUNK_SIZE = 1,
    RTMP_MESSAGE_ABORT = 2,
    RTMP_MESSAGE_ACK = 3,
    RTMP_MESSAGE_USER_CONTROL = 4,
    RTMP_MESSAGE_WINDOW_ACK_SIZE = 5,
    RTMP_MESSAGE_SET_PEER_BANDWIDTH = 6,
    RTMP_MESSAGE_AUDIO = 8,
    RTMP_MESSAGE_VIDEO = 9,
    RTMP_MESSAGE_DATA_AMF3 = 15,
    RTMP_MESSAGE_SHARED_OBJECT_AMF3 = 16,
    RTMP_MESSAGE_COMMAND_AMF3 = 17,
    RTMP_MESSAGE_DATA_AMF0 = 18,
    RTMP_MESSAGE_SHARED_OBJECT_AMF0 = 19,
    RTMP_MESSAGE_COMMAND_AMF0 = 20,
    RTMP_MESSAGE_AGGREGATE = 22,
};

// "SetChunkSize", "AudioMessage", ...; "Unknown RtmpMessageType" for other ids.
const char* messagetype2str(RtmpMessageType t);
const char* messagetype2str(uint8_t t);

struct RtmpBasicHeader {
    uint32_t chunk_stream_id = 0;
    RtmpChunkType fmt = RTMP_CHUNK_TYPE0;
    uint8_t header_length = 0;  // 1 to 3
};

struct RtmpMessageHeader {
    uint32_t timestamp = 0;  // milliseconds
    uint32_t message_length = 0;
    uint8_t message_type = 0;
    uint32_t stream_id = 0;  // the message stream id
};

// Parses the basic header at the front of source without consuming it. False when its bytes have
// not all arrived.
bool ReadBasicHeader(const base::IOBuf& source, RtmpBasicHeader* bh);

// Writes the shortest basic header of cs_id (1 byte for 2-63, 2 for 64-319, 3 for 320-65599) at
// buf; returns its length, or 0 (a failed check, nothing written) for ids below 2 or above 65599.
size_t WriteBasicHeader(char* buf, RtmpChunkType chunk_type, uint32_t cs_id);

// Send state of one chunk stream: the last message cut on it, which the next one is compressed
// against. Owned by whoever serializes for the connection, one writer at a time.
struct RtmpChunkWriteState {
    bool last_has_extended_ts = false;
    uint32_t last_timestamp_delta = 0;
    RtmpMessageHeader last_msg_header;  // message_type 0: nothing sent yet
};

// Appends the chunks of one message to out, consuming mh.message_length bytes of body, and
// updates *state. The first chunk's header is type 0 unless the previous message on the chunk
// stream had the same message stream and an earlier or equal timestamp: then type 1, 2 or 3 as
// length, type and delta allow. A message of length 0 writes nothing. Returns 0, or -1 (logged;
// nothing appended, state unchanged) for a chunk stream id outside 2-65599, a message longer than
// 0xFFFFFF, a body shorter than the length or an invalid chunk size.
int SerializeRtmpMessage(RtmpChunkWriteState* state, uint32_t cs_id, uint32_t chunk_size,
                         const RtmpMessageHeader& mh, base::IOBuf* body, base::IOBuf* out);

// Limits of what one peer can make a connection hold.
struct RtmpChunkReaderOptions {
    // Chunk streams with receive state; the first chunk of one more is refused.
    uint32_t max_chunk_streams = 1024;
    // Body bytes of unfinished messages over all chunk streams.
    size_t max_buffered_bytes = 64u << 20;
};

// What ReadChunk found in one chunk.
struct RtmpChunk {
    RtmpBasicHeader basic_header;
    // Bytes taken from the source: headers and body.
    uint32_t consumed_bytes = 0;
    // Body bytes of this chunk.
    uint32_t body_bytes = 0;
    // True when this chunk completed a message: message_header and message_body hold it.
    bool is_message_complete = false;
    RtmpMessageHeader message_header;
    base::IOBuf message_body;
};

// Reassembles the chunks of one connection's receiving direction into messages. Receive state is
// kept per chunk stream, created on its first chunk. Used by one thread at a time (the connection's
// input processing).
class RtmpChunkReader {
public:
    explicit RtmpChunkReader(const RtmpChunkReaderOptions& options = RtmpChunkReaderOptions());
    ~RtmpChunkReader();
    RtmpChunkReader(const RtmpChunkReader&) = delete;
    RtmpChunkReader& operator=(const RtmpChunkReader&) = delete;

    // Takes one whole chunk from the front of source into *chunk (cleared first). Results:
    // PARSE_OK (a chunk was consumed; chunk->is_message_complete tells whether a message came
    // out); PARSE_ERROR_NOT_ENOUGH_DATA (nothing consumed: wait for more bytes);
    // PARSE_ERROR_ABSOLUTELY_WRONG (logged: a type 1-3 chunk on a chunk stream that never had a
    // type-0 one, or a limit of the options exceeded; the connection should be closed).
    ParseError ReadChunk(base::IOBuf* source, RtmpChunk* chunk);

    uint32_t chunk_size() const { return _chunk_size; }
    // The size of the chunks the peer sends from now on; false (unchanged) unless 1 to 0xFFFFFF.
    bool set_chunk_size(uint32_t chunk_size);

    // Drops the receive state of a chunk stream, a partly received message included (Abort).
    // False when the chunk stream had none.
    bool ClearChunkStream(uint32_t cs_id);

    uint32_t chunk_stream_count() const { return _chunk_stream_count; }
    size_t buffered_bytes() const { return _buffered_bytes; }

private:
    struct ReadState;
    struct SubArray;

    ReadState* FindOrCreate(uint32_t cs_id, bool* limit_reached);
    // Forgets the body gathered so far on a chunk stream.
    void DropBody(ReadState* state);

    const RtmpChunkReaderOptions _options;
    uint32_t _chunk_size;
    uint32_t _chunk_stream_count;
    size_t _buffered_bytes;
    std::unique_ptr<SubArray> _table[RTMP_CHUNK_ARRAY_1ST_SIZE];
};

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
