// base::FlatMap beside std::unordered_map and absl::flat_hash_map: inserting, finding and erasing
// 64-bit keys, for a small table that stays in cache and a large one that does not.

#include <stdint.h>

#include <random>
#include <unordered_map>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>

#include "base/containers/flat_map.h"

namespace {

// Keys spread over the 64-bit range; FlatMap's integer hash is the identity, so the keys are
// mixed first as a caller with such keys would do.
struct MixedHasher {
    size_t operator()(uint64_t k) const {
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdULL;
        k ^= k >> 33;
        return k;
    }
};

std::vector<uint64_t> MakeKeys(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> keys(n);
    for (uint64_t& k : keys) {
        k = rng();
    }
    return keys;
}

// One adapter per map so the benchmark bodies are shared.
struct Flat {
    base::FlatMap<uint64_t, uint64_t, MixedHasher> map;
    Flat() { map.init(32, 80); }
    void insert(uint64_t k, uint64_t v) { map[k] = v; }
    bool find(uint64_t k) const { return map.seek(k) != nullptr; }
    void erase(uint64_t k) { map.erase(k); }
};

struct Unordered {
    std::unordered_map<uint64_t, uint64_t, MixedHasher> map;
    void insert(uint64_t k, uint64_t v) { map[k] = v; }
    bool find(uint64_t k) const { return map.find(k) != map.end(); }
    void erase(uint64_t k) { map.erase(k); }
};

struct Abseil {
    absl::flat_hash_map<uint64_t, uint64_t, MixedHasher> map;
    void insert(uint64_t k, uint64_t v) { map[k] = v; }
    bool find(uint64_t k) const { return map.find(k) != map.end(); }
    void erase(uint64_t k) { map.erase(k); }
};

template <typename Map>
void BM_Insert(benchmark::State& state) {
    const std::vector<uint64_t> keys = MakeKeys(state.range(0), 1);
    for (auto _ : state) {
        Map m;
        for (uint64_t k : keys) {
            m.insert(k, k);
        }
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(state.iterations() * keys.size());
}

template <typename Map>
void BM_Find(benchmark::State& state) {
    const std::vector<uint64_t> keys = MakeKeys(state.range(0), 2);
    const std::vector<uint64_t> misses = MakeKeys(state.range(0), 3);
    Map m;
    for (uint64_t k : keys) {
        m.insert(k, k);
    }
    for (auto _ : state) {
        size_t found = 0;
        for (size_t i = 0; i < keys.size(); ++i) {
            found += m.find(keys[i]);
            found += m.find(misses[i]);
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * keys.size() * 2);
}

// Fills the map once, then each iteration erases every key and inserts it again, so the table
// keeps its size and erase is measured together with the re-insertion it makes room for.
template <typename Map>
void BM_EraseInsert(benchmark::State& state) {
    const std::vector<uint64_t> keys = MakeKeys(state.range(0), 4);
    Map m;
    for (uint64_t k : keys) {
        m.insert(k, k);
    }
    for (auto _ : state) {
        for (uint64_t k : keys) {
            m.erase(k);
        }
        for (uint64_t k : keys) {
            m.insert(k, k);
        }
    }
    state.SetItemsProcessed(state.iterations() * keys.size() * 2);
}

#define MAP_BENCHMARKS(Map)                                          \
    BENCHMARK_TEMPLATE(BM_Insert, Map)->Arg(1000)->Arg(200000);      \
    BENCHMARK_TEMPLATE(BM_Find, Map)->Arg(1000)->Arg(200000);        \
    BENCHMARK_TEMPLATE(BM_EraseInsert, Map)->Arg(1000)->Arg(200000);

MAP_BENCHMARKS(Flat)
MAP_BENCHMARKS(Unordered)
MAP_BENCHMARKS(Abseil)

}  // namespace

BENCHMARK_MAIN();
