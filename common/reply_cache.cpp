#include "common/reply_cache.h"

#include <gflags/gflags.h>

#include <mutex>
#include <utility>

#include "base/logging.h"
#include "zelno-rpc/reloadable_flags.h"

DEFINE_int32(tovrafs_reply_cache_evict_duration_s, 60,
             "the duration to keep the results in reply cache, in seconds");
DEFINE_int32(tovrafs_reply_cache_in_processing_shards, 16384,
             "the number of shards for in processing requests in reply cache");
DEFINE_int32(tovrafs_reply_cache_result_shards, 65536,
             "the number of shards for cached results in reply cache");
DEFINE_bool(tovrafs_namespace_enable_reply_cache, true,
            "whether the reply cache is enabled or not");

namespace tovrafs {
namespace {

// The eviction period is a 32-bit count of milliseconds (half the duration).
const int32_t kMaxEvictDurationS = 4294967;

bool validate_evict_duration(const char* flag_name, int32_t value) {
    if (value <= 0 || value > kMaxEvictDurationS) {
        LOG(ERROR) << "Invalid value " << value << " of " << flag_name << ": 1 to "
                   << kMaxEvictDurationS << " seconds";
        return false;
    }
    return true;
}

// A shard count of 0 would leave no shard to pick.
const bool kEvictDurationChecked = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_tovrafs_reply_cache_evict_duration_s, validate_evict_duration);
const bool kInProcessingShardsChecked = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_tovrafs_reply_cache_in_processing_shards, zelno::rpc::PositiveInteger);
const bool kResultShardsChecked = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_tovrafs_reply_cache_result_shards, zelno::rpc::PositiveInteger);

int evict_period_ms() {
    return static_cast<int>(static_cast<int64_t>(FLAGS_tovrafs_reply_cache_evict_duration_s) *
                            1000 / 2);
}

}  // namespace

void ReplyCache::EvictTimer::run_timer() { _owner->evict_expired_cache(); }

bool ReplyCache::EvictTimer::interval_changed() {
    const int period = evict_period_ms();
    if (period == _timeout_ms) {
        return false;
    }
    _timeout_ms = period;
    return true;
}

ReplyCache::ReplyCache()
    : _in_processing_sets(nullptr),
      _cached_result_sets{nullptr, nullptr, nullptr, nullptr},
      _active_index(CACHED_RESULT_SET_NUM - 1),
      _in_processing_shards(0),
      _cached_result_shards(0) {}

ReplyCache::~ReplyCache() {
    _evict_timer.destroy();
    _evict_timer.join();
    delete[] _in_processing_sets;
    for (CachedResultSet* generation : _cached_result_sets) {
        delete[] generation;
    }
}

void ReplyCache::init(Options& options) {
    _active_index.store(CACHED_RESULT_SET_NUM - 1);
    _options = options;
    _in_processing_shards = static_cast<uint32_t>(FLAGS_tovrafs_reply_cache_in_processing_shards);
    _cached_result_shards = static_cast<uint32_t>(FLAGS_tovrafs_reply_cache_result_shards);
    _in_processing_sets = new InProcessingSet[_in_processing_shards];
    for (CachedResultSet*& generation : _cached_result_sets) {
        generation = new CachedResultSet[_cached_result_shards];
    }
    CHECK(0 == _evict_timer.init(this, FLAGS_tovrafs_reply_cache_evict_duration_s * 1000 / 2));
    _evict_timer.start();
}

ReplyCache::InProcessingSet* ReplyCache::get_in_processing_set(uint32_t hash) {
    return &_in_processing_sets[hash % _in_processing_shards];
}

ReplyCache::CachedResultSet* ReplyCache::get_cached_result_set(uint32_t hash, int index) {
    return &_cached_result_sets[index][hash % _cached_result_shards];
}

bool ReplyCache::find_result(const RequestId& request, uint32_t hash, int index,
                             NsReplyCacheValue* out) {
    CachedResultSet* set = get_cached_result_set(hash, index);
    std::lock_guard<zthread::Mutex> guard(set->mutex);
    auto it = set->results.find(request);
    if (it == set->results.end()) {
        return false;
    }
    out->CopyFrom(it->second);
    return true;
}

bool ReplyCache::begin_request(const RequestId& request, bool retry_request,
                               NsReplyCacheValue* cached_result) {
    const uint32_t hash = hash_request_id(request);
    InProcessingSet* in_processing = get_in_processing_set(hash);
    bool inserted_here = false;
    bool being_executed = false;
    {
        std::lock_guard<zthread::Mutex> guard(in_processing->mutex);
        auto it = in_processing->requests.find(request);
        if (it == in_processing->requests.end()) {
            in_processing->requests.emplace(request, false);
            if (!retry_request) {
                return true;  // first attempts never search the results
            }
            inserted_here = true;
        } else {
            being_executed = !it->second;
        }
    }
    if (being_executed) {
        cached_result->CopyFrom(_options.eagain_result);
        return false;
    }
    // The active generation and the one active during the previous period.
    const int active = _active_index.load();
    if (!find_result(request, hash, active, cached_result) &&
        !find_result(request, hash, (active + 1) % CACHED_RESULT_SET_NUM, cached_result)) {
        return true;
    }
    if (inserted_here) {
        std::lock_guard<zthread::Mutex> guard(in_processing->mutex);
        in_processing->requests.erase(request);
    }
    return false;
}

void ReplyCache::end_request(const RequestId& request, bool retry_request, bool user_request,
                             NsReplyCacheValue* result) {
    const uint32_t hash = hash_request_id(request);
    if (result != nullptr) {
        const int active = _active_index.load();
        CachedResultSet* set = get_cached_result_set(hash, active);
        std::lock_guard<zthread::Mutex> guard(set->mutex);
        set->results[request].CopyFrom(*result);
        if (retry_request) {
            set->sentinels.push_back(request);
        }
    }
    InProcessingSet* in_processing = get_in_processing_set(hash);
    std::lock_guard<zthread::Mutex> guard(in_processing->mutex);
    if (result != nullptr && retry_request) {
        in_processing->requests[request] = true;
        return;
    }
    if (user_request) {
        auto it = in_processing->requests.find(request);
        if (it != in_processing->requests.end() && !it->second) {
            in_processing->requests.erase(it);
        }
    }
}

void ReplyCache::evict_expired_cache() {
    const int active = prev_index(_active_index.load());
    _active_index.store(active, std::memory_order_seq_cst);
    // The generation that becomes active at the next rotation: never searched, never written.
    const int cleared = prev_index(active);
    if (_cached_result_shards == 0) {
        return;
    }
    CachedResultSet* generation = _cached_result_sets[cleared];
    for (uint32_t i = 0; i < _cached_result_shards; ++i) {
        std::map<RequestId, NsReplyCacheValue> results;
        std::vector<RequestId> sentinels;
        {
            std::lock_guard<zthread::Mutex> guard(generation[i].mutex);
            results.swap(generation[i].results);
            sentinels.swap(generation[i].sentinels);
        }
        for (const RequestId& id : sentinels) {
            InProcessingSet* in_processing = get_in_processing_set(hash_request_id(id));
            std::lock_guard<zthread::Mutex> guard(in_processing->mutex);
            in_processing->requests.erase(id);
        }
    }
}

}  // namespace tovrafs
