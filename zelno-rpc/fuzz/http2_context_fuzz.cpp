// libFuzzer target of the "h2" protocol's connection context: arbitrary bytes, cut into reads at
// arbitrary points, go through ParseH2Message on a server or a client connection, as the input
// messenger hands them over. Requests that complete are answered through the context's writer
// side (headers, a body of a chosen size that may wait for window, gRPC-style trailers), so that
// WINDOW_UPDATE and SETTINGS frames that follow flush queued data. Whatever a peer sends must
// fail at most its own connection: a failed check (a FATAL log) or a sanitizer report stops the
// run.
//
// Input: byte 0 chooses the side (bit 0: client), whether the preface is sent first (bit 1,
// server side) and the size of response bodies (bits 2-7, times 4 KiB); then chunks follow, each
// a length byte and up to that many bytes, each delivered as one read.
//
// Built by the zelno-rpc CMakeLists (ctest runs it for a few seconds). Long run under the address
// sanitizer: a clang build with -DTOVRA_SANITIZER=address, then
// `http2_context_fuzz -max_total_time=600 corpus zelno-rpc/fuzz/http2_context_seeds`.

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/iobuf.h"
#include "base/logging.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/input_messenger.h"
#include "zelno-rpc/policy/http2_frame.h"
#include "zelno-rpc/policy/http2_rpc_protocol.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/socket.h"

namespace zelno {
namespace rpc {
namespace policy {
namespace {

struct Fixture {
    Server* server;
};

Fixture Init() {
    logging::FLAGS_crash_on_fatal_log = true;
    logging::FLAGS_min_log_level = logging::ZLOG_FATAL;
    GlobalInitializeOrDie();
    Fixture f;
    f.server = new Server;  // never started: the context only reads its options
    return f;
}

// Answers a finished request on its stream; the frames written are dropped.
void Answer(H2Context* ctx, H2StreamContext* request, size_t body_size) {
    std::vector<HPacker::Header> headers = {{":status", "200"},
                                            {"content-type", "application/grpc"}};
    base::IOBuf body;
    body.append(std::string(body_size, 'b'));
    std::vector<HPacker::Header> trailers = {{"grpc-status", "0"}};
    base::IOBuf out;
    ctx->AppendMessage(&out, request->stream_id(), headers, &body, &trailers);
}

}  // namespace
}  // namespace policy
}  // namespace rpc
}  // namespace zelno

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zelno::rpc;
    using namespace zelno::rpc::policy;
    static const Fixture fixture = Init();
    if (size == 0) {
        return 0;
    }
    const uint8_t mode = data[0];
    const bool is_client = mode & 1;
    const size_t body_size = static_cast<size_t>(mode >> 2) * 4096;

    // Writes go to /dev/null: they succeed and are never read back.
    SocketOptions options;
    options.fd = open("/dev/null", O_WRONLY);
    if (options.fd < 0) {
        abort();
    }
    options.user = is_client ? get_or_new_client_side_messenger() : nullptr;
    SocketId id;
    if (Socket::Create(options, &id) != 0) {
        abort();
    }
    SocketUniquePtr socket;
    if (Socket::Address(id, &socket) != 0) {
        abort();
    }
    const void* arg = is_client ? nullptr : fixture.server;
    base::IOBuf source;
    if (!is_client && (mode & 2)) {
        source.append(H2_CONNECTION_PREFACE_PREFIX, H2_CONNECTION_PREFACE_PREFIX_SIZE);
    }
    bool failed = false;
    size_t pos = 1;
    while (pos < size && !failed) {
        const size_t length = std::min<size_t>(data[pos], size - pos - 1);
        ++pos;
        source.append(data + pos, length);
        pos += length;
        while (!failed) {
            ParseResult result = ParseH2Message(&source, socket.get(), false, arg);
            if (!result.is_ok()) {
                failed = result.error() != PARSE_ERROR_NOT_ENOUGH_DATA;
                break;
            }
            H2StreamContext* request = static_cast<H2StreamContext*>(result.message());
            H2Context* ctx = static_cast<H2Context*>(socket->parsing_context());
            if (request != nullptr && ctx != nullptr && !is_client) {
                Answer(ctx, request, body_size);
            }
            if (request != nullptr) {
                request->Destroy();
            }
        }
    }
    socket->SetFailed();
    return 0;
}
