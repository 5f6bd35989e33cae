// RTMP chunk framing beside a plain copy of the same bytes: cutting 64 KiB messages into chunks of
// 128 bytes (the size every connection starts with) and 60,000 bytes (the size this system
// announces), reassembling them from the wire, and memcpy of the message bytes. Figures are MB/s
// of message body.

#include <string.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/iobuf.h"
#include "zelno-rpc/policy/rtmp_chunk.h"

namespace {

using zelno::rpc::policy::RtmpChunk;
using zelno::rpc::policy::RtmpChunkReader;
using zelno::rpc::policy::RtmpChunkWriteState;
using zelno::rpc::policy::RtmpMessageHeader;
using zelno::rpc::policy::SerializeRtmpMessage;

const uint32_t kMessageSize = 64 * 1024;
const int kMessagesPerRound = 16;

base::IOBuf MessageBody() {
    std::string bytes(kMessageSize, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 131 + 7);
    }
    base::IOBuf body;
    body.append(bytes);
    return body;
}

RtmpMessageHeader Header(uint32_t timestamp) {
    RtmpMessageHeader mh;
    mh.timestamp = timestamp;
    mh.message_length = kMessageSize;
    mh.message_type = 9;
    mh.stream_id = 1;
    return mh;
}

// The wire form of a round of messages on one chunk stream.
base::IOBuf Wire(uint32_t chunk_size) {
    const base::IOBuf body = MessageBody();
    RtmpChunkWriteState state;
    base::IOBuf wire;
    for (int i = 0; i < kMessagesPerRound; ++i) {
        base::IOBuf copy(body);
        SerializeRtmpMessage(&state, 4, chunk_size, Header(i * 40), &copy, &wire);
    }
    return wire;
}

void ChunkSizes(benchmark::internal::Benchmark* b) { b->Arg(128)->Arg(60000); }

void BM_RtmpChunkCut(benchmark::State& state) {
    const uint32_t chunk_size = (uint32_t)state.range(0);
    const base::IOBuf body = MessageBody();
    RtmpChunkWriteState write_state;
    uint32_t timestamp = 0;
    for (auto _ : state) {
        // As a socket writes them: each message becomes one output buffer.
        for (int i = 0; i < kMessagesPerRound; ++i) {
            base::IOBuf copy(body);
            base::IOBuf out;
            SerializeRtmpMessage(&write_state, 4, chunk_size, Header(timestamp += 40), &copy, &out);
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetBytesProcessed(state.iterations() * kMessagesPerRound * (int64_t)kMessageSize);
}
BENCHMARK(BM_RtmpChunkCut)->Apply(ChunkSizes);

void BM_RtmpChunkReassemble(benchmark::State& state) {
    const uint32_t chunk_size = (uint32_t)state.range(0);
    const base::IOBuf wire = Wire(chunk_size);
    for (auto _ : state) {
        state.PauseTiming();
        RtmpChunkReader reader;
        reader.set_chunk_size(chunk_size);
        base::IOBuf source(wire);
        RtmpChunk chunk;
        state.ResumeTiming();
        int messages = 0;
        while (!source.empty() && reader.ReadChunk(&source, &chunk) == zelno::rpc::PARSE_OK) {
            messages += chunk.is_message_complete;
        }
        if (messages != kMessagesPerRound) {
            state.SkipWithError("reassembly lost messages");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kMessagesPerRound * (int64_t)kMessageSize);
}
BENCHMARK(BM_RtmpChunkReassemble)->Apply(ChunkSizes);

// The peer: copying the same message bytes once with memcpy.
void BM_PlainCopy(benchmark::State& state) {
    const std::string source = MessageBody().to_string();
    std::vector<char> dest(source.size());
    for (auto _ : state) {
        for (int i = 0; i < kMessagesPerRound; ++i) {
            memcpy(dest.data(), source.data(), source.size());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(state.iterations() * kMessagesPerRound * (int64_t)kMessageSize);
}
BENCHMARK(BM_PlainCopy);

}  // namespace

BENCHMARK_MAIN();
