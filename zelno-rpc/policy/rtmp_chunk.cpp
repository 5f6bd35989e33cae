#include "zelno-rpc/policy/rtmp_chunk.h"

#include <string.h>

#include "base/logging.h"

namespace zelno {
namespace rpc {
namespace policy {

const char* messagetype2str(RtmpMessageType t) {
    switch (t) {
    case RTMP_MESSAGE_SET_CHUNK_SIZE: return "SetChunkSize";
    case RTMP_MESSAGE_ABORT: return "AbortMessage";
    case RTMP_MESSAGE_ACK: return "Ack";
    case RTMP_MESSAGE_USER_CONTROL: return "UserControlMessage";
    case RTMP_MESSAGE_WINDOW_ACK_SIZE: return "WindowAckSize";
    case RTMP_MESSAGE_SET_PEER_BANDWIDTH: return "SetPeerBandwidth";
    case RTMP_MESSAGE_AUDIO: return "AudioMessage";
    case RTMP_MESSAGE_VIDEO: return "VideoMessage";
    case RTMP_MESSAGE_DATA_AMF3: return "DataMessage_AMF3";
    case RTMP_MESSAGE_SHARED_OBJECT_AMF3: return "SharedObjectMessage_AMF3";
    case RTMP_MESSAGE_COMMAND_AMF3: return "CommandMessage_AMF3";
    case RTMP_MESSAGE_DATA_AMF0: return "DataMessage_AMF0";
    case RTMP_MESSAGE_SHARED_OBJECT_AMF0: return "SharedObjectMessage_AMF0";
    case RTMP_MESSAGE_COMMAND_AMF0: return "CommandMessage_AMF0";
    case RTMP_MESSAGE_AGGREGATE: return "AggregateMessage";
    }
    return "Unknown RtmpMessageType";
}

const char* messagetype2str(uint8_t t) { return messagetype2str((RtmpMessageType)t); }

namespace {

const size_t MESSAGE_HEADER_LENGTH[4] = {11, 7, 3, 0};
// Chunks up to this size are copied into the output rather than shared.
const uint32_t SMALL_CHUNK_SIZE = 1024;

uint32_t Load24(const unsigned char* p) {
    return ((uint32_t)p[0] << 16) | ((uint32_t)p[1] << 8) | p[2];
}

uint32_t Load32(const unsigned char* p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

uint32_t LoadLE32(const unsigned char* p) {
    return ((uint32_t)p[3] << 24) | ((uint32_t)p[2] << 16) | ((uint32_t)p[1] << 8) | p[0];
}

char* Put24(uint32_t v, char* p) {
    p[0] = (char)(v >> 16);
    p[1] = (char)(v >> 8);
    p[2] = (char)v;
    return p + 3;
}

char* Put32(uint32_t v, char* p) {
    p[0] = (char)(v >> 24);
    return Put24(v, p + 1);
}

char* PutLE32(uint32_t v, char* p) {
    p[0] = (char)v;
    p[1] = (char)(v >> 8);
    p[2] = (char)(v >> 16);
    p[3] = (char)(v >> 24);
    return p + 4;
}

}  // namespace

bool ReadBasicHeader(const base::IOBuf& source, RtmpBasicHeader* bh) {
    const void* first = source.fetch1();
    if (first == nullptr) {
        return false;
    }
    const uint8_t b0 = *(const uint8_t*)first;
    bh->fmt = (RtmpChunkType)(b0 >> 6);
    const uint32_t id_field = b0 & 0x3F;
    if (id_field > 1) {
        bh->chunk_stream_id = id_field;
        bh->header_length = 1;
        return true;
    }
    unsigned char aux[3];
    const size_t length = id_field == 0 ? 2 : 3;
    const unsigned char* p = (const unsigned char*)source.fetch(aux, length);
    if (p == nullptr) {
        return false;
    }
    bh->chunk_stream_id = id_field == 0 ? p[1] + 64u : p[2] * 256u + p[1] + 64u;
    bh->header_length = (uint8_t)length;
    return true;
}

size_t WriteBasicHeader(char* buf, RtmpChunkType chunk_type, uint32_t cs_id) {
    if (cs_id < 2) {
        CHECK(false) << "Reserved chunk_stream_id=" << cs_id;
        return 0;
    }
    if (cs_id > RTMP_MAX_CHUNK_STREAM_ID) {
        CHECK(false) << "Invalid chunk_stream_id=" << cs_id;
        return 0;
    }
    const char type_bits = (char)(chunk_type << 6);
    if (cs_id < 64) {
        buf[0] = (char)(type_bits | cs_id);
        return 1;
    }
    const uint32_t rest = cs_id - 64;
    if (rest < 256) {
        buf[0] = type_bits;
        buf[1] = (char)rest;
        return 2;
    }
    buf[0] = (char)(type_bits | 1);
    buf[1] = (char)(rest & 0xFF);
    buf[2] = (char)(rest >> 8);
    return 3;
}

int SerializeRtmpMessage(RtmpChunkWriteState* state, uint32_t cs_id, uint32_t chunk_size,
                         const RtmpMessageHeader& mh, base::IOBuf* body, base::IOBuf* out) {
    if (cs_id < 2 || cs_id > RTMP_MAX_CHUNK_STREAM_ID) {
        CHECK(false) << "Invalid chunk_stream_id=" << cs_id;
        return -1;
    }
    if (mh.message_length > RTMP_MAX_MESSAGE_LENGTH) {
        LOG(ERROR) << "message_length=" << mh.message_length << " of "
                   << messagetype2str(mh.message_type) << " exceeds " << RTMP_MAX_MESSAGE_LENGTH;
        return -1;
    }
    if (body->size() < mh.message_length) {
        CHECK(false) << "message_length=" << mh.message_length << " is longer than the body of "
                     << body->size() << " bytes";
        return -1;
    }
    if (!IsValidRtmpChunkSize(chunk_size)) {
        LOG(ERROR) << "Invalid chunk_size=" << chunk_size;
        return -1;
    }
    if (mh.message_length == 0) {
        return 0;
    }

    const RtmpMessageHeader& last = state->last_msg_header;
    RtmpChunkType type = RTMP_CHUNK_TYPE0;
    uint32_t delta = mh.timestamp;
    if (last.message_type != 0 && last.stream_id == mh.stream_id &&
        mh.timestamp >= last.timestamp) {
        delta = mh.timestamp - last.timestamp;
        if (last.message_length == mh.message_length && last.message_type == mh.message_type) {
            type = delta == state->last_timestamp_delta ? RTMP_CHUNK_TYPE3 : RTMP_CHUNK_TYPE2;
        } else {
            type = RTMP_CHUNK_TYPE1;
        }
    }
    const bool has_extended_ts =
        type == RTMP_CHUNK_TYPE3 ? state->last_has_extended_ts : delta >= RTMP_EXTENDED_TIMESTAMP;
    const uint32_t time_field = has_extended_ts ? RTMP_EXTENDED_TIMESTAMP : delta;

    char header[RTMP_MAX_CHUNK_HEADER_SIZE];
    char* p = header + WriteBasicHeader(header, type, cs_id);
    if (type != RTMP_CHUNK_TYPE3) {
        p = Put24(time_field, p);
    }
    if (type == RTMP_CHUNK_TYPE0 || type == RTMP_CHUNK_TYPE1) {
        p = Put24(mh.message_length, p);
        *p++ = (char)mh.message_type;
    }
    if (type == RTMP_CHUNK_TYPE0) {
        p = PutLE32(mh.stream_id, p);
    }
    if (has_extended_ts) {
        p = Put32(delta, p);
    }
    char continuation[3 + 4];
    char* q = continuation + WriteBasicHeader(continuation, RTMP_CHUNK_TYPE3, cs_id);
    if (has_extended_ts) {
        q = Put32(delta, q);
    }
    const size_t continuation_size = q - continuation;
    uint32_t left = mh.message_length;
    if (chunk_size <= SMALL_CHUNK_SIZE) {
        // Small chunks are copied whole, header and body, into the output: two references per
        // chunk would cost more than the bytes.
        char chunk[RTMP_MAX_CHUNK_HEADER_SIZE + SMALL_CHUNK_SIZE];
        size_t header_size = p - header;
        memcpy(chunk, header, header_size);
        while (true) {
            const uint32_t take = left < chunk_size ? left : chunk_size;
            body->cutn(chunk + header_size, take);
            out->append(chunk, header_size + take);
            left -= take;
            if (left == 0) {
                break;
            }
            memcpy(chunk, continuation, continuation_size);
            header_size = continuation_size;
        }
    } else {
        out->append(header, p - header);
        while (true) {
            const uint32_t take = left < chunk_size ? left : chunk_size;
            body->cutn(out, take);
            left -= take;
            if (left == 0) {
                break;
            }
            out->append(continuation, continuation_size);
        }
    }

    state->last_has_extended_ts = has_extended_ts;
    state->last_timestamp_delta = delta;
    state->last_msg_header = mh;
    return 0;
}

// ---- reader ----

struct RtmpChunkReader::ReadState {
    bool last_has_extended_ts = false;
    bool first_chunk_of_message = true;
    uint32_t last_timestamp_delta = 0;
    // Bytes of the current message still to come; once it is complete, its length, so that a
    // following type-2 or type-3 chunk starts a message of the same length.
    uint32_t left_message_length = 0;
    RtmpMessageHeader last_msg_header;  // message_type 0: no chunk read yet
    base::IOBuf msg_body;
};

struct RtmpChunkReader::SubArray {
    std::unique_ptr<ReadState> states[RTMP_CHUNK_ARRAY_2ND_SIZE];
};

RtmpChunkReader::RtmpChunkReader(const RtmpChunkReaderOptions& options)
    : _options(options),
      _chunk_size(RTMP_INITIAL_CHUNK_SIZE),
      _chunk_stream_count(0),
      _buffered_bytes(0) {}

RtmpChunkReader::~RtmpChunkReader() {}

bool RtmpChunkReader::set_chunk_size(uint32_t chunk_size) {
    if (!IsValidRtmpChunkSize(chunk_size)) {
        return false;
    }
    _chunk_size = chunk_size;
    return true;
}

RtmpChunkReader::ReadState* RtmpChunkReader::FindOrCreate(uint32_t cs_id, bool* limit_reached) {
    std::unique_ptr<SubArray>& sub = _table[cs_id / RTMP_CHUNK_ARRAY_2ND_SIZE];
    if (sub == nullptr) {
        if (_chunk_stream_count >= _options.max_chunk_streams) {
            *limit_reached = true;
            return nullptr;
        }
        sub.reset(new SubArray);
    }
    std::unique_ptr<ReadState>& state = sub->states[cs_id % RTMP_CHUNK_ARRAY_2ND_SIZE];
    if (state == nullptr) {
        if (_chunk_stream_count >= _options.max_chunk_streams) {
            *limit_reached = true;
            return nullptr;
        }
        state.reset(new ReadState);
        ++_chunk_stream_count;
    }
    return state.get();
}

void RtmpChunkReader::DropBody(ReadState* state) {
    _buffered_bytes -= state->msg_body.size();
    state->msg_body.clear();
}

bool RtmpChunkReader::ClearChunkStream(uint32_t cs_id) {
    if (cs_id > RTMP_MAX_CHUNK_STREAM_ID) {
        return false;
    }
    std::unique_ptr<SubArray>& sub = _table[cs_id / RTMP_CHUNK_ARRAY_2ND_SIZE];
    if (sub == nullptr) {
        return false;
    }
    std::unique_ptr<ReadState>& state = sub->states[cs_id % RTMP_CHUNK_ARRAY_2ND_SIZE];
    if (state == nullptr) {
        return false;
    }
    DropBody(state.get());
    state.reset();
    --_chunk_stream_count;
    return true;
}

ParseError RtmpChunkReader::ReadChunk(base::IOBuf* source, RtmpChunk* chunk) {
    chunk->consumed_bytes = 0;
    chunk->body_bytes = 0;
    chunk->is_message_complete = false;
    chunk->message_header = RtmpMessageHeader();
    chunk->message_body.clear();

    RtmpBasicHeader bh;
    if (!ReadBasicHeader(*source, &bh)) {
        return PARSE_ERROR_NOT_ENOUGH_DATA;
    }
    bool limit_reached = false;
    ReadState* state = FindOrCreate(bh.chunk_stream_id, &limit_reached);
    if (state == nullptr) {
        LOG(ERROR) << "Refuse chunk_stream_id=" << bh.chunk_stream_id << ": already "
                   << _chunk_stream_count << " chunk streams on the connection";
        return PARSE_ERROR_ABSOLUTELY_WRONG;
    }
    const RtmpMessageHeader& last = state->last_msg_header;
    if (bh.fmt != RTMP_CHUNK_TYPE0 && last.message_type == 0) {
        LOG(ERROR) << "No last message in chunk_stream=" << bh.chunk_stream_id
                   << " for ChunkType" << (int)bh.fmt;
        return PARSE_ERROR_ABSOLUTELY_WRONG;
    }

    // Nothing changes until the whole chunk has arrived.
    size_t header_size = bh.header_length + MESSAGE_HEADER_LENGTH[bh.fmt];
    unsigned char aux[RTMP_MAX_CHUNK_HEADER_SIZE];
    const unsigned char* p = (const unsigned char*)source->fetch(aux, header_size);
    if (p == nullptr) {
        return PARSE_ERROR_NOT_ENOUGH_DATA;
    }
    RtmpMessageHeader mh = last;
    uint32_t delta = state->last_timestamp_delta;
    bool has_extended_ts = false;
    uint32_t expected = state->left_message_length;
    if (bh.fmt != RTMP_CHUNK_TYPE3) {
        const unsigned char* fields = p + bh.header_length;
        uint32_t time_field = Load24(fields);
        if (bh.fmt != RTMP_CHUNK_TYPE2) {
            mh.message_length = Load24(fields + 3);
            mh.message_type = fields[6];
            expected = mh.message_length;
        }
        if (bh.fmt == RTMP_CHUNK_TYPE0) {
            mh.stream_id = LoadLE32(fields + 7);
        }
        if (time_field == RTMP_EXTENDED_TIMESTAMP) {
            p = (const unsigned char*)source->fetch(aux, header_size + 4);
            if (p == nullptr) {
                return PARSE_ERROR_NOT_ENOUGH_DATA;
            }
            time_field = Load32(p + header_size);
            header_size += 4;
            has_extended_ts = true;
        }
        delta = time_field;
        mh.timestamp = bh.fmt == RTMP_CHUNK_TYPE0 ? time_field : last.timestamp + delta;
    } else {
        if (state->last_has_extended_ts) {
            p = (const unsigned char*)source->fetch(aux, header_size + 4);
            if (p == nullptr) {
                return PARSE_ERROR_NOT_ENOUGH_DATA;
            }
            const uint32_t value = Load32(p + header_size);
            // On a continuing chunk the 4 bytes are an extended timestamp only when they repeat
            // it; otherwise they are already body (peers differ in whether they repeat it).
            if (state->first_chunk_of_message || value == 0 ||
                value == state->last_timestamp_delta) {
                header_size += 4;
                delta = value;
            }
            has_extended_ts = true;
        }
        if (state->first_chunk_of_message) {
            mh.timestamp = last.timestamp + delta;
        }
    }

    const uint32_t room = expected < _chunk_size ? expected : _chunk_size;
    if (source->size() < header_size + room) {
        return PARSE_ERROR_NOT_ENOUGH_DATA;
    }
    // A type-0 or type-1 header in the middle of a message starts a new one: the unfinished
    // message is dropped as an Abort would.
    const bool drops_unfinished =
        bh.fmt <= RTMP_CHUNK_TYPE1 && !state->first_chunk_of_message;
    const bool completes = room == expected;
    const size_t kept_bytes = drops_unfinished ? 0 : state->msg_body.size();
    if (!completes &&
        _buffered_bytes - state->msg_body.size() + kept_bytes + room > _options.max_buffered_bytes) {
        LOG(ERROR) << "Refuse chunk of chunk_stream_id=" << bh.chunk_stream_id << ": more than "
                   << _options.max_buffered_bytes << " bytes of unfinished messages";
        return PARSE_ERROR_ABSOLUTELY_WRONG;
    }
    if (drops_unfinished) {
        LOG(WARNING) << "Drop " << state->msg_body.size() << " bytes of an unfinished message on"
                     << " chunk_stream_id=" << bh.chunk_stream_id << ": a new message began";
        DropBody(state);
    }

    source->pop_front(header_size);
    source->cutn(&state->msg_body, room);
    _buffered_bytes += room;
    state->last_has_extended_ts = has_extended_ts;
    state->last_msg_header = mh;
    state->last_timestamp_delta = delta;

    chunk->basic_header = bh;
    chunk->consumed_bytes = (uint32_t)(header_size + room);
    chunk->body_bytes = room;
    if (!completes) {
        state->left_message_length = expected - room;
        state->first_chunk_of_message = false;
        return PARSE_OK;
    }
    chunk->is_message_complete = true;
    chunk->message_header = mh;
    _buffered_bytes -= state->msg_body.size();
    chunk->message_body.swap(state->msg_body);
    state->left_message_length = mh.message_length;
    state->first_chunk_of_message = true;
    return PARSE_OK;
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
