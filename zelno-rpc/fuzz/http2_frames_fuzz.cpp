// libFuzzer target of the HTTP/2 frame layer: arbitrary bytes as the frames a peer sends after
// the preface, cut with ConsumeFrameHead and dispatched by type to the connection core (settings,
// PING, WINDOW_UPDATE, GOAWAY, streams opened, data received and reset), the padding and
// priority readers and the HPACK decoder. Whatever a peer sends must be handled or refused
// without a crash, and
//   - every handler reads exactly its frame's payload;
//   - a connection error moves the core to GOAWAY and nothing more is read;
//   - no window ever exceeds 2^31 - 1, and a writer never takes more than both windows hold.
// A broken property aborts the run.
//
// Input: byte 0 chooses the side (bit 0: client) and the largest frame this side accepts
// (bit 1: 16384 or 65536); the rest are frames.
//
// Built by the zelno-rpc CMakeLists (ctest runs it for a few seconds). For a long run under the
// address sanitizer see hpack_fuzz.cpp.

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/iobuf.h"
#include "zelno-rpc/fuzz/http2_fuzz_util.h"
#include "zelno-rpc/policy/http2_connection_core.h"

namespace zelno {
namespace rpc {
namespace policy {
namespace {

using fuzzutil::Check;

// Decodes a header block fragment through the connection's decoder, as a stream would; bytes of
// a field cut short are dropped here (a stream keeps them for its CONTINUATION).
bool DecodeFragment(H2ConnectionCore* core, base::IOBufBytesIterator& it, uint32_t size) {
    base::IOBuf fragment;
    it.append_and_forward(&fragment, size);
    base::IOBufBytesIterator field_it(fragment);
    HPacker::Header header;
    ssize_t n;
    while ((n = core->hpacker().Decode(field_it, &header)) > 0) {
    }
    return n == 0;
}

// HEADERS or DATA on a stream other than 0, `it` at its fragment.
H2Error DispatchStreamFrame(H2ConnectionCore* core, const H2FrameHead& head,
                            base::IOBufBytesIterator& it, uint32_t fragment_size,
                            base::IOBuf* out) {
    H2Error error = H2_NO_ERROR;
    if (head.type == H2_FRAME_HEADERS) {
        if (core->FindStream(head.stream_id) == nullptr && !core->is_client()) {
            H2StreamFlow* stream = new H2StreamFlow;
            error = core->OpenPeerStream(head.stream_id, stream);
            if (error != H2_NO_ERROR) {
                delete stream;
            }
        }
        // A refused stream's block is still decoded, to keep the decoder in step.
        if ((error == H2_NO_ERROR || error == H2_REFUSED_STREAM) &&
            !DecodeFragment(core, it, fragment_size)) {
            error = H2_COMPRESSION_ERROR;
        }
    } else {
        H2StreamFlow* stream = core->FindStream(head.stream_id);
        error = core->OnDataReceived(stream, fragment_size, out);
        if (error == H2_NO_ERROR && stream != nullptr && stream->stream_id() % 4 == 1) {
            // A writer answering on the stream.
            const int64_t stream_window = stream->remote_window_left();
            const int64_t connection_window = core->remote_connection_window_left();
            const int64_t taken = core->TakeSendWindow(stream, fragment_size * 3);
            // A window may be below zero after the peer shrank the initial window.
            Check(taken >= 0 && taken <= std::max<int64_t>(stream_window, 0) &&
                      taken <= std::max<int64_t>(connection_window, 0),
                  "taken within both windows");
        }
    }
    if (error == H2_FLOW_CONTROL_ERROR || error == H2_REFUSED_STREAM) {
        core->RemoveStream(head.stream_id);  // a stream error: RST_STREAM
        error = H2_NO_ERROR;
    }
    return error;
}

// One frame whose head is read; `it` at its payload. The error to report on the connection, or
// H2_NO_ERROR. Stream errors end the stream alone.
H2Error Dispatch(H2ConnectionCore* core, const H2FrameHead& head, base::IOBufBytesIterator& it,
                 base::IOBuf* out) {
    switch (head.type) {
    case H2_FRAME_SETTINGS:
        return core->OnSettings(head, it, out);
    case H2_FRAME_PING:
        return core->OnPing(head, it, out);
    case H2_FRAME_WINDOW_UPDATE: {
        bool window_opened = false;
        return core->OnWindowUpdate(head, it, &window_opened);
    }
    case H2_FRAME_GOAWAY: {
        std::vector<std::unique_ptr<H2StreamFlow>> cut_off;
        return core->OnGoAway(head, it, &cut_off);
    }
    case H2_FRAME_PRIORITY:
        return ConsumePriorityFrame(head, it);
    case H2_FRAME_RST_STREAM:
        if (head.payload_size != 4) {
            it.forward(head.payload_size);
            return H2_FRAME_SIZE_ERROR;
        }
        it.forward(4);
        core->RemoveStream(head.stream_id);
        return H2_NO_ERROR;
    case H2_FRAME_HEADERS:
    case H2_FRAME_DATA: {
        // Whatever happens below, the frame's payload is read to its end and no further.
        const size_t left_at_end = it.bytes_left() - head.payload_size;
        uint32_t fragment_size = 0;
        uint32_t pad_length = 0;
        H2Error error = H2_NO_ERROR;
        if (head.stream_id == 0) {
            error = H2_PROTOCOL_ERROR;
        } else if (!ConsumeH2PaddingAndPriority(head, it, &fragment_size, &pad_length)) {
            error = H2_FRAME_SIZE_ERROR;
        } else {
            error = DispatchStreamFrame(core, head, it, fragment_size, out);
        }
        it.forward(it.bytes_left() - left_at_end);
        return error;
    }
    default:
        // CONTINUATION without a stream to continue, PUSH_PROMISE and unknown types.
        it.forward(head.payload_size);
        return head.type == H2_FRAME_CONTINUATION || head.type == H2_FRAME_PUSH_PROMISE
                   ? H2_PROTOCOL_ERROR
                   : H2_NO_ERROR;
    }
}

}  // namespace
}  // namespace policy
}  // namespace rpc
}  // namespace zelno

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zelno::rpc::fuzzutil::PrepareFastRuns();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zelno::rpc;
    using namespace zelno::rpc::policy;
    if (size < 1) {
        return 0;
    }
    H2Settings local;
    local.max_frame_size = (data[0] & 2) ? 65536 : 16384;
    H2ConnectionCore core(data[0] & 1, local);
    Check(core.Init() == 0, "Init");
    core.SetReady();
    base::IOBuf input;
    input.append(data + 1, size - 1);
    base::IOBufBytesIterator it(input);
    base::IOBuf out;
    while (core.state() == H2_CONNECTION_READY) {
        H2FrameHead head;
        if (ConsumeFrameHead(it, core.local_settings().max_frame_size, &head) != PARSE_OK) {
            break;
        }
        const size_t left_after = it.bytes_left() - head.payload_size;
        const H2Error error = Dispatch(&core, head, it, &out);
        Check(it.bytes_left() == left_after, "the whole payload is read");
        Check(core.remote_connection_window_left() <= 0x7fffffff || error != H2_NO_ERROR,
              "connection window within bounds");
        if (error != H2_NO_ERROR) {
            core.OnConnectionError(error, &out);
            Check(core.state() == H2_CONNECTION_GOAWAY, "GOAWAY after a connection error");
        }
        // Credit rides on outgoing messages now and then.
        if (out.size() > 4096) {
            core.TakeConnectionCredit();
            out.clear();
        }
    }
    return 0;
}
