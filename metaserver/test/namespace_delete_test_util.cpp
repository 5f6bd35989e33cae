#include "metaserver/test/namespace_delete_test_util.h"

#include <sys/stat.h>

#include <memory>

#include "base/clock.h"
#include "base/logging.h"
#include "common/proto_helpers.h"
#include "raft/util.h"

namespace tovrafs {
namespace testing {
namespace deletes {

void AppliedChanges::record(const NsChange& meta, const KVStorageChangeBatch& batch) {
    static const char* const kTypes[] = {"put", "remove", "remove_range"};
    Applied applied;
    applied.op_type = meta.op_type();
    for (size_t i = 0; i < batch.count(); ++i) {
        const KVStorageChangeBatch::Change& change = batch.change(i);
        applied.changes.push_back(std::string(kTypes[change.type]) + " " + change.table + " " +
                                  change.key);
        uint64_t nsid = 0;
        uint64_t inode = 0;
        std::string name;
        if (change.type == KVStorageChangeBatch::REMOVE_RANGE &&
            change.table == DIRECTORY_ENTRY_TABLE &&
            Namespace::parse_entry_key(change.key, &nsid, &inode, &name)) {
            applied.cleared.push_back(inode);
        }
    }
    std::lock_guard<std::mutex> guard(_mutex);
    _applied[meta.nsid()].push_back(applied);
}

std::string AppliedChanges::take_ops(uint64_t nsid) {
    std::lock_guard<std::mutex> guard(_mutex);
    std::string out;
    for (const Applied& applied : _applied[nsid]) {
        out += (out.empty() ? "" : " ") + std::to_string(applied.op_type);
    }
    _applied.erase(nsid);
    return out;
}

std::string AppliedChanges::take_changes(uint64_t nsid) {
    std::lock_guard<std::mutex> guard(_mutex);
    std::string out;
    for (const Applied& applied : _applied[nsid]) {
        out += (out.empty() ? "" : "; ") + std::to_string(applied.op_type) + ":";
        for (size_t i = 0; i < applied.changes.size(); ++i) {
            out += (i == 0 ? " " : ", ") + applied.changes[i];
        }
    }
    _applied.erase(nsid);
    return out;
}

std::string AppliedChanges::cleared_directories(uint64_t nsid) {
    std::lock_guard<std::mutex> guard(_mutex);
    std::string out;
    for (const Applied& applied : _applied[nsid]) {
        for (uint64_t inode : applied.cleared) {
            out += (out.empty() ? "" : " ") + std::to_string(inode);
        }
    }
    return out;
}

namespace {

ObjectStoreSteps* g_steps = nullptr;

void step_delete_object(TaskId, uint64_t, const std::string& path, raft::Closure* done) {
    g_steps->call("delete_object " + path, done);
}
void step_rename_object(TaskId, uint64_t, const std::string& src, const std::string& dst,
                        raft::Closure* done) {
    g_steps->call("rename_object " + src + " " + dst, done);
}
void step_delete_objects(TaskId, Namespace*, const std::string& dir, raft::Closure* done) {
    g_steps->call("delete_objects " + dir, done);
}
void step_rename_objects(TaskId, Namespace*, const std::string& src, const std::string& dst,
                         raft::Closure* done) {
    g_steps->call("rename_objects " + src + " " + dst, done);
}

}  // namespace

void ObjectStoreSteps::install() {
    _saved = namespace_job_object_store_steps();
    g_steps = this;
    set_namespace_job_object_store_steps(
        {step_delete_object, step_rename_object, step_delete_objects, step_rename_objects});
}

void ObjectStoreSteps::uninstall() {
    set_namespace_job_object_store_steps(_saved);
    g_steps = nullptr;
}

std::string ObjectStoreSteps::take_journal() {
    std::lock_guard<std::mutex> guard(_mutex);
    std::string out;
    for (const std::string& event : _journal) {
        out += (out.empty() ? "" : " ") + event;
    }
    _journal.clear();
    return out;
}

void ObjectStoreSteps::fail_next(int count, const base::Status& st) {
    std::lock_guard<std::mutex> guard(_mutex);
    _failures = count;
    _failure = st;
}

void ObjectStoreSteps::hold(bool on) {
    std::lock_guard<std::mutex> guard(_mutex);
    _holding = on;
}

void ObjectStoreSteps::release_held(const base::Status& st) {
    std::vector<raft::Closure*> held;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        held.swap(_held);
    }
    for (raft::Closure* done : held) {
        done->status() = st;
        done->Run();
    }
}

void ObjectStoreSteps::call(const std::string& event, raft::Closure* done) {
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _journal.push_back(event);
        if (_failures > 0) {
            --_failures;
            done->status() = _failure;
        } else if (_holding) {
            _held.push_back(done);
            return;
        }
    }
    done->Run();
}

InodeAttr entry_attr(uint64_t inode, uint32_t mode, uint32_t flags) {
    InodeAttr attr;
    attr.set_inode(inode);
    attr.set_mode(mode);
    attr.set_flags(flags);
    attr.set_nlinks(S_ISDIR(mode) ? 2 : 1);
    Timespec* ctime = attr.mutable_ctime();
    ctime->set_tv_sec(1);
    ctime->set_tv_nsec(0);
    *attr.mutable_mtime() = *ctime;
    *attr.mutable_atime() = *ctime;
    return attr;
}

void put_entry(KVStorageWriteBatch* batch, const char* table, uint64_t nsid, uint64_t parent,
               const std::string& name, const InodeAttr& attr) {
    base::IOBuf value;
    CHECK(serialize_message_to_iobuf(&attr, &value, nullptr));
    batch->put(table, Namespace::generate_entry_key(nsid, parent, name), value);
}

void write_entry(KVStorage* store, const char* table, uint64_t nsid, uint64_t parent,
                 const std::string& name, const InodeAttr& attr) {
    std::unique_ptr<KVStorageWriteBatch> batch(store->new_batch());
    put_entry(batch.get(), table, nsid, parent, name, attr);
    CHECK(write_and_wait(store, batch.get()).ok());
}

void put_job(KVStorageWriteBatch* batch, uint64_t nsid, const std::string& job_id,
             const NamespaceJobMeta& meta) {
    base::IOBuf value;
    CHECK(serialize_message_to_iobuf(&meta, &value, nullptr));
    batch->put(NS_JOB_TABLE, Namespace::generate_job_key(nsid, job_id), value);
}

std::string store_keys(KVStorage* store, const char* table, uint64_t nsid) {
    std::string begin;
    std::string end;
    Namespace::kv_storage_key_range(nsid, &begin, &end);
    std::unique_ptr<KVStorageIterator> iter(store->new_iterator(table));
    std::string out;
    for (iter->seek(begin); iter->valid() && iter->key() < end; iter->next()) {
        out += (out.empty() ? "" : ", ") + iter->key();
    }
    return out;
}

namespace {

// Lives until the call is answered, also when the test stopped waiting for it.
struct DeleteCall {
    DeletePathRequest request;
    DeletePathResponse response;
    raft::SynchronizedClosure done;
};

}  // namespace

std::string delete_path(Namespace* ns, const std::string& path,
                        const std::function<void(DeletePathRequest*)>& edit) {
    DeleteCall* call = new DeleteCall;
    call->request.mutable_req_id()->mutable_node()->set_ip(0);
    call->request.mutable_req_id()->mutable_node()->set_port(0);
    call->request.mutable_req_id()->set_log_id(1);
    call->request.set_path(path);
    if (edit) {
        edit(&call->request);
    }
    ns->delete_path(&call->request, &call->response, &call->done);
    if (call->done.timed_wait(base::microseconds_from_now(30 * 1000000L)) != 0) {
        return "timeout";  // the call is left to its late answer
    }
    const std::string code = std::to_string(call->response.status().errcode());
    delete call;
    return code;
}

}  // namespace deletes
}  // namespace testing
}  // namespace tovrafs
