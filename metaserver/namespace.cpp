// The namespace object: construction, loading from the store, leadership, stop, change dispatch,
// the writing of changes, and the type-independent steps of a request's completion.

#include "metaserver/namespace.h"

#include <errno.h>

#include <map>
#include <memory>
#include <sstream>
#include <utility>

#include "base/clock.h"
#include "base/logging.h"
#include "base/memory/singleton.h"
#include "common/config.h"
#include "common/proto_helpers.h"
#include "common/zvar_monitor.h"
#include "metaserver/dataset_job_manager.h"
#include "metaserver/namespace_finish_closure.h"
#include "metaserver/namespace_lease_manager.h"
#include "metaserver/path_locker.h"
#include "metaserver/trash_manager.h"
#include "zthread/zthread.h"

namespace tovrafs {

const char* const NS_FORWARDED_CALL_MARK = "tovrafs-ns-forwarded";

namespace {

const int64_t LEADER_BIT = int64_t(uint64_t(1) << 63);

}  // namespace

Namespace::Namespace(uint64_t nsid, uint64_t root_ino, bool block_mode, KVStorage* kv_storage,
                     InodeAllocator* inode_allocator)
    : _nsid(nsid),
      _root_ino(root_ino),
      _root(new DentryNode(root_ino)),
      _kv_storage(kv_storage),
      _job_executor(this),
      _shutdown_event(1),
      _stopped(false),
      _leader_and_token(0),
      _inode_allocator(inode_allocator),
      _lease_manager(nullptr),
      _trash_manager(nullptr) {
    _read_options.ignore_range_deletions = true;
    ReplyCache::Options options;
    options.eagain_result.mutable_status()->set_errcode(EAGAIN);
    options.eagain_result.mutable_status()->set_errmsg("In progress");
    _reply_cache.init(options);
    if (block_mode) {
        _lease_manager = new NamespaceLeaseManager(this);
        _trash_manager = new TrashManager(this);
    }
}

Namespace::~Namespace() {
    delete _lease_manager;
    delete _trash_manager;
}

scoped_refptr<DentryNode> Namespace::root() const {
    std::lock_guard<zthread::Mutex> guard(_root_mutex);
    return _root;
}

bool Namespace::is_leader(int64_t* token) const {
    const int64_t word = _leader_and_token.load(std::memory_order_acquire);
    if (word >= 0) {
        return false;
    }
    *token = word & ~LEADER_BIT;
    return true;
}

int Namespace::on_load(KVStorage* /*storage*/) {
    LOG(NOTICE) << "namespace " << _nsid << " start to load data";
    const int64_t start_us = base::monotonic_time_us();
    int rc = load_entries();
    if (rc == 0) {
        rc = load_jobs();
    }
    if (rc == 0) {
        LOG(NOTICE) << "namespace " << _nsid << " finish loading data, cost "
                    << base::monotonic_time_us() - start_us << "us";
    }
    return rc;
}

int Namespace::load_entries() {
    const scoped_refptr<DentryNode> root = this->root();
    // Parents come in the byte order of their decimal numbers (10 before 9), so a child may be met
    // before its parent's own entry: a placeholder stands in until then.
    std::map<uint64_t, scoped_refptr<DentryNode>> nodes;
    nodes[_root_ino] = root;
    int64_t node_count = 0;
    std::unique_ptr<KVStorageIterator> iter(
        _kv_storage->new_iterator(_read_options, DIRECTORY_ENTRY_TABLE));
    int rc = 0;
    if (iter == nullptr) {
        LOG(ERROR) << "namespace " << _nsid << " fail to load entries: no table "
                   << DIRECTORY_ENTRY_TABLE;
        return EIO;
    }
    std::string begin;
    std::string end;
    kv_storage_key_range(_nsid, &begin, &end);
    DentryNode* last_parent = nullptr;
    uint64_t last_parent_ino = 0;
    for (iter->seek(begin); iter->valid(); iter->next()) {
        const std::string key = iter->key();
        uint64_t nsid = 0;
        uint64_t parent_ino = 0;
        std::string name;
        if (!parse_entry_key(key, &nsid, &parent_ino, &name)) {
            LOG(ERROR) << "namespace " << _nsid << " fail to load entries: key " << key
                       << " does not parse";
            rc = EIO;
            break;
        }
        if (nsid != _nsid) {
            break;
        }
        InodeAttr attr;
        if (!parse_message_from_array(&attr, iter->raw_value(), iter->value_size(), nullptr)) {
            LOG(ERROR) << "namespace " << _nsid << " fail to load entries: the value of key "
                       << key << " does not parse";
            rc = EIO;
            break;
        }
        if (parent_ino == _root_ino && name.empty()) {
            root->set_attr(std::move(attr));
            continue;
        }
        DentryNode* parent = nullptr;
        if (last_parent != nullptr && last_parent_ino == parent_ino) {
            parent = last_parent;
        } else {
            scoped_refptr<DentryNode>& slot = nodes[parent_ino];
            if (slot == nullptr) {
                slot = new DentryNode(parent_ino);
                ++node_count;
            }
            parent = slot.get();
            last_parent = parent;
            last_parent_ino = parent_ino;
        }
        const uint64_t inode = attr.inode();
        scoped_refptr<DentryNode>& node = nodes[inode];
        if (node == nullptr) {
            node = new DentryNode(std::move(attr));
            ++node_count;
        } else {
            node->set_attr(std::move(attr));
        }
        if (parent->insert_subentry(name, node.get()) != 0) {
            LOG(ERROR) << "namespace " << _nsid << " fail to load entries: entry " << name
                       << " of directory " << parent_ino << " is stored twice";
            rc = EIO;
            break;
        }
        VLOG(87) << "namesapce " << _nsid << " load entry, name " << name << " inode " << inode
                 << " parent " << parent_ino;
    }
    if (rc == 0 && !iter->valid() && !iter->status().ok()) {
        LOG(ERROR) << "namespace " << _nsid << " fail to load entries: " << iter->status();
        rc = EIO;
    }
    if (rc != 0) {
        for (auto& entry : nodes) {
            entry.second->erase_subentries();
        }
        LOG(ERROR) << "namespace " << _nsid << " fail to load entries";
        return rc;
    }
    trash_detached_directories(nodes);
    *Singleton<ZvarMonitor>::get()->GetMultiAdder(NAMESPACE_DIRECTORY_NUM,
                                                  {std::to_string(_nsid)})
        << node_count;
    return 0;
}

int Namespace::load_jobs() {
    std::unique_ptr<KVStorageIterator> iter(_kv_storage->new_iterator(_read_options, NS_JOB_TABLE));
    if (iter == nullptr) {
        LOG(ERROR) << "namespace " << _nsid << " fail to load jobs: no table " << NS_JOB_TABLE;
        return EIO;
    }
    std::string begin;
    std::string end;
    kv_storage_key_range(_nsid, &begin, &end);
    for (iter->seek(begin); iter->valid(); iter->next()) {
        const std::string key = iter->key();
        uint64_t nsid = 0;
        std::string job_id;
        if (!parse_job_key(key, &nsid, &job_id)) {
            LOG(ERROR) << "namespace " << _nsid << " fail to load jobs: key " << key
                       << " does not parse";
            return EIO;
        }
        if (nsid != _nsid) {
            break;
        }
        std::unique_ptr<NamespaceJobMeta> job_meta(new NamespaceJobMeta);
        if (!parse_message_from_array(job_meta.get(), iter->raw_value(), iter->value_size(),
                                      nullptr)) {
            LOG(ERROR) << "namespace " << _nsid << " fail to load jobs: the record of job "
                       << job_id << " does not parse";
            return EIO;
        }
        VLOG(87) << "namespace " << _nsid << " load job " << job_meta->ShortDebugString();
        if (job_meta->type() >= NAMESPACE_JOB_DELETE_FILE &&
            job_meta->type() <= NAMESPACE_JOB_RENAME_DIRECTORY) {
            restore_job(job_id, job_meta.release());
        }
    }
    if (!iter->status().ok()) {
        LOG(ERROR) << "namespace " << _nsid << " fail to load entries: " << iter->status();
        return EIO;
    }
    return 0;
}

void Namespace::restore_job(const std::string& job_id, NamespaceJobMeta* job_meta) {
    switch (job_meta->type()) {
    case NAMESPACE_JOB_DELETE_FILE:
    case NAMESPACE_JOB_RMDIR_RECURSIVE:
        return restore_delete_path_job(std::string(job_id), job_meta);
    case NAMESPACE_JOB_RENAME_FILE:
    case NAMESPACE_JOB_RENAME_DIRECTORY:
        return restore_rename_job(std::string(job_id), job_meta);
    default:
        break;
    }
    // A job this build cannot rebuild: the record stays in the store for a server that can.
    LOG(ERROR) << "namespace " << _nsid << " cannot rebuild job " << job_id << " "
               << job_meta->ShortDebugString() << ": delete and rename jobs are not supported";
    delete job_meta;
}

void Namespace::on_load(DentryNode* node) {
    LOG(NOTICE) << "namespace " << _nsid << " start to load inode from builder";
    std::lock_guard<zthread::Mutex> guard(_root_mutex);
    LOG_IF(FATAL, node->inode() != _root->inode())
        << "Check failed: node->inode() == _root->inode(). ";
    _root = node;
}

void Namespace::on_leader_start(int64_t token) {
    LOG(NOTICE) << "metaserver namespace leader start";
    _leader_and_token.exchange(token | LEADER_BIT);
    _job_executor.leader_start(token);
    if (_lease_manager != nullptr) {
        _lease_manager->leader_start();
    }
    if (_trash_manager != nullptr) {
        _trash_manager->leader_start();
    }
}

void Namespace::on_leader_stop() {
    LOG(NOTICE) << "metaserver namespace leader stop";
    _leader_and_token.exchange(0);
    _job_executor.leader_stop();
    if (_lease_manager != nullptr) {
        _lease_manager->leader_stop();
    }
    if (_trash_manager != nullptr) {
        _trash_manager->leader_stop();
    }
    // Dataset jobs of this namespace write through its leadership: a new leader starts them anew.
    DatasetJobManager::GetInstance()->clear_jobs(_nsid);
}

void Namespace::stop() {
    if (_stopped.exchange(true)) {
        return;
    }
    LOG(NOTICE) << "namespace " << _nsid << " stop";
    _job_executor.stop();
    if (_lease_manager != nullptr) {
        _lease_manager->stop();
    }
    if (_trash_manager != nullptr) {
        _trash_manager->stop();
    }
    const scoped_refptr<DentryNode> root = this->root();
    BasicPathLocker* locker = new BasicPathLocker;
    scoped_refptr<Namespace> self(this);
    locker->init(root.get(), false, AWLT_NONE, std::vector<std::string>{""},
                 [self, locker](const base::Status& st) {
                     self->on_root_locked_for_stop(locker, st);
                 });
    locker->acquire();
}

void Namespace::on_root_locked_for_stop(BasicPathLocker* locker, const base::Status& st) {
    const scoped_refptr<DentryNode> root = this->root();
    LOG_IF(ERROR, !st.ok()) << "namespace " << _nsid << " stops without its root lock: " << st;
    root->erase_subtree();
    root->stop_serve_lockers();
    if (st.ok()) {
        locker->release();
    }
    _shutdown_event.signal();
    // The locker is still inside the call of this actor: it goes in a thread of its own.
    zthread_t tid;
    if (zthread_start_background(
            &tid, nullptr,
            [](void* arg) -> void* {
                delete static_cast<BasicPathLocker*>(arg);
                return nullptr;
            },
            locker) != 0) {
        LOG(ERROR) << "namespace " << _nsid << " keeps its stop locker: no zthread to free it";
    }
}

void Namespace::join() {
    _job_executor.join();
    if (_lease_manager != nullptr) {
        _lease_manager->join();
    }
    if (_trash_manager != nullptr) {
        _trash_manager->join();
    }
    _shutdown_event.wait();
}

void Namespace::on_change(const NsChange& meta, KVStorageChangeBatch& change_batch,
                          NsChangeClosure* done) {
    switch (meta.op_type()) {
    case OP_TYPE_DELETE_FILE:
    case OP_TYPE_RMDIR_RECURSIVE:
        return on_delete_path(meta, change_batch, done);
    case OP_TYPE_DELETE_FILE_FINISH:
    case OP_TYPE_RMDIR_RECURSIVE_FINISH:
        return on_delete_path_finish(meta, change_batch, done);
    case OP_TYPE_ONE_STAGE_DELETE_PATH:
        return on_one_stage_delete_path(meta, change_batch, done);
    case OP_TYPE_CREATE_FILE: return on_create(meta, change_batch, done);
    case OP_TYPE_MKDIR: return on_create(meta, change_batch, done);
    case OP_TYPE_SETATTR: return on_setattr(meta, change_batch, done);
    case OP_TYPE_RENAME_FILE:
    case OP_TYPE_RENAME_DIRECTORY:
        return on_rename(meta, change_batch, done);
    case OP_TYPE_RENAME_FILE_FINISH:
    case OP_TYPE_RENAME_DIRECTORY_FINISH:
        return on_rename_finish(meta, change_batch, done);
    case OP_TYPE_ONE_STAGE_RENAME:
        return on_one_stage_rename(meta, change_batch, done);
    case OP_TYPE_NOOP:
        if (done != nullptr) {
            raft::run_closure_in_zthread(done);
        }
        return;
    case OP_TYPE_PERSIST_FILE_LEASE: return on_lease_change(meta, change_batch, done);
    case OP_TYPE_TRASH_ENTRY: return on_trash_change(meta, change_batch, done);
    case OP_TYPE_GC_ENTRY: return on_trash_change(meta, change_batch, done);
    default:
        if (meta.op_type() >= OP_TYPE_CREATE_FILE && meta.op_type() <= OP_TYPE_ONE_STAGE_RENAME) {
            apply_unsupported(meta, done);
            return;
        }
        break;
    }
    // A change this namespace never writes itself: its writer still gets an answer.
    if (done != nullptr) {
        done->status().set_error(EINVAL, "Unsupported change type %u", meta.op_type());
        raft::run_closure_in_zthread(done);
    }
}

void Namespace::apply_unsupported(const NsChange& meta, NsChangeClosure* done) {
    LOG(ERROR) << "namespace " << _nsid << " cannot apply change " << meta.ShortDebugString()
               << ": its operation is not supported by this server";
    if (done != nullptr) {
        done->status().set_error(ENOSYS, "Change type %u not supported", meta.op_type());
        raft::run_closure_in_zthread(done);
    }
}

void Namespace::gc_garbage(KVStorage* kv_storage, uint64_t nsid, int64_t token,
                           raft::Closure* done) {
    KVStorageWriteBatch* batch = kv_storage->new_batch();
    std::string begin;
    std::string end;
    kv_storage_key_range(nsid, &begin, &end);
    batch->remove_range(DIRECTORY_ENTRY_TABLE, begin, end);
    batch->remove_range(FILE_ENTRY_TABLE, begin, end);
    write_kv_storage(
        kv_storage, nsid, OP_TYPE_NOOP, token, batch,
        [batch, done, nsid](const base::Status& st) {
            delete batch;
            done->status() = st;
            done->Run();
            // Whatever the outcome: the namespace is gone or rebuilt from nothing.
            Singleton<ZvarMonitor>::get()
                ->GetMultiAdder(NAMESPACE_DIRECTORY_NUM, {std::to_string(nsid)})
                ->reset();
        },
        [](NsChangeClosure*) {});
}

void Namespace::set_group_member_check(MemberCheck check) {
    std::lock_guard<zthread::Mutex> guard(_member_check_mutex);
    _member_check = std::move(check);
}

bool Namespace::is_forwarded_by_member(const zelno::rpc::Controller* cntl) const {
    if (cntl == nullptr || !cntl->request_attachment().equals(NS_FORWARDED_CALL_MARK)) {
        return false;
    }
    std::lock_guard<zthread::Mutex> guard(_member_check_mutex);
    return _member_check && _member_check(cntl->remote_side());
}

bool Namespace::should_use_reply_cache(const RequestId& req_id,
                                       const zelno::rpc::Controller* cntl) const {
    if (!FLAGS_tovrafs_namespace_enable_reply_cache || req_id.node().ip() == 0) {
        return false;
    }
    // A caller could otherwise name another client's node and read or block its answers.
    if (cntl == nullptr) {
        return true;
    }
    if (base::ip2int(cntl->remote_side().ip) == req_id.node().ip()) {
        return true;
    }
    return is_forwarded_by_member(cntl);
}

namespace ns_detail {

void submit_change(KVStorage* storage, int64_t token, KVStorageWriteBatch* batch,
                   NsChangeClosure* done) {
    base::IOBuf user_meta;
    if (!serialize_message_to_iobuf(&done->meta(), &user_meta, nullptr)) {
        LOG(ERROR) << "Check failed: serialize_message_to_iobuf(&(change_done->meta()), "
                      "&user_meta, nullptr). ";
        done->status().set_error(EINVAL, "Fail to serialize change meta");
        done->Run();
        return;
    }
    batch->set_user_meta(user_meta);
    batch->set_token(token);
    storage->write(batch, done);
}

const base::IOBuf& forwarded_call_mark() {
    static const base::IOBuf* mark = [] {
        base::IOBuf* buf = new base::IOBuf;
        buf->append(NS_FORWARDED_CALL_MARK);
        return buf;
    }();
    return *mark;
}

bool begin_finish(const FinishInfo& info, const base::Status& st, int64_t* used_time_us,
                  base::EndPoint* leader) {
    const int64_t now_us = base::monotonic_time_us();
    *used_time_us = info.start_time_us < now_us ? now_us - info.start_time_us : 0;
    info.ns->update_request_mzvars(info.op_type, info.internal_req, st, *used_time_us);
    if (st.ok() || (st.error_code() != EPERM && st.error_code() != ENOTLEADER)) {
        return false;
    }
    // A call that already came from a member is not sent on again: two followers that each
    // believe the other leads would pass it back and forth.
    if (info.forwarded) {
        return false;
    }
    *leader = info.ns->kv_storage()->get_leader();
    if (base::ip2int(leader->ip) == 0) {
        return false;
    }
    const base::EndPoint local = get_local_addr();
    return !(*leader == local);
}

void end_finish(const FinishInfo& info, const base::Status& st, int64_t used_time_us,
                const google::protobuf::Message& request, google::protobuf::Message* response,
                Status* response_status) {
    if (!st.ok()) {
        int code = st.error_code();
        if (code == EPERM || code == ENOTLEADER) {
            code = ENOTLEADER;
        } else if (code == ENOPERMISSION) {
            code = EPERM;
        }
        response_status->set_errcode(code);
        response_status->set_errmsg(st.error_str());
        LOG(WARNING) << Namespace::FinishClosureOpType2str(info.op_type) << " fail, request "
                     << request.ShortDebugString() << ", error:{ errcode: " << code
                     << ", errmsg: " << st.error_str() << " }, used_time:" << used_time_us
                     << " us";
        return;
    }
    response_status->set_errcode(0);
    const bool slow = Namespace::is_slow_method(used_time_us, info.op_type);
    const bool is_query = info.op_type <= Namespace::FCOT_READDIR;
    if (!slow && is_query && !VLOG_IS_ON(87)) {
        return;
    }
    std::ostringstream line;
    line << Namespace::FinishClosureOpType2str(info.op_type) << " success, request "
         << request.ShortDebugString() << ", response:" << response->ShortDebugString()
         << ", used_time:" << used_time_us;
    if (slow) {
        LOG(WARNING) << line.str() << " us (larger than slow method threshold)";
    } else if (is_query) {
        VLOG(87) << line.str() << " us";
    } else {
        LOG(NOTICE) << line.str() << " us";
    }
}

}  // namespace ns_detail

}  // namespace tovrafs
