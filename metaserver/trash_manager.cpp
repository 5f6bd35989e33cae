// The trash manager: flags, keys, life cycle, the hand-over of removed directories, the trash jobs
// and the application of their batches. The garbage collection is in trash_gc.cpp.

#include "metaserver/trash_manager.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <mutex>

#include <gflags/gflags.h>

#include "base/fast_rand.h"
#include "base/logging.h"
#include "common/closure_helper.h"
#include "common/config.h"
#include "common/proto_helpers.h"
#include "metaserver/dentry_dfs_iterator.h"
#include "metaserver/dentry_node.h"
#include "metaserver/namespace.h"
#include "metaserver/settings.h"
#include "proto/error_codes.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zthread/zthread.h"

DEFINE_bool(tovrafs_trash_enable_gc, true, "enable gc or not");
DEFINE_int32(tovrafs_trash_check_interval_s, 1800, "gc timer check interval in seconds");
DEFINE_int32(tovrafs_trash_dir_concurrency, 5, "trash dir concurrency");
DEFINE_int32(tovrafs_trash_file_concurrency_per_dir, 128, "trash file concurrency every dir");
DEFINE_int32(tovrafs_trash_timeout_s, 604800,
             "entries will be gc after these seconds, default 7days");
DEFINE_int32(tovrafs_trash_dir_batch_count, 128, "trash dir count per commit");
DEFINE_int32(tovrafs_trash_gc_file_batch_count, 128, "gc file count per operation");
DEFINE_int32(tovrafs_trash_gc_block_batch_count, 128, "block count per zobs delete objects");

namespace {
const bool g_trash_flags_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_trash_enable_gc,
                                           zelno::rpc::PassValidate) &&
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_trash_check_interval_s,
                                           zelno::rpc::PositiveInteger) &&
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_trash_dir_concurrency,
                                           zelno::rpc::PositiveInteger) &&
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_trash_file_concurrency_per_dir,
                                           zelno::rpc::PositiveInteger) &&
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_trash_timeout_s,
                                           zelno::rpc::PositiveInteger) &&
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_trash_dir_batch_count,
                                           zelno::rpc::PositiveInteger) &&
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_trash_gc_file_batch_count,
                                           zelno::rpc::PositiveInteger) &&
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_trash_gc_block_batch_count,
                                           zelno::rpc::PositiveInteger);
}  // namespace

namespace tovrafs {

namespace {

const char SEPARATOR[] = "//";
const size_t MAX_TRASH_KEY_SIZE = 354;

// Decimal, filling [begin, end) entirely; an empty field reads 0.
bool parse_field(const std::string& key, size_t begin, size_t end, uint64_t* out) {
    if (begin == end) {
        *out = 0;
        return true;
    }
    const std::string text = key.substr(begin, end - begin);
    if (text[0] < '0' || text[0] > '9') {
        return false;
    }
    char* stop = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(text.c_str(), &stop, 10);
    if (errno != 0 || stop != text.c_str() + text.size()) {
        return false;
    }
    *out = value;
    return true;
}

}  // namespace

std::string TrashManager::generate_trash_key(uint64_t nsid, uint64_t deleted_ts, uint64_t pino,
                                             const std::string& name, uint64_t ino) {
    char head[96];
    snprintf(head, sizeof(head), "%" PRIu64 "//%020" PRIu64 "//%" PRIu64 "//", nsid, deleted_ts,
             pino);
    std::string key(head);
    key += name;
    key += SEPARATOR;
    key += std::to_string(ino);
    if (key.size() > MAX_TRASH_KEY_SIZE) {
        key.resize(MAX_TRASH_KEY_SIZE);
    }
    return key;
}

bool TrashManager::parse_trash_key(const std::string& key, uint64_t* nsid, uint64_t* deleted_ts,
                                   uint64_t* pino, std::string* name, uint64_t* ino) {
    size_t pos[4];
    size_t from = 0;
    for (size_t i = 0; i < 4; ++i) {
        pos[i] = key.find(SEPARATOR, from);
        if (pos[i] == std::string::npos) {
            return false;
        }
        from = pos[i] + 2;
    }
    size_t ino_end = key.find(SEPARATOR, from);
    if (ino_end == std::string::npos) {
        ino_end = key.size();
    }
    if (!parse_field(key, 0, pos[0], nsid) || !parse_field(key, pos[0] + 2, pos[1], deleted_ts) ||
        !parse_field(key, pos[1] + 2, pos[2], pino) || !parse_field(key, from, ino_end, ino)) {
        return false;
    }
    name->assign(key, pos[2] + 2, pos[3] - pos[2] - 2);
    return true;
}

TrashManager::TrashManager(Namespace* ns)
    : _stopped(true),
      _namespace(ns),
      _trashing_size(0),
      _timer_destroyed(false),
      _joined(false) {
    LOG_IF(FATAL, _gc_timer.init(this, FLAGS_tovrafs_trash_check_interval_s * 1000) != 0)
        << "Check failed: 0 == _gc_timer.init(this, FLAGS_tovrafs_trash_check_interval_s * 1000). ";
}

TrashManager::~TrashManager() {
    stop();
    join();
    std::lock_guard<zthread::Mutex> guard(_mutex);
    while (!_dir_list.empty()) {
        _dir_list.head()->RemoveFromList();
    }
    _dir_map.clear();
}

uint64_t TrashManager::nsid() const { return _namespace->nsid(); }

void TrashManager::leader_start() {
    LOG(NOTICE) << "namespace " << nsid() << " TrashManager leader start";
    if (_timer_destroyed.load()) {
        return;
    }
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        _stopped.store(false);
        // Roots queued while this replica followed (or loaded) would otherwise wait for a job of
        // a new deletion to end before any of them starts.
        while (!_dir_list.empty() && _trashing_size < FLAGS_tovrafs_trash_dir_concurrency) {
            TrashNode* node = _dir_list.head()->value();
            node->RemoveFromList();
            start_job_locked(node);
        }
    }
    _gc_timer.start();
}

void TrashManager::leader_stop() {
    LOG(NOTICE) << "namespace " << nsid() << " TrashManager leader stop";
    _gc_timer.stop();
    std::lock_guard<zthread::Mutex> guard(_mutex);
    _stopped.store(true);
}

void TrashManager::stop() {
    if (_timer_destroyed.exchange(true)) {
        return;
    }
    LOG(NOTICE) << "namespace " << nsid() << " TrashManager stop";
    _gc_timer.destroy();
    // Running jobs go on to their end, but none starts after them: a job whose writes fail while
    // the store shuts down would otherwise start the next one at once and join would never end.
    std::lock_guard<zthread::Mutex> guard(_mutex);
    _stopped.store(true);
}

void TrashManager::join() {
    if (_joined.exchange(true)) {
        return;
    }
    LOG(NOTICE) << "namespace " << nsid() << " TrashManager join";
    _gc_timer.join();
    while (true) {
        {
            std::lock_guard<zthread::Mutex> guard(_mutex);
            if (_trashing_size <= 0) {
                return;
            }
        }
        zthread_usleep(100000);
    }
}

void TrashManager::add_trash_dir_job(DentryNode* root) {
    const uint64_t ino = root->inode();
    if (ino == 0) {
        // No batch could ever name such a root: it would be queued and restarted without end.
        LOG(WARNING) << "namespace " << nsid() << " drops a trash root without inode";
        return;
    }
    if (!root->first_subentry_valid()) {
        LOG(INFO) << "no nedd trash empty dir, ino: " << ino;
        return;
    }
    LOG(INFO) << "add_trash_dir_job, ino: " << ino;
    std::lock_guard<zthread::Mutex> guard(_mutex);
    scoped_refptr<TrashNode> node(new TrashNode);
    node->entry = new DentryNode(root->attr());
    node->entry->swap_subentries(root);
    scoped_refptr<TrashNode>& slot = _dir_map[ino];
    if (slot != nullptr) {
        // The list holds no reference: the replaced root leaves it before the map releases it.
        slot->RemoveFromList();
    }
    slot = node;
    if (!_stopped.load() && _trashing_size < FLAGS_tovrafs_trash_dir_concurrency) {
        start_job_locked(node.get());
    } else {
        _dir_list.Append(node.get());
    }
}

void TrashManager::start_job_locked(TrashNode* node) {
    ++_trashing_size;
    scoped_refptr<TrashNode> job_ref(node);
    raft::run_closure_in_zthread(create_closure([this, job_ref](base::Status&) {
                                     trash_dir_recursively(job_ref.get());
                                 }),
                                 false);
}

void TrashManager::trash_dir_recursively(TrashNode* node) {
    const uint64_t rino = node->entry->inode();
    LOG(INFO) << "trash_dir_recursively, ino: " << rino;
    base::Status st;
    std::unique_ptr<DentryDfsIterator> iter(node->entry->new_dfs_iterator());
    while (iter->valid() && st.ok()) {
        scoped_refptr<DentryNode> entry = iter->path_nodes().back().node;
        const std::string fpath = iter->full_path();
        if (entry->first_subentry_valid()) {
            st = trash_dir(rino, fpath, entry.get());
            if (!st.ok()) {
                LOG(ERROR) << "trash_dir_recursively failed, ino: " << rino
                           << ", sub_ino: " << entry->inode() << ", relative_path: " << fpath
                           << ", st: " << st;
            } else {
                LOG(INFO) << "trash_dir_recursively success, ino: " << rino
                          << ", sub_ino: " << entry->inode() << ", relative_path: " << fpath;
            }
        } else {
            LOG(INFO) << "trash_dir_recursively skip, ino: " << rino
                      << ", sub_ino: " << entry->inode() << ", relative_path: " << fpath;
        }
        entry = nullptr;
        iter->next();
    }
    iter.reset();
    after_trash_dir_recursively(node, st);
}

base::Status TrashManager::trash_dir(uint64_t rino, const std::string& fpath,
                                     DentryNode* pnode) {
    const uint64_t pino = pnode->inode();
    const uint64_t deleted_ts = static_cast<uint64_t>(time(nullptr));
    const uint64_t ns = nsid();
    KVStorage* storage = _namespace->kv_storage();
    while (true) {
        int64_t token = 0;
        if (!_namespace->is_leader(&token)) {
            return base::Status(ENOTLEADER, "Not leader");
        }
        // Every applied batch took its children out of pnode, so the first page is the next one.
        std::string next_marker;
        std::vector<std::string> names;
        std::vector<scoped_refptr<DentryNode>> nodes;
        pnode->get_subentries(std::string(), FLAGS_tovrafs_trash_dir_batch_count, &next_marker,
                              &names, &nodes);
        if (names.empty()) {
            return base::Status::OK();
        }
        KVStorageWriteBatch* batch = storage->new_batch();
        for (size_t i = 0; i < names.size(); ++i) {
            InodeAttr attr;
            nodes[i]->get_attr(&attr);
            base::IOBuf buf;
            LOG_IF(FATAL, !serialize_message_to_iobuf(&attr, &buf, nullptr))
                << "Check failed: serialize_message_to_iobuf(&attr, &buf, nullptr). ";
            batch->put(TRASH_ENTRY_TABLE,
                       generate_trash_key(ns, deleted_ts, pino, names[i], attr.inode()), buf);
        }
        TrashDirContext context{pnode, names.front(), bound_after(names.back())};
        batch->remove_range(DIRECTORY_ENTRY_TABLE,
                            Namespace::generate_entry_key(ns, pino, context.begin),
                            Namespace::generate_entry_key(ns, pino, context.end));
        SynchronizedClosure waiter;
        Namespace::write_kv_storage(
            storage, ns, Namespace::OP_TYPE_TRASH_ENTRY, token, batch,
            [batch, &waiter](base::Status& st) {
                delete batch;
                waiter.status().swap(st);
                waiter.Run();
            },
            [&fpath, rino, &context](NsChangeClosure* change_done) {
                NsChange* change = change_done->meta().mutable_ns_meta();
                change->set_path(fpath);
                change->set_inode(rino);
                RequestId* req_id = change->mutable_req_id();
                const base::EndPoint local = get_local_addr();
                req_id->mutable_node()->set_ip(base::ip2int(local.ip));
                req_id->mutable_node()->set_port(local.port);
                req_id->set_log_id(base::fast_rand());
                change_done->set_context(&context);
            });
        waiter.wait();
        if (!waiter.status().ok()) {
            return waiter.status();
        }
        if (next_marker.empty()) {
            return base::Status::OK();
        }
    }
}

void TrashManager::after_trash_dir_recursively(TrashNode* node, const base::Status& st) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    --_trashing_size;
    const uint64_t ino = node->entry->inode();
    if (!st.ok()) {
        LOG(ERROR) << "trash_dir_recursively failed, ino: " << ino << ", st: " << st;
    } else {
        LOG(INFO) << "trash_dir_recursively success, ino: " << ino;
    }
    auto it = _dir_map.find(ino);
    // A root replaced by a later hand-over is no longer this job's to queue.
    if (it != _dir_map.end() && it->second.get() == node) {
        if (st.ok()) {
            // A whole walk wrote everything it could; what is left (names that are not valid)
            // would only restart the job without progress.
            LOG(WARNING) << "namespace " << nsid() << " drops trash root " << ino
                         << " left without valid children after its job";
            _dir_map.erase(it);
        } else {
            _dir_list.Append(node);
        }
    }
    if (!_stopped.load() && !_dir_list.empty() &&
        _trashing_size < FLAGS_tovrafs_trash_dir_concurrency) {
        TrashNode* next = _dir_list.head()->value();
        next->RemoveFromList();
        start_job_locked(next);
    }
}

void TrashManager::on_change(const NsChange& meta, KVStorageChangeBatch& change_batch,
                             NsChangeClosure* done) {
    switch (meta.op_type()) {
    case Namespace::OP_TYPE_TRASH_ENTRY:
        return on_trash_dir(meta, change_batch, done);
    case Namespace::OP_TYPE_GC_ENTRY:
        if (done != nullptr) {
            VLOG(87) << "gc trashed entry";
            raft::run_closure_in_zthread(done, false);
        }
        return;
    default:
        LOG(FATAL) << "Check failed: false. " << "UNKNOWN TYPE: " << meta.op_type();
        // The writer still gets an answer.
        if (done != nullptr) {
            done->status().set_error(EINVAL, "Unknown trash change type %u", meta.op_type());
            raft::run_closure_in_zthread(done, false);
        }
        return;
    }
}

void TrashManager::drop_root_if_empty(uint64_t rino, DentryNode* node) {
    if (node->inode() != rino || node->first_subentry_valid()) {
        return;
    }
    std::lock_guard<zthread::Mutex> guard(_mutex);
    auto it = _dir_map.find(rino);
    if (it != _dir_map.end() && it->second->entry.get() == node) {
        it->second->RemoveFromList();
        _dir_map.erase(it);
    }
}

void TrashManager::on_trash_dir(const NsChange& meta, KVStorageChangeBatch& change_batch,
                                NsChangeClosure* done) {
    if (done != nullptr) {
        const TrashDirContext* context = static_cast<const TrashDirContext*>(done->context());
        LOG(INFO) << "on_trash_dir rino: " << meta.inode() << ", rpath: " << meta.path()
                  << ", remove_range, begin: " << context->begin << ", end: " << context->end;
        context->pnode->erase_subentries(context->begin, context->end);
        drop_root_if_empty(meta.inode(), context->pnode);
        raft::run_closure_in_zthread(done, false);
        return;
    }
    for (size_t i = 0; i < change_batch.count(); ++i) {
        const KVStorageChangeBatch::Change& change = change_batch.change(i);
        if (change.table != DIRECTORY_ENTRY_TABLE ||
            change.type != KVStorageChangeBatch::REMOVE_RANGE) {
            continue;
        }
        uint64_t ns = 0;
        uint64_t pino = 0;
        std::string begin;
        std::string end;
        if (!Namespace::parse_entry_key(change.key, &ns, &pino, &begin)) {
            LOG(FATAL) << "Check failed: Namespace::parse_entry_key(*change.remove_range.begin_key, "
                          "nsid, pino, begin). ";
            continue;
        }
        if (ns != nsid()) {
            LOG(FATAL) << "Check failed: nsid == _namespace->nsid(). ";
            continue;
        }
        if (!Namespace::parse_entry_key(change.end_key, &ns, &pino, &end)) {
            LOG(FATAL) << "Check failed: Namespace::parse_entry_key(*change.remove_range.end_key, "
                          "nsid, pino, end). ";
            continue;
        }
        if (ns != nsid()) {
            LOG(FATAL) << "Check failed: nsid == _namespace->nsid(). ";
            continue;
        }
        LOG(INFO) << "on_trash_dir rino: " << meta.inode() << ", rpath: " << meta.path()
                  << ", remove_range, begin: " << begin << ", end: " << end;
        scoped_refptr<DentryNode> cur;
        {
            std::lock_guard<zthread::Mutex> guard(_mutex);
            auto it = _dir_map.find(meta.inode());
            if (it == _dir_map.end()) {
                continue;
            }
            cur = it->second->entry;
        }
        const std::string& path = meta.path();
        size_t from = 0;
        while (cur != nullptr && from < path.size()) {
            size_t slash = path.find('/', from);
            if (slash == std::string::npos) {
                slash = path.size();
            }
            if (slash > from) {
                cur = cur->lookup_subentry(path.substr(from, slash - from));
            }
            from = slash + 1;
        }
        if (cur == nullptr) {
            continue;
        }
        if (pino != cur->inode()) {
            LOG(FATAL) << "Check failed: pino == cur->inode(). ";
            continue;
        }
        if (begin < end) {
            cur->erase_subentries(begin, end);
        }
        drop_root_if_empty(meta.inode(), cur.get());
    }
}

}  // namespace tovrafs
