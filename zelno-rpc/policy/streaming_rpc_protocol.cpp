#include "zelno-rpc/policy/streaming_rpc_protocol.h"

#include <stdint.h>

#include "base/iobuf_zero_copy_stream.h"
#include "base/logging.h"
#include "zelno-rpc/details/stream_impl.h"
#include "zelno-rpc/policy/zelno_rpc_protocol.h"
#include "zelno-rpc/protocol.h"
#include "zelno-rpc/socket.h"

namespace zelno {
namespace rpc {
namespace policy {

namespace {

const char STREAM_MAGIC[FRAME_MAGIC_SIZE] = {'S', 'T', 'R', 'M'};

void WriteFrame(Socket* sock, const StreamFrameMeta& meta, const base::IOBuf* data, int* rc) {
    if (sock == nullptr) {
        LOG(FATAL) << "Check failed: sock != NULL. ";
        return;
    }
    base::IOBuf out;
    PackStreamMessage(&out, meta, data);
    const int result = sock->Write(&out);
    if (rc != nullptr) {
        *rc = result;
    }
}

void ProcessStreamingMessage(InputMessageBase* /*message*/) {
    LOG(FATAL) << "Should never be called";
}

}  // namespace

void PackStreamMessage(base::IOBuf* out, const StreamFrameMeta& meta, const base::IOBuf* data) {
    const uint32_t data_length = data != nullptr ? static_cast<uint32_t>(data->size()) : 0;
    const uint32_t meta_length = static_cast<uint32_t>(meta.ByteSizeLong());
    char header[RPC_HEADER_SIZE];
    WriteFrameHeader(header, STREAM_MAGIC, data_length + meta_length, meta_length);
    out->append(header, sizeof(header));
    base::IOBufAsZeroCopyOutputStream wrapper(out);
    if (!meta.SerializeToZeroCopyStream(&wrapper)) {
        LOG(FATAL) << "Check failed: fm.SerializeToZeroCopyStream(&wrapper). ";
    }
    if (data != nullptr) {
        out->append(*data);
    }
}

ParseResult ParseStreamingMessage(base::IOBuf* source, Socket* socket, bool /*read_eof*/,
                                  const void* /*arg*/) {
    uint32_t body_size = 0;
    uint32_t meta_size = 0;
    const ParseError error = PeekFrameHeader(*source, STREAM_MAGIC, &body_size, &meta_size);
    if (error != PARSE_OK) {
        return MakeParseError(error);
    }
    if (meta_size > body_size) {
        LOG(ERROR) << "meta_size=" << meta_size << " is bigger than body_size=" << body_size;
        source->pop_front(RPC_HEADER_SIZE + body_size);
        return MakeParseError(PARSE_ERROR_TRY_OTHERS);
    }
    source->pop_front(RPC_HEADER_SIZE);
    base::IOBuf meta_buf;
    source->cutn(&meta_buf, meta_size);
    base::IOBuf data;
    source->cutn(&data, body_size - meta_size);

    StreamFrameMeta frame_meta;
    if (!ParsePbFromIOBuf(&frame_meta, meta_buf)) {
        LOG(WARNING) << "Fail to Parse StreamFrameMeta, socket="
                     << (socket != nullptr ? socket->description() : std::string("null"));
        return MakeParseError(PARSE_OK);
    }
    SocketUniquePtr stream_socket;
    Stream* stream = nullptr;
    if (Socket::Address(static_cast<SocketId>(frame_meta.stream_id()), &stream_socket) != 0) {
        const FrameType type = frame_meta.frame_type();
        // A peer's ends and feedback may cross this side's close: nothing unusual then. Data
        // for a stream that is gone is lost, which its writer must hear of.
        if (type == FRAME_TYPE_DATA) {
            LOG(WARNING) << "Fail to find stream=" << frame_meta.stream_id() << ", dropped "
                         << data.size() << " bytes from "
                         << (socket != nullptr ? socket->description() : std::string("null"));
        } else if (type != FRAME_TYPE_RST && type != FRAME_TYPE_CLOSE &&
                   type != FRAME_TYPE_FEEDBACK) {
            VLOG(99) << "Fail to find stream=" << frame_meta.stream_id();
        }
    } else {
        stream = dynamic_cast<Stream*>(stream_socket->conn());
        if (stream == nullptr) {
            LOG(WARNING) << "Socket is not a stream, socket_id=" << frame_meta.stream_id();
        }
    }
    if (stream == nullptr) {
        if (frame_meta.has_source_stream_id() && socket != nullptr) {
            SendStreamRst(socket, frame_meta.source_stream_id());
        }
        return MakeParseError(PARSE_OK);
    }
    stream->OnReceived(frame_meta, &data, socket);
    return MakeParseError(PARSE_OK);
}

void SendStreamRst(Socket* sock, int64_t remote_stream_id) {
    StreamFrameMeta meta;
    meta.set_stream_id(remote_stream_id);
    meta.set_frame_type(FRAME_TYPE_RST);
    WriteFrame(sock, meta, nullptr, nullptr);
}

void SendStreamClose(Socket* sock, int64_t remote_stream_id, int64_t source_stream_id) {
    StreamFrameMeta meta;
    meta.set_stream_id(remote_stream_id);
    meta.set_source_stream_id(source_stream_id);
    meta.set_frame_type(FRAME_TYPE_CLOSE);
    WriteFrame(sock, meta, nullptr, nullptr);
}

int SendStreamData(Socket* sock, const base::IOBuf* data, int64_t remote_stream_id,
                   int64_t source_stream_id) {
    StreamFrameMeta meta;
    meta.set_stream_id(remote_stream_id);
    meta.set_source_stream_id(source_stream_id);
    meta.set_frame_type(FRAME_TYPE_DATA);
    meta.set_has_continuation(false);
    int rc = -1;
    WriteFrame(sock, meta, data, &rc);
    return rc;
}

Protocol StreamingRpcProtocol() {
    Protocol protocol = {};
    protocol.parse = ParseStreamingMessage;
    protocol.serialize_request = nullptr;
    protocol.pack_request = nullptr;
    protocol.process_request = ProcessStreamingMessage;
    protocol.process_response = ProcessStreamingMessage;
    protocol.verify = nullptr;
    protocol.parse_server_address = nullptr;
    protocol.get_method_name = nullptr;
    protocol.supported_connection_type = CONNECTION_TYPE_SINGLE;
    protocol.name = "streaming_rpc";
    return protocol;
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
