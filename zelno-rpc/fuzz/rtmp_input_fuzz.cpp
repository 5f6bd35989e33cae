// libFuzzer target of what an RTMP peer or an FLV file hands us: arbitrary bytes through the
// handshake answer, the chunk reader (with AMF0 decoding of every command and data message it
// completes) and the FLV reader. Nothing a peer sends may trip a check: a failed check (a FATAL
// log) aborts the run.
//
// Input: the first byte chooses the path (low two bits) and, for chunks, the chunk size (the rest,
// times 16, at least 1); the other bytes are the peer's.

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/iobuf.h"
#include "base/iobuf_zero_copy_stream.h"
#include "base/logging.h"
#include "proto/zelno/rpc/rtmp.pb.h"
#include "zelno-rpc/amf_io.h"
#include "zelno-rpc/flv.h"
#include "zelno-rpc/rtmp_avc.h"
#include "zelno-rpc/policy/rtmp_chunk.h"
#include "zelno-rpc/policy/rtmp_handshake.h"

namespace {

using namespace zelno::rpc;
using namespace zelno::rpc::policy;

void DecodeCommand(const base::IOBuf& body) {
    base::IOBufAsZeroCopyInputStream zc(body);
    AMFInputStream stream(&zc);
    std::string name;
    double transaction_id = 0;
    if (!ReadAMFString(&name, &stream) || !ReadAMFNumber(&transaction_id, &stream)) {
        return;
    }
    RtmpConnectRequest request;
    if (!ReadAMFObject(&request, &stream)) {
        return;
    }
    AMFArray rest;
    ReadAMFArray(&rest, &stream);
}

void DecodeData(const base::IOBuf& body) {
    base::IOBufAsZeroCopyInputStream zc(body);
    AMFInputStream stream(&zc);
    std::string name;
    AMFObject obj;
    if (ReadAMFString(&name, &stream) && ReadAMFObject(&obj, &stream)) {
        base::IOBuf out;
        base::IOBufAsZeroCopyOutputStream out_zc(&out);
        AMFOutputStream out_stream(&out_zc);
        WriteAMFObject(obj, &out_stream);
    }
}

void Chunks(const uint8_t* data, size_t size, uint32_t chunk_size) {
    RtmpChunkReaderOptions options;
    options.max_chunk_streams = 64;
    options.max_buffered_bytes = 1 << 20;
    RtmpChunkReader reader(options);
    reader.set_chunk_size(chunk_size);
    base::IOBuf source;
    source.append(data, size);
    RtmpChunk chunk;
    while (reader.ReadChunk(&source, &chunk) == zelno::rpc::PARSE_OK) {
        if (!chunk.is_message_complete) {
            continue;
        }
        if (chunk.message_header.message_type == RTMP_MESSAGE_COMMAND_AMF0) {
            DecodeCommand(chunk.message_body);
        } else if (chunk.message_header.message_type == RTMP_MESSAGE_DATA_AMF0) {
            DecodeData(chunk.message_body);
        } else if (chunk.message_header.message_type == RTMP_MESSAGE_ABORT) {
            reader.ClearChunkStream(chunk.message_header.timestamp % 70000);
        }
    }
}

void Flv(const uint8_t* data, size_t size) {
    base::IOBuf buf;
    buf.append(data, size);
    FlvReader reader(&buf);
    FlvTagType type;
    while (reader.PeekMessageType(&type).ok()) {
        base::Status st;
        if (type == FLV_TAG_VIDEO) {
            RtmpVideoMessage video;
            st = reader.Read(&video);
            RtmpAVCMessage avc;
            if (st.ok() && avc.Create(video).ok()) {
                char header[5];
                MakeAVCTagHeader(avc, header);
                // Sequence headers hold a decoder record, other packets NAL units.
                AVCDecoderConfigurationRecord record;
                record.Create(avc.data);
                AVCNaluFormat format = AVC_NALU_FORMAT_UNKNOWN;
                for (AVCNaluIterator it(&avc.data, 3, &format); it; ++it) {
                }
            }
        } else if (type == FLV_TAG_AUDIO) {
            RtmpAudioMessage audio;
            st = reader.Read(&audio);
            RtmpAACMessage aac;
            AudioSpecificConfig config;
            if (st.ok() && aac.Create(audio).ok()) {
                config.Create(aac.data);
            }
        } else {
            RtmpMetaData meta;
            std::string name;
            st = reader.Read(&meta, &name);
        }
        if (st.error_code() == EAGAIN) {
            break;
        }
    }
}

void Handshake(const uint8_t* data, size_t size) {
    std::string c0c1((const char*)data, size);
    c0c1.resize(RTMP_HANDSHAKE_SIZE0 + RTMP_HANDSHAKE_SIZE1);
    base::IOBuf out;
    std::string s1_digest;
    MakeS0S1S2(c0c1.data(), base::EndPoint(), &out, &s1_digest);
    base::IOBuf c2;
    MakeC2(c0c1.data(), false, base::EndPoint(), &c2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool initialized = [] {
        logging::FLAGS_crash_on_fatal_log = true;
        logging::FLAGS_min_log_level = logging::ZLOG_FATAL;
        return true;
    }();
    (void)initialized;
    if (size == 0) {
        return 0;
    }
    const uint8_t mode = data[0];
    ++data;
    --size;
    switch (mode & 3) {
    case 0:
    case 1:
        Chunks(data, size, (mode >> 2) * 16u + 1);
        break;
    case 2:
        Flv(data, size);
        break;
    default:
        Handshake(data, size);
        break;
    }
    return 0;
}
