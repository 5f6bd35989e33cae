// Shortest round-trip output and correctly rounded parsing of doubles: ours beside the standard
// library's std::to_chars / std::from_chars on the same inputs.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/third_party/vorn_fp/vorn_fp.h"

namespace {

constexpr size_t kInputCount = 4096;

double FromBits(uint64_t bits) {
    double d;
    memcpy(&d, &bits, sizeof(d));
    return d;
}

// Doubles with uniformly random bits: every exponent equally likely, 17 digits typical.
const std::vector<double>& RandomBitsDoubles() {
    static const std::vector<double>* values = [] {
        auto* v = new std::vector<double>;
        std::mt19937_64 random(1);
        while (v->size() < kInputCount) {
            const double d = FromBits(random());
            if (std::isfinite(d)) {
                v->push_back(d);
            }
        }
        return v;
    }();
    return *values;
}

// Numbers as programs usually print them: a few digits, moderate magnitude.
const std::vector<double>& ShortDecimalDoubles() {
    static const std::vector<double>* values = [] {
        auto* v = new std::vector<double>;
        std::mt19937_64 random(2);
        for (size_t i = 0; i < kInputCount; ++i) {
            v->push_back(static_cast<double>(random() % 1000000) / std::pow(10.0, random() % 7));
        }
        return v;
    }();
    return *values;
}

std::vector<std::string> AsText(const std::vector<double>& values) {
    std::vector<std::string> texts;
    for (double d : values) {
        char buffer[32];
        vorn_fp::g_fmt(buffer, d);
        texts.push_back(buffer);
    }
    return texts;
}

const std::vector<double>& Inputs(int which) {
    return which == 0 ? RandomBitsDoubles() : ShortDecimalDoubles();
}

void BM_ShortestOurs(benchmark::State& state) {
    const std::vector<double>& values = Inputs(state.range(0));
    char buffer[32];
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vorn_fp::g_fmt(buffer, values[i++ % values.size()]));
    }
}

void BM_ShortestToChars(benchmark::State& state) {
    const std::vector<double>& values = Inputs(state.range(0));
    char buffer[32];
    size_t i = 0;
    for (auto _ : state) {
        auto result = std::to_chars(buffer, buffer + sizeof(buffer), values[i++ % values.size()]);
        benchmark::DoNotOptimize(result.ptr);
    }
}

void BM_ParseOurs(benchmark::State& state) {
    const std::vector<std::string> texts = AsText(Inputs(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vorn_fp::strtod(texts[i++ % texts.size()].c_str(), nullptr));
    }
}

void BM_ParseFromChars(benchmark::State& state) {
    const std::vector<std::string> texts = AsText(Inputs(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        const std::string& text = texts[i++ % texts.size()];
        double value;
        std::from_chars(text.data(), text.data() + text.size(), value);
        benchmark::DoNotOptimize(value);
    }
}

// Argument 0: random bits; 1: short decimals.
BENCHMARK(BM_ShortestOurs)->Arg(0)->Arg(1);
BENCHMARK(BM_ShortestToChars)->Arg(0)->Arg(1);
BENCHMARK(BM_ParseOurs)->Arg(0)->Arg(1);
BENCHMARK(BM_ParseFromChars)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
