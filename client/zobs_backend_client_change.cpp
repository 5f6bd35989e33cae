// ZobsBackendClient: the operations that change the bucket, and data reads.

#include <errno.h>
#include <sys/stat.h>

#include <memory>
#include <utility>

#include "base/logging.h"
#include "client/uploader.h"
#include "client/zobs_backend_call.h"
#include "client/zobs_backend_client.h"
#include "common/text_helpers.h"
#include "proto/error_codes.h"

namespace tovrafs {

namespace {

bool is_root(const TovraRequestKey& key) { return key.rpath == "/"; }

TovraRequestKey related_key(const std::string& rpath, const TovraRequestKey& origin) {
    TovraRequestKey key;
    key.rpath = rpath;
    key.nsid = 0;
    key.log_id = origin.log_id;
    return key;
}

// rpath up to, not including, its last "/"; "/" when that is empty.
std::string parent_rpath(const std::string& rpath) {
    const size_t slash = rpath.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : rpath.substr(0, slash);
}

// Whether a request can name the object: HTTP clients fold "." and ".." segments of a URL path
// away, so a request for "a/../b" would reach "b".
bool is_addressable(const std::string& object_name) {
    size_t start = 0;
    while (start <= object_name.size()) {
        size_t end = object_name.find('/', start);
        if (end == std::string::npos) {
            end = object_name.size();
        }
        const std::string segment = object_name.substr(start, end - start);
        if (segment == "." || segment == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

void apply_changes(const InodeAttr& info, Attribute* attr) {
    if (info.has_mode()) {
        attr->mode = (attr->mode & S_IFMT) | (static_cast<uint32_t>(info.mode()) & 07777);
    }
    if (info.has_uid()) {
        attr->uid = static_cast<uint32_t>(info.uid());
    }
    if (info.has_gid()) {
        attr->gid = static_cast<uint32_t>(info.gid());
    }
    if (info.has_atime()) {
        attr->atime = {info.atime().tv_sec(), info.atime().tv_nsec()};
    }
    if (info.has_mtime()) {
        attr->mtime = {info.mtime().tv_sec(), info.mtime().tv_nsec()};
    }
    if (info.has_ctime()) {
        attr->ctime = {info.ctime().tv_sec(), info.ctime().tv_nsec()};
    }
}

}  // namespace

// --- attributes ---

void ZobsBackendClient::copy_object(const TovraRequestKey& req_key, Attribute* attr,
                                    const TovraRequestKey& t_req_key, bool update_attr,
                                    raft::Closure* done) {
    auto call = new_zobs_backend_call<ZOBSController::CopyOptions>();
    call->options.dst_nsid = 0;
    call->options.src_object_name = path_to_object_name(attr->type, req_key.rpath);
    call->options.dst_object_name = path_to_object_name(attr->type, t_req_key.rpath);
    const int64_t target_ino = inode_of(t_req_key.rpath);
    if (update_attr) {
        attr->ino = target_ino;
        attr->serialize(&call->meta);
        call->options.meta = &call->meta;
    }
    const TovraRequestKey key = req_key;
    const TovraRequestKey target = t_req_key;
    issue_zobs_backend_call(call, [call, key, target, attr, update_attr, target_ino,
                                   done](base::Status& st) {
        if (!st.ok()) {
            LOG(WARNING) << "copy_object failed, req_key: " << key << ", t_req_key: " << target
                         << ", attr: " << *attr << ", update_attr: " << (update_attr ? 1 : 0)
                         << ", st: " << StatusText(st);
            finish_zobs_backend_op(done, zobs_backend_failure(st));
            return;
        }
        attr->ino = target_ino;
        // The store may give the copy an etag of its own, even a copy onto itself: reads check
        // the etag they are given, so the record keeps the copy's.
        if (!call->options.etag.empty()) {
            attr->etag = call->options.etag;
        }
        LOG(INFO) << "copy_object success, req_key: " << key << ", t_req_key: " << target
                  << ", attr: " << *attr << ", update_attr: " << (update_attr ? 1 : 0)
                  << ", st: " << StatusText(st);
        finish_zobs_backend_op(done, base::Status());
    });
}

void ZobsBackendClient::create_file(const TovraRequestKey& req_key, Attribute* attr,
                                    raft::Closure* done) {
    if (is_root(req_key)) {
        finish_zobs_backend_op_in_zthread(done,
                                          base::Status(EACCES, "can not create_file for root"));
        return;
    }
    // The data path records a stored file's attributes here after its upload, so the object is
    // usually there. A missing one is a new, still empty file: without its object it would not
    // exist for anyone, so an empty one is put, unless a directory took the name meanwhile.
    const TovraRequestKey key = req_key;
    copy_object(key, attr, key, true, create_closure([this, key, attr, done](base::Status& st) {
        if (st.error_code() != ENOENT) {
            finish_zobs_backend_op(done, st);
            return;
        }
        check_name_free(key, create_closure([this, key, attr, done](base::Status& free_st) {
            if (!free_st.ok()) {
                finish_zobs_backend_op(done, free_st);
            } else {
                create_object(key, attr, done);
            }
        }));
    }));
}

void ZobsBackendClient::set_attr(const TovraRequestKey& req_key, const InodeAttr& info,
                                 Attribute* attr, raft::Closure* done) {
    if (is_root(req_key)) {
        finish_zobs_backend_op_in_zthread(done, base::Status(EACCES, "can not setattr for root"));
        return;
    }
    // The stored record is the entry's current one with the requested changes: a record made
    // from info alone would wipe every attribute info does not name.
    auto current = std::make_shared<Attribute>(false, attr->type);
    const TovraRequestKey key = req_key;
    const InodeAttr changes = info;
    get_attr(key, current.get(), create_closure([this, key, changes, current, attr,
                                                 done](base::Status& st) {
        if (!st.ok()) {
            finish_zobs_backend_op(done, st);
            return;
        }
        apply_changes(changes, current.get());
        *attr = *current;
        copy_object(key, attr, key, true, done);
    }));
}

// --- creation ---

void ZobsBackendClient::create_object(const TovraRequestKey& req_key, Attribute* attr,
                                      raft::Closure* done) {
    if (is_root(req_key)) {
        finish_zobs_backend_op_in_zthread(done, base::Status(EACCES, "can not create root"));
        return;
    }
    auto call = new_zobs_backend_call<ZOBSController::PutOptions>();
    call->options.object_name = path_to_object_name(attr->type, req_key.rpath);
    const int64_t ino = inode_of(req_key.rpath);
    attr->ino = ino;
    attr->serialize(&call->meta);
    call->options.meta = &call->meta;
    const TovraRequestKey key = req_key;
    issue_zobs_backend_call(call, [call, key, attr, ino, done](base::Status& st) {
        if (!st.ok()) {
            LOG(WARNING) << "create_object failed" << ", req_key: " << key << ", attr: " << *attr
                         << ", st: " << StatusText(st);
            finish_zobs_backend_op(done, zobs_backend_failure(st));
            return;
        }
        LOG(INFO) << "create_object success" << ", req_key: " << key << ", attr: " << *attr
                  << ", st: " << StatusText(st);
        attr->ino = ino;
        if (!call->options.etag.empty()) {
            attr->etag = call->options.etag;
        }
        finish_zobs_backend_op(done, base::Status());
    });
}

void ZobsBackendClient::check_name_free(const TovraRequestKey& req_key, raft::Closure* done) {
    auto head = new_zobs_backend_call<ZOBSController::HeadOptions>();
    head->options.object_name = path_to_object_name(OBJECT_TYPE_NORMAL, req_key.rpath);
    const TovraRequestKey key = req_key;
    issue_zobs_backend_call(head, [head, key, done](base::Status& head_st) {
        if (head_st.ok()) {
            finish_zobs_backend_op(done, base::Status(EEXIST, "path %s exists", key.rpath.c_str()));
            return;
        }
        if (head_st.error_code() != 404) {
            finish_zobs_backend_op(done, zobs_backend_failure(head_st));
            return;
        }
        // One key below the prefix tells both a marker and an implicit directory.
        auto list = new_zobs_backend_call<ZOBSController::ListOptions>();
        list->options.prefix = path_to_object_name(OBJECT_TYPE_DIR, key.rpath);
        list->options.delimiter = "/";
        list->options.max_count = 1;
        issue_zobs_backend_call(list, [list, key, done](base::Status& list_st) {
            if (!list_st.ok()) {
                finish_zobs_backend_op(done, zobs_backend_failure(list_st));
            } else if (!list->options.object_summaries.empty() ||
                       !list->options.common_prefixes.empty()) {
                finish_zobs_backend_op(done,
                                       base::Status(EEXIST, "path %s exists", key.rpath.c_str()));
            } else {
                finish_zobs_backend_op(done, base::Status());
            }
        });
    });
}

void ZobsBackendClient::mkdir(const TovraRequestKey& req_key, Attribute* attr, bool create_parent,
                              raft::Closure* done) {
    if (is_root(req_key)) {
        finish_zobs_backend_op_in_zthread(done, base::Status(EACCES, "can not create root"));
        return;
    }
    const TovraRequestKey key = req_key;
    check_name_free(key, create_closure([this, key, attr, create_parent, done](base::Status& st) {
        if (!st.ok()) {
            finish_zobs_backend_op(done, st);
        } else if (create_parent) {
            make_with_parents(key, attr, done);
        } else {
            create_object(key, attr, done);
        }
    }));
}

void ZobsBackendClient::make_with_parents(const TovraRequestKey& req_key, Attribute* attr,
                                          raft::Closure* done) {
    const std::string parent = parent_rpath(req_key.rpath);
    if (parent == "/") {
        create_object(req_key, attr, done);
        return;
    }
    const TovraRequestKey key = req_key;
    const TovraRequestKey parent_key = related_key(parent, req_key);
    // A file hint: the parent's plain name first, then its marker. A parent with objects below it
    // but no marker answers ENOENT and gets a marker of its own.
    auto parent_attr = std::make_shared<Attribute>(false, OBJECT_TYPE_NORMAL);
    get_attr(parent_key, parent_attr.get(), create_closure([this, key, attr, done, parent_key,
                                                            parent_attr](base::Status& st) {
        if (st.error_code() == ENOENT) {
            *parent_attr = Attribute(true, OBJECT_TYPE_DIR);
            make_with_parents(parent_key, parent_attr.get(),
                              create_closure([this, key, attr, done,
                                              parent_attr](base::Status& parent_st) {
                                  if (!parent_st.ok()) {
                                      finish_zobs_backend_op(done, parent_st);
                                  } else {
                                      create_object(key, attr, done);
                                  }
                              }));
        } else if (!st.ok()) {
            finish_zobs_backend_op(done, st);
        } else if (parent_attr->type != OBJECT_TYPE_DIR) {
            finish_zobs_backend_op_in_zthread(
                done, base::Status(EEXIST, "path %s exists and not dir", parent_key.rpath.c_str()));
        } else {
            create_object(key, attr, done);
        }
    }));
}

void ZobsBackendClient::put_symlink(const TovraRequestKey& req_key, Attribute* attr,
                                    raft::Closure* done) {
    if (is_root(req_key)) {
        finish_zobs_backend_op_in_zthread(done, base::Status(EACCES, "can not create root"));
        return;
    }
    auto call = new_zobs_backend_call<ZOBSController::PutSymlinkOptions>();
    call->options.object = path_to_object_name(attr->type, req_key.rpath);
    call->options.target = attr->symlink_target();
    call->options.fix_source_prefix = true;
    const TovraRequestKey key = req_key;
    issue_zobs_backend_call(call, [call, key, attr, done](base::Status& st) {
        if (!st.ok()) {
            LOG(WARNING) << "put symlink failed" << ", req_key: " << key << ", attr: " << *attr
                         << ", st: " << StatusText(st);
            finish_zobs_backend_op(done, zobs_backend_failure(st));
            return;
        }
        LOG(INFO) << "put symlink success" << ", req_key: " << key << ", attr: " << *attr
                  << ", st: " << StatusText(st);
        attr->ino = inode_of(key.rpath);
        finish_zobs_backend_op(done, base::Status());
    });
}

void ZobsBackendClient::create_special_file(const TovraRequestKey& /*req_key*/,
                                            Attribute* /*attr*/, raft::Closure* done) {
    finish_zobs_backend_op(done, base::Status(EOPNOTSUPP, "not support"));
}

void ZobsBackendClient::delete_special_file(const TovraRequestKey& /*req_key*/,
                                            raft::Closure* done) {
    finish_zobs_backend_op(done, base::Status(EOPNOTSUPP, "not support"));
}

// --- deletion ---

void ZobsBackendClient::delete_object_named(const TovraRequestKey& req_key,
                                            const std::string& object_name, raft::Closure* done) {
    auto call = new_zobs_backend_call<ZOBSController::DeleteOptions>();
    call->options.object_name = object_name;
    const TovraRequestKey key = req_key;
    issue_zobs_backend_call(call, [call, key, done](base::Status& st) {
        if (!st.ok() && st.error_code() != 404) {
            LOG(WARNING) << "delete_object failed" << ", req_key: " << key
                         << ", st: " << StatusText(st);
            base::Status failure;
            failure.set_error(EIO, base::StringPiece(st.error_str()));
            finish_zobs_backend_op(done, failure);
            return;
        }
        LOG(INFO) << "delete_object success" << ", req_key: " << key << ", st: " << StatusText(st);
        finish_zobs_backend_op(done, base::Status());
    });
}

void ZobsBackendClient::delete_object(const TovraRequestKey& req_key, ObjectType obj_type,
                                      raft::Closure* done) {
    if (is_root(req_key)) {
        finish_zobs_backend_op_in_zthread(done, base::Status(EACCES, "can not delete root"));
        return;
    }
    delete_object_named(req_key, path_to_object_name(obj_type, req_key.rpath), done);
}

void ZobsBackendClient::delete_file(const TovraRequestKey& req_key, raft::Closure* done) {
    delete_object(req_key, OBJECT_TYPE_NORMAL, done);
}

struct ZobsBackendClient::RmdirStep {
    TovraRequestKey key;
    raft::Closure* done = nullptr;
    std::shared_ptr<ZobsBackendCall<ZOBSController::ListOptions>> call;
    // The first name the previous page deleted: seen again, the deletes do not take effect and
    // listing from the start again would never end.
    std::string previous_first;
};

void ZobsBackendClient::rmdir(const TovraRequestKey& req_key, bool recursive,
                              raft::Closure* done) {
    if (is_root(req_key)) {
        finish_zobs_backend_op_in_zthread(done, base::Status(EACCES, "can not delete root"));
        return;
    }
    auto call = new_zobs_backend_call<ZOBSController::ListOptions>();
    call->options.prefix = path_to_object_name(OBJECT_TYPE_DIR, req_key.rpath);
    call->options.max_count = 1024;
    if (recursive) {
        auto step = std::make_shared<RmdirStep>();
        step->key = req_key;
        step->done = done;
        step->call = call;
        issue_rmdir_page(step);
        return;
    }
    // The marker and one more name are enough to tell an empty directory.
    call->options.delimiter = "/";
    call->options.max_count = 2;
    const TovraRequestKey key = req_key;
    issue_zobs_backend_call(call, [this, call, key, done](base::Status& st) {
        if (!st.ok()) {
            finish_zobs_backend_op(done, zobs_backend_failure(st));
            return;
        }
        bool has_children = !call->options.common_prefixes.empty();
        for (const ObjectSummary& summary : call->options.object_summaries) {
            has_children = has_children || summary.key != call->options.prefix;
        }
        if (has_children) {
            finish_zobs_backend_op(done, base::Status(ENOTEMPTY, "directory %s not empty",
                                                      key.rpath.c_str()));
            return;
        }
        delete_object(key, OBJECT_TYPE_DIR, done);
    });
}

void ZobsBackendClient::issue_rmdir_page(const std::shared_ptr<RmdirStep>& step) {
    issue_zobs_backend_call(step->call,
                            [this, step](base::Status& st) { on_rmdir_page(step, st); });
}

void ZobsBackendClient::on_rmdir_page(const std::shared_ptr<RmdirStep>& step, base::Status& st) {
    ZOBSController::ListOptions& options = step->call->options;
    if (!log_listing_page("list object for delete", step->key, options, st)) {
        finish_zobs_backend_op(step->done, zobs_backend_failure(st));
        return;
    }
    std::vector<std::string> doomed;
    for_each_listed_name(options, [&](const std::string& name, bool /*is_object*/) {
        if (name == options.prefix) {
            return;  // the marker goes last
        }
        if (!is_addressable(name)) {
            LOG(WARNING) << "skip object that names no valid path, req_key: " << step->key
                         << ", object_name: " << name;
            return;
        }
        doomed.push_back(name);
    });
    const bool is_stalled = doomed.empty() ? options.is_truncated
                                           : doomed.front() == step->previous_first;
    if (is_stalled) {
        finish_zobs_backend_op(step->done,
                               base::Status(EIO, "objects below %s remain after their delete",
                                            options.prefix.c_str()));
        return;
    }
    raft::Closure* page_done = create_closure([this, step](base::Status& page_st) {
        ZOBSController::ListOptions& page_options = step->call->options;
        if (!page_st.ok()) {
            finish_zobs_backend_op(step->done, page_st);
        } else if (page_options.is_truncated) {
            // The deleted names no longer appear: the listing starts again at the prefix.
            page_options.object_summaries.clear();
            page_options.common_prefixes.clear();
            page_options.is_truncated = false;
            page_options.next_marker.clear();
            issue_rmdir_page(step);
        } else {
            delete_object(step->key, OBJECT_TYPE_DIR, step->done);
        }
    });
    if (doomed.empty()) {
        page_done->Run();
        return;
    }
    step->previous_first = doomed.front();
    auto* group = new ClosureGroup<true, 4>(doomed.size(), page_done);
    for (size_t i = 0; i < doomed.size(); ++i) {
        // Deleted by its object name, which need not be a valid path ("a//b" is deleted too).
        std::string name = doomed[i];
        if (!name.empty() && name.back() == '/') {
            name.pop_back();
        }
        delete_object_named(related_key("/" + name, step->key), doomed[i], group->sub_done(i));
    }
}

// --- renaming ---

void ZobsBackendClient::rename_object(const TovraRequestKey& req_key, const Attribute& attr,
                                      const TovraRequestKey& t_req_key, raft::Closure* done) {
    auto call = new_zobs_backend_call<ZOBSController::RenameOptions>();
    call->options.src_object_name = path_to_object_name(attr.type, req_key.rpath);
    call->options.dst_object_name = path_to_object_name(attr.type, t_req_key.rpath);
    const TovraRequestKey key = req_key;
    issue_zobs_backend_call(call, [call, key, done](base::Status& st) {
        LOG(INFO) << "rename_object finish, req_key: " << key
                  << ", src_object_name: " << call->options.src_object_name
                  << ", dst_object_name: " << call->options.dst_object_name
                  << ", st: " << StatusText(st);
        finish_zobs_backend_op(done, st.ok() ? base::Status() : zobs_backend_failure(st));
    });
}

void ZobsBackendClient::rename(const TovraRequestKey& req_key, const Attribute& attr,
                               const TovraRequestKey& t_req_key, raft::Closure* done) {
    if (is_root(req_key) || is_root(t_req_key)) {
        finish_zobs_backend_op(done, base::Status(EPERM, "cannot rename root dir"));
        return;
    }
    if (attr.type != OBJECT_TYPE_DIR) {
        rename_object(req_key, attr, t_req_key, done);
        return;
    }
    if (t_req_key.rpath.compare(0, req_key.rpath.size() + 1, req_key.rpath + "/") == 0) {
        // Its children would be listed again below the moved marker, without end.
        finish_zobs_backend_op(done, base::Status(EINVAL, "cannot move %s below itself",
                                                  req_key.rpath.c_str()));
        return;
    }
    const TovraRequestKey key = req_key;
    const TovraRequestKey target = t_req_key;
    // The marker moves first, so that the directory exists at the target while its children
    // follow.
    rename_object(key, attr, target, create_closure([this, key, target, done](base::Status& st) {
        if (!st.ok() && st.error_code() != ENOENT) {
            finish_zobs_backend_op(done, st);
            return;
        }
        rename_children(key, target, !st.ok(), done);
    }));
}

void ZobsBackendClient::rename_children(const TovraRequestKey& req_key,
                                        const TovraRequestKey& t_req_key, bool marker_missing,
                                        raft::Closure* done) {
    auto entries = std::make_shared<std::map<std::string, Attribute>>();
    const TovraRequestKey key = req_key;
    const TovraRequestKey target = t_req_key;
    readdir(key, entries.get(), create_closure([this, key, target, marker_missing, entries,
                                                done](base::Status& st) {
        if (!st.ok()) {
            finish_zobs_backend_op(done, st);
            return;
        }
        if (entries->empty()) {
            finish_zobs_backend_op(done, marker_missing
                                             ? base::Status(ENOENT, "no such directory %s",
                                                            key.rpath.c_str())
                                             : base::Status());
            return;
        }
        auto* group = new ClosureGroup<true, 4>(
            entries->size(),
            create_closure([done](base::Status& all_st) { finish_zobs_backend_op(done, all_st); }));
        size_t i = 0;
        for (const auto& entry : *entries) {
            auto copy = std::make_shared<Attribute>(entry.second);
            raft::Closure* sub = group->sub_done(i++);
            rename(related_key(key.rpath + "/" + entry.first, key), *copy,
                   related_key(target.rpath + "/" + entry.first, key),
                   create_closure([copy, sub](base::Status& child_st) {
                       sub->status() = child_st;
                       sub->Run();
                   }));
        }
    }));
}

// --- reads ---

void ZobsBackendClient::read(const TovraRequestKey& req_key, const Attribute& attr,
                             int64_t offset, uint64_t size, uint64_t /*replica_pick_seed*/,
                             bool /*force_read_from_zobs*/, std::string* etag, base::IOBuf* buf,
                             DataSource* source, raft::Closure* done) {
    if (size == 0) {
        finish_zobs_backend_op_in_zthread(done, base::Status());
        return;
    }
    auto call = new_zobs_backend_call<ZOBSController::GetOptions>();
    call->options.object_name = path_to_object_name(attr.type, req_key.rpath);
    call->options.offset = offset;
    call->options.size = size;
    call->options.meta = &call->meta;
    const TovraRequestKey key = req_key;
    issue_zobs_backend_call(call, [call, key, offset, size, etag, buf, source,
                                   done](base::Status& st) {
        if (!st.ok()) {
            LOG(WARNING) << "read failed" << ", req_key: " << key << ", offset: " << offset
                         << ", size: " << size << ", st: " << StatusText(st);
            finish_zobs_backend_op(done, zobs_backend_failure(st));
            return;
        }
        const std::string& stored = call->meta.etag();
        if (etag != nullptr && !etag->empty() && !stored.empty() && *etag != stored) {
            // Bytes of another version next to bytes the caller already holds would corrupt the
            // file it sees.
            LOG(WARNING) << "read failed" << ", req_key: " << key << ", offset: " << offset
                         << ", size: " << size << ", expected etag: " << *etag
                         << ", stored etag: " << stored;
            finish_zobs_backend_op(done, base::Status(EEXPIRE, "etag not match"));
            return;
        }
        if (etag != nullptr && !stored.empty()) {
            *etag = stored;
        }
        // Shares the fetched blocks: no byte is copied.
        buf->append(call->options.data);
        LOG(INFO) << "read success" << ", req_key: " << key << ", offset: " << offset
                  << ", size: " << size << ", read_size: " << call->options.data.length()
                  << ", st: " << StatusText(st);
        if (source != nullptr) {
            *source = DATA_SOURCE_ZOBS;
        }
        finish_zobs_backend_op(done, base::Status());
    });
}

}  // namespace tovrafs
