// libFuzzer target of the native protocol's input side and of the decompressors: bytes from a
// peer are cut into frames whose metas are parsed, or handed to the gzip, zlib and snappy
// decompressors (buffer and message forms). Nothing a peer sends may crash, leak, read out of
// bounds, or pass damaged compressed data as complete.
//
// Input: the first byte chooses the target (0 frames, 1 gzip, 2 zlib, 3 snappy; modulo 4); the
// rest is the peer's bytes. Frames arrive split after the second byte of the input so that a
// partial header is seen too.

#include <stddef.h>
#include <stdint.h>

#include <google/protobuf/stubs/logging.h>

#include "base/iobuf.h"
#include "base/logging.h"
#include "proto/zelno/rpc/policy/zelno_rpc_meta.pb.h"
#include "proto/zelno/rpc/testing/echo.pb.h"
#include "zelno-rpc/policy/gzip_compress.h"
#include "zelno-rpc/policy/most_common_message.h"
#include "zelno-rpc/policy/snappy_compress.h"
#include "zelno-rpc/policy/zelno_rpc_protocol.h"
#include "zelno-rpc/protocol.h"

namespace zelno {
namespace rpc {
namespace policy {
namespace {

void CutFrames(const uint8_t* data, size_t size) {
    base::IOBuf input;
    const size_t first = size < 2 ? size : 2;
    input.append(data, first);
    for (int round = 0; round < 2; ++round) {
        while (true) {
            ParseResult result = ParseRpcMessage(&input, nullptr, false, nullptr);
            if (result.error() == PARSE_ERROR_TRY_OTHERS && !input.empty()) {
                // A dropped frame may leave the next one; garbage ends the connection.
                char magic[4];
                if (input.copy_to(magic, 4) == 4 && memcmp(magic, "RERO", 4) == 0) {
                    continue;
                }
                break;
            }
            if (!result.is_ok()) {
                break;
            }
            MostCommonMessage* message = static_cast<MostCommonMessage*>(result.message());
            RpcMeta meta;
            if (ParsePbFromIOBuf(&meta, message->meta) && meta.has_attachment_size()) {
                const int64_t payload_size = static_cast<int64_t>(message->payload.size());
                if (meta.attachment_size() >= 0 && meta.attachment_size() <= payload_size) {
                    base::IOBuf body;
                    message->payload.cutn(&body, payload_size - meta.attachment_size());
                }
            }
            message->Destroy();
        }
        if (round == 0) {
            input.append(data + first, size - first);
        }
    }
}

void Decompress(int target, const uint8_t* data, size_t size) {
    base::IOBuf input;
    input.append(data, size);
    base::IOBuf out;
    testing::EchoResponse response;
    switch (target) {
    case 1:
        GzipDecompress(input, &out);
        GzipDecompress(input, &response);
        break;
    case 2:
        ZlibDecompress(input, &out);
        ZlibDecompress(input, &response);
        break;
    default:
        SnappyDecompress(input, &out);
        SnappyDecompress(input, &response);
        break;
    }
}

}  // namespace
}  // namespace policy
}  // namespace rpc
}  // namespace zelno

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        logging::SetMinLogLevel(logging::ZLOG_FATAL);
        // protobuf's complaints about broken messages are expected here by the million.
        google::protobuf::SetLogHandler(nullptr);
        return true;
    }();
    (void)quiet;
    if (size == 0) {
        return 0;
    }
    const int target = data[0] % 4;
    if (target == 0) {
        zelno::rpc::policy::CutFrames(data + 1, size - 1);
    } else {
        zelno::rpc::policy::Decompress(target, data + 1, size - 1);
    }
    return 0;
}
