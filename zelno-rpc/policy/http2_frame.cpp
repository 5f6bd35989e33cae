#include "zelno-rpc/policy/http2_frame.h"

#include <string.h>

#include <algorithm>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "zelno-rpc/reloadable_flags.h"

namespace zelno {
namespace rpc {
namespace policy {

DEFINE_int32(h2_client_header_table_size, H2Settings::DEFAULT_HEADER_TABLE_SIZE,
             "maximum size of compression tables for decoding headers");
DEFINE_int32(h2_client_stream_window_size, 256 * 1024,
             "Initial window size for stream-level flow control");
DEFINE_int32(h2_client_connection_window_size, 1024 * 1024,
             "Initial window size for connection-level flow control");
DEFINE_int32(h2_client_max_frame_size, H2Settings::DEFAULT_MAX_FRAME_SIZE,
             "Size of the largest frame payload that client is willing to receive");
DEFINE_bool(h2_hpack_encode_name, false, "Encode name in HTTP2 headers with huffman encoding");
DEFINE_bool(h2_hpack_encode_value, false, "Encode value in HTTP2 headers with huffman encoding");

namespace {

bool CheckStreamWindowSize(const char*, int32_t value) { return value >= 0; }

bool CheckConnWindowSize(const char*, int32_t value) {
    return value >= static_cast<int32_t>(H2Settings::DEFAULT_INITIAL_WINDOW_SIZE);
}

// A peer answers a MAX_FRAME_SIZE outside the protocol's bounds with a connection error, so such
// a value would break every client connection.
bool CheckMaxFrameSize(const char*, int32_t value) {
    return value >= static_cast<int32_t>(H2Settings::DEFAULT_MAX_FRAME_SIZE) &&
           value <= static_cast<int32_t>(H2Settings::MAX_OF_MAX_FRAME_SIZE);
}

const bool s_stream_window_size_checked =
    RegisterFlagValidatorOrDie(&FLAGS_h2_client_stream_window_size, CheckStreamWindowSize);
const bool s_connection_window_size_checked =
    RegisterFlagValidatorOrDie(&FLAGS_h2_client_connection_window_size, CheckConnWindowSize);
const bool s_max_frame_size_checked =
    RegisterFlagValidatorOrDie(&FLAGS_h2_client_max_frame_size, CheckMaxFrameSize);

const uint32_t UNLIMITED = 0xffffffffu;

void StoreUint16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void StoreUint32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint8_t* StoreSetting(uint8_t* p, H2SettingsIdentifier id, uint32_t value) {
    StoreUint16(p, static_cast<uint16_t>(id));
    StoreUint32(p + 2, value);
    return p + H2_SETTINGS_ENTRY_SIZE;
}

// A frame of a head and one 32-bit payload word.
size_t SerializeUint32Frame(void* out, H2FrameType type, uint32_t stream_id, uint32_t word) {
    uint8_t* p = static_cast<uint8_t*>(out);
    SerializeFrameHead(p, 4, type, 0, stream_id);
    StoreUint32(p + FRAME_HEAD_SIZE, word);
    return FRAME_HEAD_SIZE + 4;
}

}  // namespace

const char H2_CONNECTION_PREFACE_PREFIX[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
static_assert(sizeof(H2_CONNECTION_PREFACE_PREFIX) == H2_CONNECTION_PREFACE_PREFIX_SIZE + 1,
              "the preface is 24 bytes");

H2Settings InitialH2Settings() {
    H2Settings s;
    s.header_table_size = H2Settings::DEFAULT_HEADER_TABLE_SIZE;
    s.enable_push = H2Settings::DEFAULT_ENABLE_PUSH;
    s.max_concurrent_streams = UNLIMITED;
    s.stream_window_size = H2Settings::DEFAULT_INITIAL_WINDOW_SIZE;
    s.connection_window_size = H2Settings::DEFAULT_INITIAL_WINDOW_SIZE;
    s.max_frame_size = H2Settings::DEFAULT_MAX_FRAME_SIZE;
    s.max_header_list_size = UNLIMITED;
    return s;
}

void SerializeFrameHead(void* out_buf, uint32_t payload_size, H2FrameType type, uint8_t flags,
                        uint32_t stream_id) {
    uint8_t* p = static_cast<uint8_t*>(out_buf);
    p[0] = static_cast<uint8_t>(payload_size >> 16);
    p[1] = static_cast<uint8_t>(payload_size >> 8);
    p[2] = static_cast<uint8_t>(payload_size);
    p[3] = static_cast<uint8_t>(type);
    p[4] = flags;
    StoreUint32(p + 5, stream_id);
}

ParseError ConsumeFrameHead(base::IOBufBytesIterator& it, uint32_t max_frame_size,
                            H2FrameHead* head) {
    if (it.bytes_left() < 3) {
        return PARSE_ERROR_NOT_ENOUGH_DATA;
    }
    uint8_t bytes[FRAME_HEAD_SIZE];
    base::IOBufBytesIterator cur(it);
    cur.copy_and_forward(bytes, 3);
    const uint32_t length = (uint32_t(bytes[0]) << 16) | (uint32_t(bytes[1]) << 8) | bytes[2];
    if (length > max_frame_size) {
        LOG(ERROR) << "Too large frame length=" << length << " max=" << max_frame_size;
        return PARSE_ERROR_ABSOLUTELY_WRONG;
    }
    if (cur.bytes_left() < size_t(length) + FRAME_HEAD_SIZE - 3) {
        return PARSE_ERROR_NOT_ENOUGH_DATA;
    }
    cur.copy_and_forward(bytes + 3, FRAME_HEAD_SIZE - 3);
    const uint32_t stream_id = (uint32_t(bytes[5]) << 24) | (uint32_t(bytes[6]) << 16) |
                               (uint32_t(bytes[7]) << 8) | bytes[8];
    if (stream_id & 0x80000000u) {
        LOG(ERROR) << "Invalid stream_id=" << stream_id;
        return PARSE_ERROR_ABSOLUTELY_WRONG;
    }
    head->payload_size = length;
    head->type = static_cast<H2FrameType>(bytes[3]);
    head->flags = bytes[4];
    head->stream_id = static_cast<int>(stream_id);
    it = cur;
    return PARSE_OK;
}

bool ConsumeH2PaddingAndPriority(const H2FrameHead& head, base::IOBufBytesIterator& it,
                                 uint32_t* fragment_size, uint32_t* pad_length) {
    const bool is_padded = head.flags & H2_FLAGS_PADDED;
    const bool has_priority = head.type == H2_FRAME_HEADERS && (head.flags & H2_FLAGS_PRIORITY);
    const uint32_t prefix_size = (is_padded ? 1 : 0) + (has_priority ? 5 : 0);
    if (head.payload_size < prefix_size) {
        LOG(ERROR) << "Invalid payload_size=" << head.payload_size;
        return false;
    }
    uint32_t padding = 0;
    if (is_padded) {
        padding = static_cast<uint8_t>(*it);
        ++it;
    }
    if (has_priority) {
        it.forward(5);
    }
    const uint32_t rest = head.payload_size - prefix_size;
    if (rest < padding) {
        LOG(ERROR) << "Invalid payload_size=" << head.payload_size;
        return false;
    }
    *fragment_size = rest - padding;
    *pad_length = padding;
    return true;
}

H2Error ConsumePriorityFrame(const H2FrameHead& head, base::IOBufBytesIterator& it) {
    const size_t size = head.payload_size;
    if (head.stream_id == 0) {
        it.forward(size);
        LOG(ERROR) << "Invalid stream_id=0 of PRIORITY";
        return H2_PROTOCOL_ERROR;
    }
    if (size != 5) {
        it.forward(size);
        LOG(ERROR) << "Invalid payload_size=" << size << " of PRIORITY";
        return H2_FRAME_SIZE_ERROR;
    }
    const uint32_t dependency = LoadUint32(it) & 0x7fffffffu;
    it.forward(1);  // weight
    if (dependency == static_cast<uint32_t>(head.stream_id)) {
        LOG(ERROR) << "stream_id=" << head.stream_id << " depends on itself";
        return H2_PROTOCOL_ERROR;
    }
    return H2_NO_ERROR;
}

size_t SerializeH2Settings(const H2Settings& in, void* out) {
    uint8_t* const begin = static_cast<uint8_t*>(out);
    uint8_t* p = begin;
    if (in.header_table_size != H2Settings::DEFAULT_HEADER_TABLE_SIZE) {
        p = StoreSetting(p, H2_SETTINGS_HEADER_TABLE_SIZE, in.header_table_size);
    }
    if (!in.enable_push) {
        p = StoreSetting(p, H2_SETTINGS_ENABLE_PUSH, 0);
    }
    if (in.max_concurrent_streams != UNLIMITED) {
        p = StoreSetting(p, H2_SETTINGS_MAX_CONCURRENT_STREAMS, in.max_concurrent_streams);
    }
    if (in.stream_window_size != H2Settings::DEFAULT_INITIAL_WINDOW_SIZE) {
        p = StoreSetting(p, H2_SETTINGS_STREAM_WINDOW_SIZE, in.stream_window_size);
    }
    if (in.max_frame_size != H2Settings::DEFAULT_MAX_FRAME_SIZE) {
        p = StoreSetting(p, H2_SETTINGS_MAX_FRAME_SIZE, in.max_frame_size);
    }
    if (in.max_header_list_size != UNLIMITED) {
        p = StoreSetting(p, H2_SETTINGS_MAX_HEADER_LIST_SIZE, in.max_header_list_size);
    }
    return static_cast<size_t>(p - begin);
}

size_t SerializeH2SettingsFrameAndWU(const H2Settings& in, void* out) {
    uint8_t* const begin = static_cast<uint8_t*>(out);
    const size_t entries_size = SerializeH2Settings(in, begin + FRAME_HEAD_SIZE);
    SerializeFrameHead(begin, static_cast<uint32_t>(entries_size), H2_FRAME_SETTINGS, 0, 0);
    size_t size = FRAME_HEAD_SIZE + entries_size;
    if (in.connection_window_size > H2Settings::DEFAULT_INITIAL_WINDOW_SIZE) {
        size += SerializeWindowUpdate(
            begin + size, 0, in.connection_window_size - H2Settings::DEFAULT_INITIAL_WINDOW_SIZE);
    }
    return size;
}

bool ParseH2Settings(H2Settings* out, base::IOBufBytesIterator& it, size_t n) {
    if (n % H2_SETTINGS_ENTRY_SIZE != 0 || n > it.bytes_left()) {
        LOG(ERROR) << "Invalid payload_size=" << n;
        return false;
    }
    for (size_t i = 0; i < n / H2_SETTINGS_ENTRY_SIZE; ++i) {
        uint8_t id_bytes[2];
        it.copy_and_forward(id_bytes, 2);
        const uint16_t id = static_cast<uint16_t>((id_bytes[0] << 8) | id_bytes[1]);
        const uint32_t value = LoadUint32(it);
        switch (id) {
        case H2_SETTINGS_HEADER_TABLE_SIZE:
            out->header_table_size = value;
            break;
        case H2_SETTINGS_ENABLE_PUSH:
            if (value > 1) {
                LOG(ERROR) << "Invalid value=" << value << " for ENABLE_PUSH";
                return false;
            }
            out->enable_push = (value == 1);
            break;
        case H2_SETTINGS_MAX_CONCURRENT_STREAMS:
            out->max_concurrent_streams = value;
            break;
        case H2_SETTINGS_STREAM_WINDOW_SIZE:
            if (value > H2Settings::MAX_WINDOW_SIZE) {
                LOG(ERROR) << "Invalid stream_window_size=" << value;
                return false;
            }
            out->stream_window_size = value;
            break;
        case H2_SETTINGS_MAX_FRAME_SIZE:
            if (value < H2Settings::DEFAULT_MAX_FRAME_SIZE ||
                value > H2Settings::MAX_OF_MAX_FRAME_SIZE) {
                LOG(ERROR) << "Invalid max_frame_size=" << value;
                return false;
            }
            out->max_frame_size = value;
            break;
        case H2_SETTINGS_MAX_HEADER_LIST_SIZE:
            out->max_header_list_size = value;
            break;
        default:
            LOG(WARNING) << "Unknown setting, id=" << id << " value=" << value;
            break;
        }
    }
    return true;
}

uint32_t LoadUint32(base::IOBufBytesIterator& it) {
    uint8_t bytes[4];
    it.copy_and_forward(bytes, 4);
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) |
           bytes[3];
}

size_t SerializeSettingsAck(void* out) {
    SerializeFrameHead(out, 0, H2_FRAME_SETTINGS, H2_FLAGS_ACK, 0);
    return H2_SETTINGS_ACK_SIZE;
}

size_t SerializePingAck(void* out, const void* opaque_data) {
    uint8_t* p = static_cast<uint8_t*>(out);
    SerializeFrameHead(p, 8, H2_FRAME_PING, H2_FLAGS_ACK, 0);
    memcpy(p + FRAME_HEAD_SIZE, opaque_data, 8);
    return H2_PING_FRAME_SIZE;
}

size_t SerializeWindowUpdate(void* out, uint32_t stream_id, uint32_t increment) {
    return SerializeUint32Frame(out, H2_FRAME_WINDOW_UPDATE, stream_id, increment);
}

size_t SerializeRstStream(void* out, uint32_t stream_id, H2Error error) {
    return SerializeUint32Frame(out, H2_FRAME_RST_STREAM, stream_id, static_cast<uint32_t>(error));
}

size_t SerializeGoAway(void* out, uint32_t last_stream_id, H2Error error) {
    uint8_t* p = static_cast<uint8_t*>(out);
    SerializeFrameHead(p, 8, H2_FRAME_GOAWAY, 0, 0);
    StoreUint32(p + FRAME_HEAD_SIZE, last_stream_id);
    StoreUint32(p + FRAME_HEAD_SIZE + 4, static_cast<uint32_t>(error));
    return H2_GOAWAY_SIZE;
}

namespace {

void AppendFrameHead(base::IOBuf* out, uint32_t payload_size, H2FrameType type, uint8_t flags,
                     uint32_t stream_id) {
    char head[FRAME_HEAD_SIZE];
    SerializeFrameHead(head, payload_size, type, flags, stream_id);
    out->append(head, sizeof(head));
}

}  // namespace

void AppendH2HeaderFrames(base::IOBuf* out, base::IOBuf* header_block, uint32_t stream_id,
                          uint32_t max_frame_size, bool is_end_of_stream) {
    H2FrameType type = H2_FRAME_HEADERS;
    uint8_t flags = is_end_of_stream ? H2_FLAGS_END_STREAM : 0;
    // A peer must see a whole header block, so an empty one still makes one HEADERS frame.
    do {
        const size_t size = std::min<size_t>(header_block->size(), max_frame_size);
        if (size == header_block->size()) {
            flags |= H2_FLAGS_END_HEADERS;
        }
        AppendFrameHead(out, static_cast<uint32_t>(size), type, flags, stream_id);
        header_block->cutn(out, size);
        type = H2_FRAME_CONTINUATION;
        flags = 0;
    } while (!header_block->empty());
}

void AppendH2DataFrames(base::IOBuf* out, const base::IOBuf& data, uint32_t stream_id,
                        uint32_t max_frame_size, bool is_end_of_stream) {
    if (data.empty()) {
        if (is_end_of_stream) {
            AppendFrameHead(out, 0, H2_FRAME_DATA, H2_FLAGS_END_STREAM, stream_id);
        }
        return;
    }
    base::IOBuf rest(data);
    while (!rest.empty()) {
        const size_t size = std::min<size_t>(rest.size(), max_frame_size);
        const bool is_last = size == rest.size();
        AppendFrameHead(out, static_cast<uint32_t>(size), H2_FRAME_DATA,
                        is_last && is_end_of_stream ? H2_FLAGS_END_STREAM : 0, stream_id);
        rest.cutn(out, size);
    }
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
