// raft::NodeImpl: the follower's cache of append-entries calls that arrived ahead of a gap, as a
// leader with several calls in flight can make them. A parked call gets no answer until the gap
// before it is filled, the oldest parked call has waited a quarter election timeout, the cache
// overflows or is cleared; then it goes through the normal handler again, which never parks it
// twice.

#include <gflags/gflags.h>

#include <algorithm>

#include "base/clock.h"
#include "base/logging.h"
#include "raft/node.h"
#include "zelno-rpc/closure_guard.h"

namespace raft {

DECLARE_bool(raft_enable_append_entries_cache);
DECLARE_int32(raft_max_append_entries_cache_size);

// The argument of one armed timeout; holds a node reference until the timeout handler frees it.
struct AppendEntriesCacheTimerArg {
    NodeImpl* node;
    int64_t timer_version;
    int64_t cache_version;
    int64_t timer_start_ms;
};

namespace {

int64_t wall_time_ms() { return base::gettimeofday_us() / 1000; }

int64_t last_index_of(const AppendEntriesRequest* request) {
    return request->prev_log_index() + request->entries_size();
}

}  // namespace

bool NodeImpl::handle_out_of_order_append_entries(zelno::rpc::Controller* cntl,
                                                  const AppendEntriesRequest* request,
                                                  AppendEntriesResponse* response,
                                                  google::protobuf::Closure* done,
                                                  int64_t local_last_index) {
    if (!FLAGS_raft_enable_append_entries_cache ||
        local_last_index >= request->prev_log_index() || request->entries_size() == 0) {
        return false;
    }
    if (_append_entries_cache == nullptr) {
        _append_entries_cache = new AppendEntriesCache(this, ++_append_entries_cache_version);
    }
    AppendEntriesRpc* rpc = new AppendEntriesRpc;
    rpc->cntl = cntl;
    rpc->request = request;
    rpc->response = response;
    rpc->done = done;
    rpc->receive_time_ms = wall_time_ms();
    return _append_entries_cache->store(rpc);
}

void NodeImpl::check_append_entries_cache(int64_t local_last_index) {
    if (_append_entries_cache == nullptr) {
        return;
    }
    if (!_append_entries_cache->empty()) {
        _append_entries_cache->process_runable_rpcs(local_last_index);
    }
    if (_append_entries_cache->empty()) {
        delete _append_entries_cache;
        _append_entries_cache = nullptr;
    }
}

void NodeImpl::clear_append_entries_cache() {
    if (_append_entries_cache == nullptr) {
        return;
    }
    _append_entries_cache->clear();
    delete _append_entries_cache;
    _append_entries_cache = nullptr;
}

void* NodeImpl::handle_append_entries_from_cache(void* arg) {
    HandleAppendEntriesFromCacheArg* batch = static_cast<HandleAppendEntriesFromCacheArg*>(arg);
    NodeImpl* node = batch->node;
    while (!batch->rpcs.empty()) {
        AppendEntriesRpc* rpc = batch->rpcs.head()->value();
        rpc->RemoveFromList();
        node->handle_append_entries_request(rpc->cntl, rpc->request, rpc->response, rpc->done,
                                            true);
        delete rpc;
    }
    node->Release();
    delete batch;
    return nullptr;
}

void NodeImpl::on_append_entries_cache_timedout(void* arg) {
    zthread_t tid;
    if (zthread_start_background(&tid, nullptr, handle_append_entries_cache_timedout, arg) != 0) {
        PLOG(ERROR) << "Fail to start zthread";
        handle_append_entries_cache_timedout(arg);
    }
}

void* NodeImpl::handle_append_entries_cache_timedout(void* arg) {
    AppendEntriesCacheTimerArg* timer_arg = static_cast<AppendEntriesCacheTimerArg*>(arg);
    NodeImpl* node = timer_arg->node;
    {
        NodeLock lck(node->_mutex);
        AppendEntriesCache* cache = node->_append_entries_cache;
        if (cache != nullptr && cache->cache_version() == timer_arg->cache_version) {
            cache->do_handle_append_entries_cache_timedout(timer_arg->timer_version,
                                                           timer_arg->timer_start_ms);
            if (cache->empty()) {
                delete cache;
                node->_append_entries_cache = nullptr;
            }
        }
    }
    delete timer_arg;
    node->Release();
    return nullptr;
}

// ---- the cache ----

NodeImpl::AppendEntriesCache::~AppendEntriesCache() {
    // The node empties a cache before it deletes it; a call left here would never be answered.
    CHECK(_rpc_map.empty());
}

int64_t NodeImpl::AppendEntriesCache::first_index() const {
    CHECK(!_rpc_map.empty());
    return _rpc_map.begin()->first + 1;
}

bool NodeImpl::AppendEntriesCache::store(AppendEntriesRpc* rpc) {
    const int64_t key = rpc->request->prev_log_index();
    if (!_rpc_map.empty()) {
        // Two parked calls never cover one index: the leader has started over, so everything
        // parked goes back to the handler first.
        auto next = _rpc_map.lower_bound(key);
        bool overlaps = next != _rpc_map.end() && next->first < last_index_of(rpc->request);
        if (next != _rpc_map.begin() && last_index_of(std::prev(next)->second->request) > key) {
            overlaps = true;
        }
        if (overlaps) {
            clear();
        }
    }
    _rpc_queue.Append(rpc);
    _rpc_map.emplace(key, rpc);
    if (_rpc_map.size() == 1 && !start_timer()) {
        clear();
        return true;
    }
    if (_rpc_map.size() > size_t(FLAGS_raft_max_append_entries_cache_size)) {
        HandleAppendEntriesFromCacheArg* batch = new HandleAppendEntriesFromCacheArg;
        while (_rpc_map.size() > size_t(FLAGS_raft_max_append_entries_cache_size)) {
            auto largest = std::prev(_rpc_map.end());
            AppendEntriesRpc* evicted = largest->second;
            _rpc_map.erase(largest);
            evicted->RemoveFromList();
            batch->rpcs.Append(evicted);
        }
        start_to_handle(batch);
    }
    return true;
}

void NodeImpl::AppendEntriesCache::process_runable_rpcs(int64_t local_last_index) {
    CHECK(!_rpc_map.empty());
    CHECK(!_rpc_queue.empty());
    HandleAppendEntriesFromCacheArg* batch = nullptr;
    for (auto it = _rpc_map.begin(); it != _rpc_map.end() && it->first <= local_last_index;) {
        AppendEntriesRpc* rpc = it->second;
        it = _rpc_map.erase(it);
        rpc->RemoveFromList();
        if (batch == nullptr) {
            batch = new HandleAppendEntriesFromCacheArg;
        }
        batch->rpcs.Append(rpc);
        local_last_index = last_index_of(rpc->request);
    }
    if (batch != nullptr) {
        start_to_handle(batch);
    }
    if (_rpc_map.empty()) {
        stop_timer();
    }
}

void NodeImpl::AppendEntriesCache::clear() {
    VLOG(89) << "node " << _node->_group_id << ":" << _node->_server_id
             << " clear append entries cache";
    stop_timer();
    HandleAppendEntriesFromCacheArg* batch = new HandleAppendEntriesFromCacheArg;
    while (!_rpc_queue.empty()) {
        AppendEntriesRpc* rpc = _rpc_queue.head()->value();
        rpc->RemoveFromList();
        batch->rpcs.Append(rpc);
    }
    _rpc_map.clear();
    if (batch->rpcs.empty()) {
        delete batch;
        return;
    }
    start_to_handle(batch);
}

void NodeImpl::AppendEntriesCache::ack_fail(AppendEntriesRpc* rpc) {
    rpc->cntl->SetFailed(EINVAL, "Fail to handle out-of-order requests");
    rpc->done->Run();
    delete rpc;
}

void NodeImpl::AppendEntriesCache::start_to_handle(HandleAppendEntriesFromCacheArg* arg) {
    _node->AddRef();
    arg->node = _node;
    zthread_t tid;
    if (zthread_start_background(&tid, nullptr, handle_append_entries_from_cache, arg) != 0) {
        PLOG(ERROR) << "Fail to start zthread";
        while (!arg->rpcs.empty()) {
            AppendEntriesRpc* rpc = arg->rpcs.head()->value();
            rpc->RemoveFromList();
            ack_fail(rpc);
        }
        _node->Release();
        delete arg;
    }
}

bool NodeImpl::AppendEntriesCache::start_timer() {
    ++_timer_version;
    AppendEntriesCacheTimerArg* arg = new AppendEntriesCacheTimerArg;
    arg->node = _node;
    arg->timer_version = _timer_version;
    arg->cache_version = _cache_version;
    arg->timer_start_ms = _rpc_queue.head()->value()->receive_time_ms;
    const int64_t timeout_ms = std::max(1, _node->_options.election_timeout_ms / 4);
    const int64_t due_us = (arg->timer_start_ms + timeout_ms) * 1000;
    timespec due;
    due.tv_sec = due_us / 1000000;
    due.tv_nsec = (due_us % 1000000) * 1000;
    _node->AddRef();
    if (zthread_timer_add(&_timer, due, on_append_entries_cache_timedout, arg) != 0) {
        LOG(ERROR) << "Fail to add timer";
        _timer = 0;
        _timer_arg = nullptr;
        delete arg;
        _node->Release();
        return false;
    }
    _timer_arg = arg;
    return true;
}

void NodeImpl::AppendEntriesCache::stop_timer() {
    if (_timer == 0) {
        return;
    }
    ++_timer_version;
    if (zthread_timer_del(_timer) == 0) {
        // The callback will not run: its argument and reference are ours to drop.
        delete _timer_arg;
        _node->Release();
    }
    _timer = 0;
    _timer_arg = nullptr;
}

void NodeImpl::AppendEntriesCache::do_handle_append_entries_cache_timedout(
    int64_t timer_version, int64_t timer_start_ms) {
    if (timer_version != _timer_version) {
        return;
    }
    CHECK(!_rpc_map.empty());
    CHECK(!_rpc_queue.empty());
    if (timer_start_ms >= _rpc_queue.head()->value()->receive_time_ms || !start_timer()) {
        clear();
    }
}

}  // namespace raft
