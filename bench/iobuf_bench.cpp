// base::IOBuf beside absl::Cord, the rope of Abseil, on the same work with pieces of 1 KiB to
// 1 MiB: appending bytes (both copy them into their own memory), appending a shared buffer, copying
// a buffer, and cutting a piece off the front into another buffer.

#include <stddef.h>

#include <string>

#include <absl/strings/cord.h>
#include <benchmark/benchmark.h>

#include "base/iobuf.h"

namespace {

const std::string& Piece(size_t n) {
    static std::string bytes = [] {
        std::string s(1 << 20, '\0');
        for (size_t i = 0; i < s.size(); ++i) {
            s[i] = static_cast<char>(i * 131 + 7);
        }
        return s;
    }();
    static std::string piece;
    piece.assign(bytes.data(), n);
    return piece;
}

void PieceSizes(benchmark::internal::Benchmark* b) { b->RangeMultiplier(8)->Range(1 << 10, 1 << 20); }

void BM_IOBufAppendBytes(benchmark::State& state) {
    const std::string& piece = Piece(state.range(0));
    for (auto _ : state) {
        base::IOBuf buf;
        buf.append(piece.data(), piece.size());
        benchmark::DoNotOptimize(buf);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_CordAppendBytes(benchmark::State& state) {
    const std::string& piece = Piece(state.range(0));
    for (auto _ : state) {
        absl::Cord cord;
        cord.Append(absl::string_view(piece));
        benchmark::DoNotOptimize(cord);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_IOBufAppendShared(benchmark::State& state) {
    base::IOBuf source;
    source.append(Piece(state.range(0)));
    for (auto _ : state) {
        base::IOBuf buf;
        buf.append(source);
        buf.append(source);
        benchmark::DoNotOptimize(buf);
    }
}

void BM_CordAppendShared(benchmark::State& state) {
    const absl::Cord source(Piece(state.range(0)));
    for (auto _ : state) {
        absl::Cord cord;
        cord.Append(source);
        cord.Append(source);
        benchmark::DoNotOptimize(cord);
    }
}

void BM_IOBufCopy(benchmark::State& state) {
    base::IOBuf source;
    source.append(Piece(state.range(0)));
    for (auto _ : state) {
        base::IOBuf copy(source);
        benchmark::DoNotOptimize(copy);
    }
}

void BM_CordCopy(benchmark::State& state) {
    const absl::Cord source(Piece(state.range(0)));
    for (auto _ : state) {
        absl::Cord copy(source);
        benchmark::DoNotOptimize(copy);
    }
}

// Cuts a piece off the front of a buffer four pieces long and puts it back at the end, so the
// buffer keeps its size.
void BM_IOBufCut(benchmark::State& state) {
    const size_t n = state.range(0);
    base::IOBuf buf;
    for (int i = 0; i < 4; ++i) {
        buf.append(Piece(n));
    }
    for (auto _ : state) {
        base::IOBuf front;
        buf.cutn(&front, n);
        buf.append(front.movable());
    }
    state.SetBytesProcessed(state.iterations() * n);
}

void BM_CordCut(benchmark::State& state) {
    const size_t n = state.range(0);
    absl::Cord cord;
    for (int i = 0; i < 4; ++i) {
        cord.Append(absl::string_view(Piece(n)));
    }
    for (auto _ : state) {
        absl::Cord front = cord.Subcord(0, n);
        cord.RemovePrefix(n);
        cord.Append(std::move(front));
    }
    state.SetBytesProcessed(state.iterations() * n);
}

BENCHMARK(BM_IOBufAppendBytes)->Apply(PieceSizes);
BENCHMARK(BM_CordAppendBytes)->Apply(PieceSizes);
BENCHMARK(BM_IOBufAppendShared)->Apply(PieceSizes);
BENCHMARK(BM_CordAppendShared)->Apply(PieceSizes);
BENCHMARK(BM_IOBufCopy)->Apply(PieceSizes);
BENCHMARK(BM_CordCopy)->Apply(PieceSizes);
BENCHMARK(BM_IOBufCut)->Apply(PieceSizes);
BENCHMARK(BM_CordCut)->Apply(PieceSizes);

}  // namespace

BENCHMARK_MAIN();
