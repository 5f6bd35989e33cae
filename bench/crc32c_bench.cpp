// CRC-32C throughput of our paths beside ISA-L's crc32_iscsi, the same checksum from Intel's
// storage acceleration library, on 4 KiB and 1 MiB buffers. BM_Ours is what Extend picks on this
// processor; the others are each path on its own.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <isa-l/crc.h>

#include "base/crc32c.h"

namespace {

const std::vector<char>& Buffer() {
    static std::vector<char> buffer = [] {
        std::vector<char> bytes(1 << 20);
        std::mt19937 random(1);
        for (char& c : bytes) {
            c = static_cast<char>(random());
        }
        return bytes;
    }();
    return buffer;
}

// ISA-L takes and returns the register value without the inversions of the standard checksum.
uint32_t IsalCrc32c(uint32_t crc, const char* data, size_t n) {
    return ~crc32_iscsi(reinterpret_cast<unsigned char*>(const_cast<char*>(data)),
                        static_cast<int>(n), ~crc);
}

template <uint32_t (*Extend)(uint32_t, const char*, size_t)>
void BM_Crc32c(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0));
    const char* data = Buffer().data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Extend(0, data, size));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_Ours(benchmark::State& state) { BM_Crc32c<base::crc32c::Extend>(state); }

void BM_OursFolding(benchmark::State& state) {
    if (!base::crc32c::IsFoldingSupported()) {
        state.SkipWithError("the processor cannot fold with 512-bit carry-less multiplication");
        return;
    }
    BM_Crc32c<base::crc32c::ExtendWithFolding>(state);
}

void BM_OursHardware(benchmark::State& state) {
    if (!base::crc32c::IsFastCrc32Supported()) {
        state.SkipWithError("the processor has no SSE4.2");
        return;
    }
    BM_Crc32c<base::crc32c::ExtendWithHardware>(state);
}

void BM_OursTable(benchmark::State& state) { BM_Crc32c<base::crc32c::ExtendWithTable>(state); }

void BM_IsalCrc32Iscsi(benchmark::State& state) { BM_Crc32c<IsalCrc32c>(state); }

BENCHMARK(BM_Ours)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_OursFolding)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_OursHardware)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_OursTable)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_IsalCrc32Iscsi)->Arg(4 << 10)->Arg(1 << 20);

}  // namespace

int main(int argc, char** argv) {
    // A ratio means nothing unless the peer computes the same checksum.
    const char check[] = "123456789";
    if (IsalCrc32c(0, check, 9) != base::crc32c::Value(check, 9)) {
        fprintf(stderr, "ISA-L's crc32_iscsi disagrees with ours on \"123456789\"\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
