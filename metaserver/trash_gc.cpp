// The trash manager's garbage collection: on the leader, every tovrafs_trash_check_interval_s,
// passes over the expired trash entries (oldest first, tovrafs_trash_gc_file_batch_count
// directories and files a pass) free the files' block objects, a directory's remaining file
// entries with theirs, and then remove the pass's trash entries with one replicated write. A
// failed step ends the run and leaves its entries for the next run.

#include <errno.h>
#include <time.h>

#include <memory>

#include "base/logging.h"
#include "common/block_mode_def.h"
#include "common/closure_helper.h"
#include "common/objectstore/zobs_man.h"
#include "common/proto_helpers.h"
#include "metaserver/namespace.h"
#include "metaserver/settings.h"
#include "metaserver/trash_manager.h"
#include "proto/error_codes.h"

namespace tovrafs {

namespace {

// The record at the iterator; an unparsable one is a failed check and EIO.
base::Status parse_attr(const KVStorageIterator& iter, InodeAttr* attr) {
    if (parse_message_from_array(attr, static_cast<const char*>(iter.raw_value()),
                                 iter.value_size(), nullptr)) {
        return base::Status::OK();
    }
    LOG(FATAL) << "Check failed: parse_message_from_array( &attr, static_cast<const "
                  "char*>(iter->raw_value()), iter->value_size()). "
               << iter.key();
    return base::Status(EIO, "the record of %s does not parse", iter.key().c_str());
}

}  // namespace

void TrashManager::GcTimer::run_timer() {
    if (FLAGS_tovrafs_trash_enable_gc) {
        _owner->gc();
    }
}

bool TrashManager::GcTimer::interval_changed() {
    const int interval_ms = FLAGS_tovrafs_trash_check_interval_s * 1000;
    if (interval_ms == _timeout_ms) {
        return false;
    }
    _timeout_ms = interval_ms;
    return true;
}

void TrashManager::gc() {
    if (_stopped.load()) {
        return;
    }
    while (true) {
        int64_t token = 0;
        if (!_namespace->is_leader(&token)) {
            LOG(WARNING) << "Not Leader";
            return;
        }
        std::vector<uint64_t> file_vec;
        std::vector<uint64_t> dir_vec;
        std::string begin_key;
        std::string end_key;
        base::Status st = list_timeout_entries(&file_vec, &dir_vec, &begin_key, &end_key);
        if (!st.ok()) {
            LOG(ERROR) << "list timeout entries failed, st: " << st;
            return;
        }
        if (begin_key.empty()) {
            LOG(INFO) << "list timeout entries empty";
            return;
        }
        LOG(INFO) << "list timeout entries start: " << begin_key << ", end: " << end_key;
        if (!file_vec.empty()) {
            st = gc_files(file_vec);
            if (!st.ok()) {
                LOG(ERROR) << "gc files failed, st: " << st;
                return;
            }
        }
        for (uint64_t ino : dir_vec) {
            st = gc_dir(ino);
            if (!st.ok()) {
                LOG(ERROR) << "gc dir failed, ino: " << ino << ", st: " << st;
                return;
            }
        }
        KVStorageWriteBatch* batch = _namespace->kv_storage()->new_batch();
        batch->remove_range(TRASH_ENTRY_TABLE, begin_key, end_key);
        st = write_gc_batch(batch, token);
        if (!st.ok()) {
            LOG(ERROR) << "gc trash failed, st: " << st;
            return;
        }
    }
}

base::Status TrashManager::list_timeout_entries(std::vector<uint64_t>* file_vec,
                                                std::vector<uint64_t>* dir_vec,
                                                std::string* begin_key, std::string* end_key) {
    file_vec->clear();
    dir_vec->clear();
    begin_key->clear();
    end_key->clear();
    const uint64_t ns = nsid();
    // Plain reads: the entries removed by earlier passes are range deletions.
    std::unique_ptr<KVStorageIterator> iter(
        _namespace->kv_storage()->new_iterator(TRASH_ENTRY_TABLE));
    if (iter == nullptr) {
        LOG(ERROR) << "namespace " << ns << " fail to trash entry";
        return base::Status(EIO, "no table %s", TRASH_ENTRY_TABLE);
    }
    iter->seek(std::to_string(ns) + "//");
    const uint64_t now = static_cast<uint64_t>(time(nullptr));
    const uint64_t timeout = static_cast<uint64_t>(FLAGS_tovrafs_trash_timeout_s);
    int total = 0;
    for (; iter->valid() && total < FLAGS_tovrafs_trash_gc_file_batch_count; iter->next()) {
        const std::string key = iter->key();
        uint64_t key_nsid = 0;
        uint64_t deleted_ts = 0;
        uint64_t pino = 0;
        std::string name;
        uint64_t ino = 0;
        if (!parse_trash_key(key, &key_nsid, &deleted_ts, &pino, &name, &ino)) {
            LOG(FATAL) << "Check failed: parse_trash_key(iter->key(), &nsid, &deleted_ts, &pino, "
                          "&name, &ino). "
                       << key;
            return base::Status(EIO, "trash key %s does not parse", key.c_str());
        }
        if (key_nsid != ns || now < deleted_ts + timeout) {
            break;
        }
        if (begin_key->empty()) {
            *begin_key = key;
        }
        *end_key = key;
        InodeAttr attr;
        base::Status parsed = parse_attr(*iter, &attr);
        if (!parsed.ok()) {
            return parsed;
        }
        if (attr.inode() != ino) {
            LOG(FATAL) << "attr.inode() == ino " << key;
            return base::Status(EIO, "trash entry %s names another inode", key.c_str());
        }
        switch (attr.mode() & 0xF000) {
        case 0x4000:
            dir_vec->push_back(ino);
            ++total;
            break;
        case 0x8000:
            file_vec->push_back(ino);
            ++total;
            break;
        default:
            // No data of its own: the entry leaves with the pass.
            break;
        }
    }
    if (!iter->status().ok()) {
        LOG(ERROR) << "namespace " << ns << " fail to trash entry";
        return iter->status();
    }
    if (!begin_key->empty()) {
        *end_key = bound_after(*end_key);
    }
    return base::Status::OK();
}

base::Status TrashManager::gc_dir(uint64_t ino) {
    const uint64_t ns = nsid();
    std::string marker;
    while (true) {
        int64_t token = 0;
        if (!_namespace->is_leader(&token)) {
            return base::Status(ENOTLEADER, "not leader");
        }
        std::string next_marker;
        std::vector<uint64_t> file_vec;
        base::Status st = list_files(ino, marker, &next_marker, &file_vec);
        if (!st.ok()) {
            return st;
        }
        if (file_vec.empty()) {
            return base::Status::OK();
        }
        // A file entry whose blocks are not all gone stays, so the next run deletes them.
        st = gc_files(file_vec);
        if (!st.ok()) {
            LOG(ERROR) << "gc file blocks failed, st: " << st << ", pino: " << ino
                       << ", marker: " << marker << ", next_marker: " << next_marker;
            return st;
        }
        std::string end;
        if (!next_marker.empty()) {
            end = Namespace::generate_entry_key(ns, ino, next_marker);
        } else {
            end = Namespace::generate_entry_key(ns, ino, std::string());
            end.back() = static_cast<char>(end.back() + 1);
        }
        KVStorageWriteBatch* batch = _namespace->kv_storage()->new_batch();
        batch->remove_range(FILE_ENTRY_TABLE, Namespace::generate_entry_key(ns, ino, marker), end);
        st = write_gc_batch(batch, token);
        if (!st.ok()) {
            LOG(ERROR) << "gc file entry failed, st: " << st << ", pino: " << ino
                       << ", marker: " << marker << ", next_marker: " << next_marker;
            return st;
        }
        marker = next_marker;
        if (marker.empty()) {
            return base::Status::OK();
        }
    }
}

base::Status TrashManager::list_files(uint64_t pino, const std::string& marker,
                                      std::string* next_marker, std::vector<uint64_t>* file_vec) {
    next_marker->clear();
    file_vec->clear();
    file_vec->reserve(static_cast<size_t>(FLAGS_tovrafs_trash_gc_file_batch_count));
    const uint64_t ns = nsid();
    std::unique_ptr<KVStorageIterator> iter(
        _namespace->kv_storage()->new_iterator(FILE_ENTRY_TABLE));
    if (iter == nullptr) {
        return base::Status(EIO, "no table %s", FILE_ENTRY_TABLE);
    }
    for (iter->seek(Namespace::generate_entry_key(ns, pino, marker)); iter->valid();
         iter->next()) {
        const std::string key = iter->key();
        uint64_t key_nsid = 0;
        uint64_t parent_ino = 0;
        std::string name;
        if (!Namespace::parse_entry_key(key, &key_nsid, &parent_ino, &name)) {
            LOG(FATAL) << "Check failed: Namespace::parse_entry_key(iter->key(), nsid, "
                          "parent_ino, name). "
                       << key;
            return base::Status(EIO, "file entry key %s does not parse", key.c_str());
        }
        if (key_nsid != ns || parent_ino != pino) {
            break;
        }
        if (file_vec->size() >= static_cast<size_t>(FLAGS_tovrafs_trash_gc_file_batch_count)) {
            *next_marker = name;
            break;
        }
        InodeAttr attr;
        base::Status parsed = parse_attr(*iter, &attr);
        if (!parsed.ok()) {
            return parsed;
        }
        file_vec->push_back(attr.inode());
    }
    if (!iter->status().ok()) {
        LOG(ERROR) << "namespace " << ns << " fail to file entry"
                   << ", pino: " << pino << ", marker: " << marker
                   << ", next_marker: " << *next_marker;
        return iter->status();
    }
    LOG(INFO) << "namespace " << ns << " success to list files"
              << ", pino: " << pino << ", marker: " << marker << ", next_marker: " << *next_marker;
    return base::Status::OK();
}

base::Status TrashManager::gc_files(const std::vector<uint64_t>& inodes) {
    SynchronizedClosure waiter;
    if (inodes.size() == 1) {
        gc_blocks(inodes[0], &waiter);
        waiter.wait();
        return waiter.status();
    }
    ClosureGroup<false, 4> group(inodes.size(), &waiter);
    for (size_t i = 0; i < inodes.size(); ++i) {
        gc_blocks(inodes[i], group.sub_done(i));
    }
    waiter.wait();
    return waiter.status();
}

void TrashManager::gc_blocks(uint64_t ino, raft::Closure* done) {
    auto* options = new ZOBSController::ListOptions();
    options->prefix = BlockModeDef::generate_object_prefix(ino);
    options->max_count = static_cast<uint64_t>(FLAGS_tovrafs_trash_gc_block_batch_count);
    gc_blocks(options, create_closure([ino, done](base::Status& st) {
                  if (!st.ok()) {
                      LOG(ERROR) << "delete file blocks failed, ino: " << ino << ", st: " << st;
                  } else {
                      LOG(INFO) << "delete file blocks success, ino: " << ino;
                  }
                  done->status().swap(st);
                  done->Run();
              }));
}

void TrashManager::gc_blocks(ZOBSController::ListOptions* options, raft::Closure* done) {
    const uint64_t ns = nsid();
    // One controller per request: each request gets its own id and retry state.
    auto* cntl = new ZOBSController(ns, TaskId());
    cntl->options = options;
    cntl->priority = ThreadPool::LOW_PRIORITY;
    issue_zobs_request(cntl, create_closure([this, ns, cntl, options, done](base::Status& st) {
        delete cntl;
        if (!st.ok()) {
            LOG(WARNING) << "list objects failed, prefix: " << options->prefix
                         << ", marker: " << options->marker << ", st: " << st;
            delete options;
            done->status().swap(st);
            done->Run();
            return;
        }
        VLOG(87) << "list objects success, prefix: " << options->prefix
                 << ", marker: " << options->marker
                 << ", is_truncated: " << (options->is_truncated ? 1 : 0)
                 << ", obj_size: " << options->object_summaries.size()
                 << ", common_prefixes: " << options->common_prefixes.size();
        if (options->object_summaries.empty()) {
            delete options;
            done->Run();
            return;
        }
        auto* delete_options = new ZOBSController::DeleteObjectsOptions();
        delete_options->object_names.reserve(options->object_summaries.size());
        for (const auto& summary : options->object_summaries) {
            delete_options->object_names.push_back(summary.key);
        }
        auto* delete_cntl = new ZOBSController(ns, TaskId());
        delete_cntl->options = delete_options;
        delete_cntl->priority = ThreadPool::LOW_PRIORITY;
        issue_zobs_request(
            delete_cntl,
            create_closure([this, delete_cntl, delete_options, options, done](base::Status& dst) {
                delete delete_cntl;
                delete delete_options;
                if (!dst.ok()) {
                    delete options;
                    done->status().swap(dst);
                    done->Run();
                    return;
                }
                if (!options->is_truncated) {
                    delete options;
                    done->Run();
                    return;
                }
                options->object_summaries.clear();
                options->common_prefixes.clear();
                options->marker = std::move(options->next_marker);
                options->next_marker.clear();
                options->is_truncated = false;
                gc_blocks(options, done);
            }));
    }));
}

base::Status TrashManager::write_gc_batch(KVStorageWriteBatch* batch, int64_t token) {
    SynchronizedClosure waiter;
    Namespace::write_kv_storage(
        _namespace->kv_storage(), nsid(), Namespace::OP_TYPE_GC_ENTRY, token, batch,
        [batch, &waiter](base::Status& st) {
            delete batch;
            waiter.status().swap(st);
            waiter.Run();
        },
        [](NsChangeClosure*) {});
    waiter.wait();
    return waiter.status();
}

}  // namespace tovrafs
