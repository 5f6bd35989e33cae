// ReplyCache: makes a namespace's changing operations safe to retry. Every client request carries
// a RequestId (client node, log id, retry mark); a client whose call timed out sends the same id
// again with the retry mark, and the server answers it, where it can, without running the
// operation twice.
//
//   if (!cache.begin_request(id, id.retry(), &answer)) { reply(answer); return; }
//   ... run the operation ...
//   cache.end_request(id, id.retry(), true, ok ? &result : nullptr);
//
// begin_request: execute (true); or answer (false) with "in progress" (the id is being executed)
// or with the stored result of an earlier execution. Only retries search stored results; first
// attempts cost one shard lock and one insertion. A retry that executed leaves a sentinel until its
// result expires, so a late first attempt is answered from the store, not executed again.
//
// Results live in four generations rotated every half tovrafs_reply_cache_evict_duration_s: the
// active and the previous one are searched; a result is found for one to two periods after it was
// stored and removed (with its sentinels) at the third rotation. Ids being executed never expire.
//
// Every begin_request that returns true must be followed by exactly one end_request for the id.
// Any zthread may call; every shard has its own mutex and no two are ever held at once.

#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <vector>

#include <gflags/gflags_declare.h>

#include "common/repeated_timer.h"
#include "common/request_id.h"
#include "proto/namespace.pb.h"
#include "zthread/mutex.h"

DECLARE_int32(tovrafs_reply_cache_evict_duration_s);
DECLARE_int32(tovrafs_reply_cache_in_processing_shards);
DECLARE_int32(tovrafs_reply_cache_result_shards);
// Read by the callers on every request.
DECLARE_bool(tovrafs_namespace_enable_reply_cache);

namespace tovrafs {

class ReplyCache {
public:
    static const int CACHED_RESULT_SET_NUM = 4;

    struct Options {
        // The answer for an id being executed (the namespace: 11, "In progress").
        NsReplyCacheValue eagain_result;
    };

    ReplyCache();
    // Stops the eviction timer, waits for it, frees every shard.
    ~ReplyCache();

    // Once, before any request: reads the shard counts and starts the eviction timer.
    void init(Options& options);

    // true: the caller executes the request. false: it answers with *cached_result (written only
    // then).
    bool begin_request(const RequestId& request, bool retry_request,
                       NsReplyCacheValue* cached_result);
    // Once when the operation ends. user_request: the operation still holds the client's call
    // (false for a job rebuilt from the log on a replica). result: null when the operation failed.
    void end_request(const RequestId& request, bool retry_request, bool user_request,
                     NsReplyCacheValue* result);
    // One rotation of the generations; the eviction timer's job (public for tests).
    void evict_expired_cache();

    int active_index() const { return _active_index.load(); }

private:
    struct alignas(64) InProcessingSet {
        zthread::Mutex mutex;
        // false: being executed; true: a retry was executed and its result stored (sentinel).
        std::map<RequestId, bool> requests;
    };
    struct alignas(64) CachedResultSet {
        zthread::Mutex mutex;
        std::map<RequestId, NsReplyCacheValue> results;
        std::vector<RequestId> sentinels;
    };
    class EvictTimer : public RepeatedTimer<ReplyCache> {
    protected:
        void run_timer() override;
        bool interval_changed() override;
    };

    // The shards of a request, by its hash (hash_request_id, computed once per call).
    InProcessingSet* get_in_processing_set(uint32_t hash);
    CachedResultSet* get_cached_result_set(uint32_t hash, int index);
    static int prev_index(int index) {
        return (index + CACHED_RESULT_SET_NUM - 1) % CACHED_RESULT_SET_NUM;
    }
    // The stored result of the id in generation index into *out; false when none.
    bool find_result(const RequestId& request, uint32_t hash, int index, NsReplyCacheValue* out);

    Options _options;
    InProcessingSet* _in_processing_sets;
    CachedResultSet* _cached_result_sets[CACHED_RESULT_SET_NUM];
    std::atomic<int> _active_index;
    EvictTimer _evict_timer;
    uint32_t _in_processing_shards;
    uint32_t _cached_result_shards;

    ReplyCache(const ReplyCache&) = delete;
    ReplyCache& operator=(const ReplyCache&) = delete;
};

}  // namespace tovrafs
