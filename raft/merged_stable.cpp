#include "raft/merged_stable.h"

#include <errno.h>

#include <memory>
#include <vector>

#include <gflags/gflags.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include "base/clock.h"
#include "base/logging.h"
#include "proto/raft/local_storage.pb.h"
#include "raft/batch_counters.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zthread/zthread.h"
#include "zvar/latency_recorder.h"

namespace raft {

DEFINE_int32(raft_stable_meta_write_batch, 128,
             "Max number of tasks that can be written into db in a single batch");
static const bool raft_stable_meta_write_batch_validated = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_raft_stable_meta_write_batch, zelno::rpc::PositiveInteger);

namespace {

zvar::LatencyRecorder g_load_kv_stable_meta("raft_load_kv_stable_meta");
zvar::LatencyRecorder g_save_kv_stable_meta("raft_save_kv_stable_meta");
zvar::LatencyRecorder g_delete_kv_stable_meta("raft_delete_kv_stable_meta");

const int kOnStackBatch = 256;

leveldb::WriteOptions write_options_from_flags() {
    leveldb::WriteOptions options;
    options.sync = FLAGS_raft_sync || FLAGS_raft_sync_meta;
    return options;
}

}  // namespace

KVBasedMergedStableStorageImpl::KVBasedMergedStableStorageImpl(const std::string& path)
    : _is_inited(false), _path(path), _db(nullptr) {
    _queue_id.value = 0;
}

KVBasedMergedStableStorageImpl::~KVBasedMergedStableStorageImpl() {
    if (_is_inited) {
        // The consumer writes into _db: it must be gone before the database closes.
        zthread::execution_queue_stop(_queue_id);
        zthread::execution_queue_join(_queue_id);
    }
    delete _db;
}

base::Status KVBasedMergedStableStorageImpl::init() {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    if (_is_inited) {
        return base::Status::OK();
    }
    const base::Status created = create_stable_storage_dir(_path, "MergedStableStorage");
    if (!created.ok()) {
        return created;
    }
    if (_db == nullptr) {
        leveldb::Options options;
        options.create_if_missing = true;
        const leveldb::Status st = leveldb::DB::Open(options, _path, &_db);
        if (!st.ok()) {
            LOG(ERROR) << "Fail to open db: " << st.ToString() << " path: " << _path;
            return base::Status(EIO, "Fail to open db, path: %s, error: %s", _path.c_str(),
                                st.ToString().c_str());
        }
    }
    if (zthread::execution_queue_start(&_queue_id, nullptr, KVBasedMergedStableStorageImpl::run,
                                       this) != 0) {
        return base::Status(EINVAL, "Fail to start execution_queue, path: %s", _path.c_str());
    }
    _is_inited = true;
    return base::Status::OK();
}

void KVBasedMergedStableStorageImpl::set_term_and_votedfor(const int64_t term,
                                                           const PeerId& peer_id,
                                                           const VersionedGroupId& group,
                                                           Closure* done) {
    if (!_is_inited) {
        done->status().set_error(EINVAL, "MergedStableStorage of group %s not init, path: %s",
                                 group.c_str(), _path.c_str());
        run_closure_in_zthread(done);
        return;
    }
    WriteTask task;
    task.term = term;
    task.votedfor = peer_id;
    task.vgid = group;
    task.done = done;
    if (zthread::execution_queue_execute(_queue_id, task) != 0) {
        done->status().set_error(EIO, "Failed to put task into queue");
        run_closure_in_zthread(done);
    }
}

int KVBasedMergedStableStorageImpl::run(void* meta, zthread::TaskIterator<WriteTask>& iter) {
    if (iter.is_queue_stopped()) {
        return 0;
    }
    KVBasedMergedStableStorageImpl* const mss = static_cast<KVBasedMergedStableStorageImpl*>(meta);
    const int max_batch = FLAGS_raft_stable_meta_write_batch;
    Closure* on_stack[kOnStackBatch];
    std::unique_ptr<Closure*[]> on_heap;
    Closure** dones = on_stack;
    if (max_batch > kOnStackBatch) {
        on_heap.reset(new Closure*[max_batch]);
        dones = on_heap.get();
    }
    leveldb::WriteBatch batch;
    size_t size = 0;
    StablePBMeta stable_meta;
    std::string value;
    for (; iter; ++iter) {
        if (size == static_cast<size_t>(max_batch)) {
            mss->run_tasks(&batch, dones, size);
            batch.Clear();
            size = 0;
        }
        stable_meta.set_term(iter->term);
        stable_meta.set_votedfor(iter->votedfor.to_string());
        stable_meta.SerializeToString(&value);
        batch.Put(iter->vgid, value);
        dones[size++] = iter->done;
    }
    if (size > 0) {
        mss->run_tasks(&batch, dones, size);
        batch.Clear();
    }
    return 0;
}

void KVBasedMergedStableStorageImpl::run_tasks(leveldb::WriteBatch* batch, Closure** dones,
                                               size_t size) {
    g_save_kv_stable_meta_batch_counter << static_cast<int64_t>(size);
    // Always synced, whatever raft_sync says: a vote must be on disk before it is granted.
    leveldb::WriteOptions options;
    options.sync = true;
    const leveldb::Status st = _db->Write(options, batch);
    if (!st.ok()) {
        LOG(ERROR) << "Fail to write batch into db, path: " << _path
                   << ", error: " << st.ToString();
        const base::Status status(EIO, "MergedStableStorage failed to write batch, path: %s, error: %s",
                                  _path.c_str(), st.ToString().c_str());
        for (size_t i = 0; i < size; ++i) {
            dones[i]->status() = status;
        }
    }
    for (size_t i = 0; i < size; ++i) {
        run_closure_in_zthread_nosig(dones[i]);
    }
    zthread_flush();
}

base::Status KVBasedMergedStableStorageImpl::get_term_and_votedfor(int64_t* term, PeerId* peer_id,
                                                                   const VersionedGroupId& group) {
    if (!_is_inited) {
        return base::Status(EINVAL, "MergedStableStorage of group %s not init, path: %s",
                            group.c_str(), _path.c_str());
    }
    const int64_t start_time_us = base::cpuwide_time_us();
    std::string value;
    const leveldb::Status st = _db->Get(leveldb::ReadOptions(), group, &value);
    if (st.ok()) {
        StablePBMeta meta;
        peer_id->reset();
        if (!meta.ParseFromString(value) || peer_id->parse(meta.votedfor()) != 0) {
            peer_id->reset();
            LOG(ERROR) << "node " << group
                       << " failed to parse votedfor when loading meta from db, path " << _path;
            return base::Status(EINVAL,
                                "MergedStableStorage of group %s failed to parse votedfor when "
                                "loading meta from db, path: %s",
                                group.c_str(), _path.c_str());
        }
        *term = meta.term();
        const int64_t elapsed_us = base::cpuwide_time_us() - start_time_us;
        g_load_kv_stable_meta << elapsed_us;
        LOG(INFO) << "Loaded merged stable meta, path " << _path << " group " << group << " term "
                  << *term << " votedfor " << *peer_id << " time: " << elapsed_us;
        return base::Status::OK();
    }
    if (st.IsNotFound()) {
        *term = 1;
        *peer_id = ANY_PEER;
        StableMetaClosure done(*term, *peer_id, group, _path);
        set_term_and_votedfor(*term, *peer_id, group, &done);
        done.wait();
        if (!done.status().ok()) {
            LOG(ERROR) << "node " << group
                       << " failed to set initial term and votedfor when first time init"
                       << ", path " << _path << ", error " << done.status();
        } else {
            LOG(NOTICE) << "node " << group
                        << " succeed to set initial term and votedfor when first time init"
                        << ", path " << _path;
        }
        return done.status();
    }
    LOG(ERROR) << "node " << group << " failed to get value from db, path " << _path << ", error "
               << st.ToString();
    return base::Status(EIO,
                        "MergedStableStorage of group %s failed toget value from db, path: %s, "
                        "error: %s",
                        group.c_str(), _path.c_str(), st.ToString().c_str());
}

base::Status KVBasedMergedStableStorageImpl::delete_meta(const VersionedGroupId& group) {
    if (!_is_inited) {
        return base::Status(EINVAL, "MergedStableStorage of group %s not init, path: %s",
                            group.c_str(), _path.c_str());
    }
    const int64_t start_time_us = base::cpuwide_time_us();
    const leveldb::Status st = _db->Delete(write_options_from_flags(), group);
    if (!st.ok()) {
        LOG(ERROR) << "Fail to delete meta info from db, group " << group;
        return base::Status(EIO, "MergedStableStorage failed to delete group %s, path: %s, error: %s",
                            group.c_str(), _path.c_str(), st.ToString().c_str());
    }
    const int64_t elapsed_us = base::cpuwide_time_us() - start_time_us;
    g_delete_kv_stable_meta << elapsed_us;
    LOG(INFO) << "Deleted merged stable meta, path " << _path << " group " << group
              << " time: " << elapsed_us;
    return base::Status::OK();
}

StableStorageManager* StableStorageManager::GetInstance() {
    return Singleton<StableStorageManager>::get();
}

scoped_refptr<KVBasedMergedStableStorageImpl> StableStorageManager::get_stable_storage(
    const std::string& path) {
    DoublyBufferedStableStorageMap::ScopedPtr ptr;
    if (_ss_map.Read(&ptr) != 0) {
        CHECK(false) << "0 == _ss_map.Read(&ptr)";
        return nullptr;
    }
    const auto it = ptr->find(path);
    return it != ptr->end() ? it->second : nullptr;
}

size_t StableStorageManager::_add(StableStorageMap& map, const std::string& path,
                                  const scoped_refptr<KVBasedMergedStableStorageImpl>& mss) {
    return map.insert(std::make_pair(path, mss)).second ? 1 : 0;
}

scoped_refptr<KVBasedMergedStableStorageImpl> StableStorageManager::register_stable_storage(
    const std::string& path) {
    scoped_refptr<KVBasedMergedStableStorageImpl> mss = get_stable_storage(path);
    if (mss != nullptr) {
        return mss;
    }
    mss = new KVBasedMergedStableStorageImpl(path);
    _ss_map.Modify(_add, path, mss);
    return get_stable_storage(path);
}

int StableStorageManager::remove_instance_from_stable_storage(const std::string& path,
                                                              const VersionedGroupId& vgid) {
    scoped_refptr<KVBasedMergedStableStorageImpl> mss = get_stable_storage(path);
    if (mss == nullptr) {
        return 0;
    }
    return mss->delete_meta(vgid).ok() ? 0 : -1;
}

KVBasedMergedStableStorage::KVBasedMergedStableStorage(const std::string& path)
    : _merged_impl(StableStorageManager::GetInstance()->register_stable_storage(path)) {}

base::Status KVBasedMergedStableStorage::init() { return _merged_impl->init(); }

base::Status KVBasedMergedStableStorage::set_term_and_votedfor(const int64_t term,
                                                               const PeerId& peer_id,
                                                               const VersionedGroupId& group) {
    StableMetaClosure done(term, peer_id, group, std::string());
    _merged_impl->set_term_and_votedfor(term, peer_id, group, &done);
    done.wait();
    return done.status();
}

base::Status KVBasedMergedStableStorage::get_term_and_votedfor(int64_t* term, PeerId* peer_id,
                                                               const VersionedGroupId& group) {
    return _merged_impl->get_term_and_votedfor(term, peer_id, group);
}

base::Status KVBasedMergedStableStorage::delete_meta(const VersionedGroupId& group) {
    return _merged_impl->delete_meta(group);
}

StableStorage* KVBasedMergedStableStorage::new_instance(const std::string& uri) const {
    return new KVBasedMergedStableStorage(uri);
}

base::Status KVBasedMergedStableStorage::gc_instance(const std::string& uri,
                                                     const VersionedGroupId& vgid) const {
    scoped_refptr<KVBasedMergedStableStorageImpl> mss =
        StableStorageManager::GetInstance()->get_stable_storage(uri);
    if (mss != nullptr && !mss->delete_meta(vgid).ok()) {
        LOG(WARNING) << "Group " << vgid << " failed to gc kv, path: " << uri;
        return base::Status(EIO, "Group %s failed to gc kv in path: %s", vgid.c_str(), uri.c_str());
    }
    LOG(INFO) << "Group " << vgid << " succeed to gc kv, path: " << uri;
    return base::Status::OK();
}

StableMetaClosure::StableMetaClosure(int64_t term, const PeerId& votedfor,
                                     const VersionedGroupId& vgid, const std::string& path)
    : _term(term),
      _votedfor(votedfor),
      _vgid(vgid),
      _path(path),
      _start_time_us(base::cpuwide_time_us()) {}

void StableMetaClosure::Run() {
    if (status().ok()) {
        const int64_t elapsed_us = base::cpuwide_time_us() - _start_time_us;
        g_save_kv_stable_meta << elapsed_us;
        LOG(INFO) << "Saved merged stable meta, path " << _path << " group " << _vgid << " term "
                  << _term << " votedfor " << _votedfor << " time: " << elapsed_us;
    } else {
        LOG(ERROR) << "Failed to write stable meta into db, group " << _vgid << " term " << _term
                   << " vote for " << _votedfor << ", path: " << _path
                   << ", error: " << status().error_cstr();
    }
    _sync.Run();
}

}  // namespace raft
