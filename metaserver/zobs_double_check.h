// The double check of a meta-sync against its source bucket: planned changes (creates, updates
// and deletes of local entries, each with a completion that applies it) wait in check contexts,
// and one HEAD request per batch asks the bucket again whether each change still holds before
// its completion runs.
//
//   MetaSyncCheckCtx<PathDepthIncreaseOrder> creates;
//   creates.append("p/a/", nullptr, remote.get(), create_dir_done);   // the job's thread only
//   ...
//   MetaSyncCheckCtx<PathDepthIncreaseOrder> batch;
//   batch.swap(creates);
//   do_double_check_zobs(job, batch);   // blocks; every completion has run when it returns
//
// A completion runs exactly once: with success it applies its change (with the remote record as
// the check refreshed it), with a failure it skips the change. Outcomes per candidate:
//   - the object is there: creates and updates go ahead with the bucket's newer attributes,
//     unless the local entry now equals it (17, EEXIST); deletes are refused (17);
//   - the bucket answered 404: creates and updates are refused (100005, EEXPIRE), deletes go on;
//   - the bucket answered 400: the change is skipped with that status, for no 400 proves that
//     the object is gone;
//   - the whole request failed (in practice: the job's task was cancelled): every candidate is
//     skipped with that status and the job's status is set to it.
// Candidates still waiting when a context is destroyed or reset are released: their completions
// run with (ECANCELED, "meta sync job stopped before the check") and apply nothing. A job whose
// completions use its other members resets its contexts first in its own destructor.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <mutex>
#include <map>
#include <string>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/status.h"
#include "common/objectstore/object_client.h"
#include "common/task_id.h"
#include "proto/common.pb.h"
#include "raft/util.h"
#include "zthread/mutex.h"

DECLARE_int32(tovrafs_meta_sync_double_check_zobs_batch_size);

namespace tovrafs {

// The number of "/" in a full name.
uint32_t path_depth(const std::string& full_name);

// Shallow names first; at one depth plain unsigned byte order (a proper prefix first). Creations
// use it: a parent before its children.
struct PathDepthIncreaseOrder {
    bool operator()(const std::string& a, const std::string& b) const;
};

// Deep names first; at one depth reverse byte order (a name before its proper prefixes).
// Deletions use it: children before their parent.
struct PathDepthDecreaseOrder {
    bool operator()(const std::string& a, const std::string& b) const;
};

// The candidates of one full name, in append order. The attribute records and the completions
// are not owned: a completion holds its records and frees itself when run.
struct MetaSyncCtx {
    MetaSyncCtx() {}
    MetaSyncCtx(InodeAttr* local, InodeAttr* remote, raft::Closure* done_in) {
        append(local, remote, done_in);
    }
    void append(InodeAttr* local, InodeAttr* remote, raft::Closure* done_in) {
        local_attr.push_back(local);
        remote_attr.push_back(remote);
        done.push_back(done_in);
    }
    size_t size() const { return done.size(); }

    std::vector<InodeAttr*> local_attr;   // null for a create
    std::vector<InodeAttr*> remote_attr;  // null for a delete; the check refreshes it in place
    std::vector<raft::Closure*> done;
};

// Runs every candidate of ctxes with st, in map order and append order, and empties the map.
template <typename Map>
void run_meta_sync_ctxes(Map* ctxes, const base::Status& st) {
    for (auto& entry : *ctxes) {
        for (raft::Closure* done : entry.second.done) {
            done->status() = st;
            done->Run();
        }
    }
    ctxes->clear();
}

// The status with which candidates left behind are released.
base::Status meta_sync_released_status();

// One batch of candidates; its maps are ordered by CmpFunc, which decides the order in which
// their completions run. Not thread-safe: it belongs to the job's background thread.
// Invariant: the names of full_names and the keys of meta_sync_ctxes are the same set.
template <typename CmpFunc>
class MetaSyncCheckCtx {
public:
    MetaSyncCheckCtx() {
        full_names.reserve(static_cast<size_t>(FLAGS_tovrafs_meta_sync_double_check_zobs_batch_size));
    }
    ~MetaSyncCheckCtx() { run_meta_sync_ctxes(&meta_sync_ctxes, meta_sync_released_status()); }

    // Adds one candidate; a name already present keeps its place in full_names. Contexts are
    // made only here, so a new one is empty.
    void append(const std::string& full_name, InodeAttr* local_attr, InodeAttr* remote_attr,
                raft::Closure* done) {
        auto& ctx = meta_sync_ctxes[full_name];
        if (ctx.size() == 0) {
            full_names.push_back(full_name);
        }
        ctx.append(local_attr, remote_attr, done);
    }
    // Empties all four members; candidates still waiting are released, not applied.
    void reset() {
        run_meta_sync_ctxes(&meta_sync_ctxes, meta_sync_released_status());
        full_names.clear();
        targets.clear();
        metas.clear();
    }
    size_t size() const { return full_names.size(); }
    bool empty() const { return full_names.empty(); }
    void swap(MetaSyncCheckCtx& other) {
        full_names.swap(other.full_names);
        targets.swap(other.targets);
        metas.swap(other.metas);
        meta_sync_ctxes.swap(other.meta_sync_ctxes);
    }

    std::vector<std::string> full_names;                     // the names of the HEAD batch
    std::map<std::string, std::string, CmpFunc> targets;     // symlink targets found
    std::map<std::string, ObjectMetaData, CmpFunc> metas;    // the bucket's answers
    std::map<std::string, MetaSyncCtx, CmpFunc> meta_sync_ctxes;

private:
    MetaSyncCheckCtx(const MetaSyncCheckCtx&) = delete;
    MetaSyncCheckCtx& operator=(const MetaSyncCheckCtx&) = delete;
};

// Candidates grouped by the depth of their names: the postponed deletes of directories that
// were not empty yet. Appended from the completions of delete requests on any thread; every
// operation holds mtx. The job takes the whole map out by swap and works on it alone.
template <typename CmpFunc>
class LayeredMetaSyncCheckCtx {
public:
    typedef std::map<uint32_t, MetaSyncCheckCtx<CmpFunc>> DepthMap;

    void append(const std::string& full_name, InodeAttr* local_attr, InodeAttr* remote_attr,
                raft::Closure* done) {
        const uint32_t depth = path_depth(full_name);
        std::lock_guard<zthread::Mutex> guard(mtx);
        dir_depth_ctxes[depth].append(full_name, local_attr, remote_attr, done);
    }
    size_t size() {
        std::lock_guard<zthread::Mutex> guard(mtx);
        return dir_depth_ctxes.size();
    }
    bool empty() {
        std::lock_guard<zthread::Mutex> guard(mtx);
        return dir_depth_ctxes.empty();
    }
    void swap(DepthMap& other) {
        std::lock_guard<zthread::Mutex> guard(mtx);
        dir_depth_ctxes.swap(other);
    }

    zthread::Mutex mtx;
    DepthMap dir_depth_ctxes;  // ascending depth
};

// What the check needs of its job.
struct ZobsCheckJob {
    TaskId tid{0};        // the job's task: its requests end with 125 once it is destroyed
    uint64_t nsid = 0;
    std::string tag;      // "meta sync job <uuid> on <nsid>:<prefix>", for log lines
    // Records a failure as the job's status (the first final status wins).
    std::function<void(const base::Status&)> set_status;
};

// Checks one batch (at least one name; the invariant holds) with one HEAD request under the
// job's task, blocks the calling zthread until the bucket has answered, and runs every
// candidate's completion before it returns: first those of the names the bucket returned, then
// the others, each group in CmpFunc order, the candidates of a name in append order. Afterwards
// meta_sync_ctxes is empty; full_names and metas still hold the batch.
template <typename CmpFunc>
void do_double_check_zobs(const ZobsCheckJob& job, MetaSyncCheckCtx<CmpFunc>& check_context);

extern template void do_double_check_zobs<PathDepthIncreaseOrder>(
    const ZobsCheckJob&, MetaSyncCheckCtx<PathDepthIncreaseOrder>&);
extern template void do_double_check_zobs<PathDepthDecreaseOrder>(
    const ZobsCheckJob&, MetaSyncCheckCtx<PathDepthDecreaseOrder>&);

}  // namespace tovrafs
