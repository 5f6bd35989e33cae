#include "metaserver/zobs_objects_queue.h"

#include <errno.h>

#include <mutex>
#include <utility>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/logging.h"
#include "common/closure_helper.h"
#include "metaserver/subtree_iterator.h"
#include "metaserver/zobs_executor.h"
#include "raft/util.h"

DEFINE_int32(tovrafs_zobs_list_objects_batch_size, 1024, "the batch size of zobs list objects");
DEFINE_bool(tovrafs_check_zobs_same_path_file_and_dir, true,
            "if check same path between file and dir, defualt true");
DEFINE_int32(tovrafs_check_zobs_same_path_file_and_dir_window, 1000,
             "max kept dir window num for check zobs same path between file and dir");

namespace tovrafs {
namespace {

// A waiter wakes at least this often to look at the queue again, so no wait is unbounded.
const int64_t kWaitSliceUs = 1000000;

bool is_directory_key(const std::string& key) { return !key.empty() && key.back() == '/'; }

// Whether a relative key names a path below the prefix: components (the directory marker's
// trailing "/" aside) that are not empty, ".", ".." and hold no NUL byte. The local tree cannot
// hold such names, and a later join with the prefix would leave the subtree.
bool is_relative_path(const std::string& key) {
    const size_t end = is_directory_key(key) ? key.size() - 1 : key.size();
    size_t begin = 0;
    for (;;) {
        size_t slash = key.find('/', begin);
        if (slash == std::string::npos || slash > end) {
            slash = end;
        }
        const size_t length = slash - begin;
        if (length == 0 || (length == 1 && key[begin] == '.') ||
            (length == 2 && key[begin] == '.' && key[begin + 1] == '.') ||
            key.find('\0', begin) < slash) {
            return false;
        }
        if (slash == end) {
            return true;
        }
        begin = slash + 1;
    }
}

}  // namespace

ZobsObjectsQueue::ZobsObjectsQueue(uint64_t nsid, const std::string& prefix, uint8_t mode)
    : _nsid(nsid),
      _prefix(normalize_object_prefix(prefix)),
      _mode(mode),
      _flying(true),
      _eof(false),
      _tid(new_task()),
      _get_id(0),
      _last_query_timestamp(-1) {
    const int32_t window = FLAGS_tovrafs_check_zobs_same_path_file_and_dir_window;
    _zobs_recent_dir_names_set.reserve(window > 0 ? static_cast<size_t>(window) + 1 : 1);
}

ZobsObjectsQueue::~ZobsObjectsQueue() { cancel_task(_tid); }

void ZobsObjectsQueue::stop() { cancel_task(_tid); }

int64_t ZobsObjectsQueue::last_query_timestamp() {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    return _last_query_timestamp;
}

void ZobsObjectsQueue::get_objects_from_zobs() {
    FetchingContext* context = new FetchingContext;
    TaskId tid;
    uint64_t nsid;
    std::string prefix;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        context->marker = _marker;
        tid = _tid;
        nsid = _nsid;
        prefix = _prefix;
    }
    AddRef();  // the batch's reference, dropped by its completion
    raft::Closure* done = create_closure([this, context](const base::Status& st) {
        on_objects_fetched(context, st);
    });
    const int32_t batch_size = FLAGS_tovrafs_zobs_list_objects_batch_size;
    list_objects(tid, nsid, true, prefix, context->marker,
                 static_cast<size_t>(batch_size > 0 ? batch_size : 1), &context->objects,
                 &context->next_marker, done);
}

bool ZobsObjectsQueue::file_object(ZOBSObjectSummary* object) {
    const bool is_directory = is_directory_key(object->key);
    if (is_directory ? !(_mode & SubtreeIterator::ITERATE_DIRECTORY)
                     : !(_mode & SubtreeIterator::ITERATE_FILE)) {
        return false;
    }
    if (object->key.compare(0, _prefix.size(), _prefix) != 0) {
        LOG(WARNING) << "meta sync job on " << _nsid << ":" << _prefix << " ignore object "
                     << object->key << " outside the prefix";
        return false;
    }
    object->key.erase(0, _prefix.size());
    if (object->key.empty()) {
        LOG(NOTICE) << "meta sync job on " << _nsid << " skip prefix dir:" << _prefix
                    << ", etag:" << object->etag;
        return false;
    }
    if (!is_relative_path(object->key)) {
        LOG(WARNING) << "meta sync job on " << _nsid << ":" << _prefix << " ignore object "
                     << object->key;
        return false;
    }
    if (FLAGS_tovrafs_check_zobs_same_path_file_and_dir && is_directory) {
        _zobs_recent_dir_names.push_back(object->key);
        _zobs_recent_dir_names_set.insert(object->key);
        if (static_cast<int64_t>(_zobs_recent_dir_names.size()) >
            FLAGS_tovrafs_check_zobs_same_path_file_and_dir_window) {
            _zobs_recent_dir_names_set.erase(_zobs_recent_dir_names.front());
            _zobs_recent_dir_names.pop_front();
        }
    }
    _object_summaries.push_back(std::move(*object));
    return true;
}

void ZobsObjectsQueue::on_objects_fetched(FetchingContext* context, const base::Status& st) {
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        if (!st.ok()) {
            if (st.error_code() == ECANCELED) {
                VLOG(87) << "namespace " << _nsid << " stopped listing objects, marker "
                         << context->marker;
            } else {
                LOG(WARNING) << "namespace " << _nsid
                             << " fail to batch fetch objects from zobs, marker "
                             << context->marker;
            }
            _status = st;
        }
        if (_status.ok()) {
            bool added = false;
            for (ZOBSObjectSummary& object : context->objects) {
                added = file_object(&object) || added;
            }
            _marker.swap(context->next_marker);
            context->next_marker.clear();
            if (_marker.empty()) {
                _eof = true;
            }
            if (added) {
                _last_query_timestamp = base::gettimeofday_us();
            }
        }
        delete context;
        _flying = false;
        for (auto& waiter : _wait_dones) {
            waiter.second->Run();
        }
        // Each waiter is woken once; it looks at the queue again under a new id.
        _wait_dones.clear();
    }
    Release();
}

base::Status ZobsObjectsQueue::get_object(ZOBSObjectSummary*& object) {
    for (;;) {
        const uint64_t id = _get_id.fetch_add(1, std::memory_order_relaxed);
        std::unique_lock<zthread::Mutex> lock(_mutex);
        if (!_status.ok()) {
            const base::Status st = _status;
            lock.unlock();
            delete object;
            object = nullptr;
            return st;
        }
        if (!_object_summaries.empty()) {
            ZOBSObjectSummary& front = _object_summaries.front();
            if (FLAGS_tovrafs_check_zobs_same_path_file_and_dir && !is_directory_key(front.key) &&
                _zobs_recent_dir_names_set.count(front.key + "/") != 0) {
                LOG(NOTICE) << "dispose of a file due to same name directory fetched from zobs:"
                            << front.key << ", etag:" << front.etag;
                _object_summaries.pop_front();
                continue;
            }
            *object = std::move(front);
            _object_summaries.pop_front();
            VLOG(87) << "succ to get object from zobsqueue, key:" << object->key
                     << ", etag:" << object->etag;
            const bool refill = !_flying && !_eof &&
                                static_cast<int64_t>(_object_summaries.size()) <
                                    FLAGS_tovrafs_zobs_list_objects_batch_size;
            if (refill) {
                _flying = true;
            }
            lock.unlock();
            if (refill) {
                get_objects_from_zobs();
            }
            return base::Status::OK();
        }
        if (_eof) {
            lock.unlock();
            LOG(NOTICE) << "reach the end of zobs, stop listing objects";
            delete object;
            object = nullptr;
            return base::Status::OK();
        }
        raft::SynchronizedClosure waiter;
        _wait_dones[id] = &waiter;
        const bool start = !_flying;
        _flying = true;
        lock.unlock();
        if (start) {
            get_objects_from_zobs();
        }
        waiter.timed_wait(base::microseconds_from_now(kWaitSliceUs));
        lock.lock();
        _wait_dones.erase(id);
    }
}

}  // namespace tovrafs
