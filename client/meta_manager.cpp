#include "client/meta_manager.h"

#include <errno.h>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "base/memory/singleton.h"
#include "common/closure_helper.h"
#include "common/text_helpers.h"
#include "proto/error_codes.h"
#include "proto/redacted_text.h"

DEFINE_int64(tovrafs_client_attr_cache_max, 1000000, "attr cache max size");
DEFINE_int64(tovrafs_client_attr_cache_lifecycle_ms, 3000, "attr cache lifecycle in ms");

namespace tovrafs {

namespace {

// Runs one backend call with a completion on this stack and waits for it.
template <typename StartCall>
base::Status call_backend(StartCall start_call) {
    if (g_backend_client == nullptr) {
        LOG(ERROR) << "no storage backend is set up";
        return base::Status(EIO, "no storage backend");
    }
    SynchronizedClosure done;
    start_call(g_backend_client, &done);
    done.wait();
    return done.status();
}

// The failure handed to the caller: the mapped code and the operation's fixed message.
base::Status failure(const base::Status& backend_status, const char* message) {
    return base::Status(map_backend_error(backend_status.error_code()), "%s", message);
}

bool is_regular_kind(ObjectType type) {
    return type == OBJECT_TYPE_NORMAL || type == OBJECT_TYPE_NORMAL_APPENDABLE;
}

bool is_special_kind(ObjectType type) {
    switch (type) {
        case OBJECT_TYPE_SYMLINK:
        case OBJECT_TYPE_CHARACTER_FILE:
        case OBJECT_TYPE_BLOCK_FILE:
        case OBJECT_TYPE_SOCKET_FILE:
        case OBJECT_TYPE_FIFO_FILE:
            return true;
        default:
            return false;
    }
}

base::Status invalid_entry_type(const TovraRequestKey& req_key, const Attribute& attr) {
    LOG(ERROR) << "invalid entry type" << ", req_key:  " << req_key << ", attr: " << attr;
    return base::Status(EINVAL, "invalid entry type");
}

}  // namespace

int map_backend_error(int code) {
    if (code >= 1 && code <= EHWPOISON) {
        return code;
    }
    if (code == ENOZOBSOBJ) {
        return ENOENT;
    }
    return EIO;
}

TovraMetaManager* TovraMetaManager::GetInstance() { return Singleton<TovraMetaManager>::get(); }

int TovraMetaManager::start() {
    _attr_cache.init(static_cast<size_t>(FLAGS_tovrafs_client_attr_cache_max),
                     FLAGS_tovrafs_client_attr_cache_lifecycle_ms);
    return 0;
}

int TovraMetaManager::stop() {
    _attr_cache.clear();
    return 0;
}

void TovraMetaManager::set_negative(const std::string& apath) {
    _attr_cache.update(apath, [](Attribute* cached) { cached->ino = Attribute::INVALID_INODE; });
}

void TovraMetaManager::erase_dir_cache(const std::string& dir) {
    const std::string start = dir + "/";
    const std::string end = subtree_end(dir);
    VLOG(87) << "erase range, start: " << start << ", end: " << end;
    if (start < end) {
        _attr_cache.erase(start, end);
    }
}

void TovraMetaManager::erase_path_cache(const std::string& path) {
    std::string prefix;
    bool has_namespace = false;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) {
            next = path.size();
        }
        if (next > pos) {
            prefix.append("/").append(path, pos, next - pos);
            if (has_namespace) {
                VLOG(87) << "erase path cache, path: " << prefix;
                _attr_cache.erase(prefix);
            }
            has_namespace = true;
        }
        pos = next + 1;
    }
    CHECK(has_namespace) << "no ns_name, path: " << path;
}

base::Status TovraMetaManager::getattr(const TovraRequestKey& req_key, Attribute* attr,
                                       bool only_cache) {
    if (_attr_cache.get(req_key.apath, attr) == 0) {
        VLOG(87) << "getattr from cache, req_key: " << req_key << ", attr->ino: " << attr->ino;
        if (attr->ino != static_cast<int64_t>(Attribute::INVALID_INODE)) {
            return base::Status();
        }
        return base::Status(ENOENT, "not found");
    }
    if (only_cache) {
        return base::Status(ENOENT, "not found in cache");
    }
    base::Status st = call_backend([&](BackendClient* backend, raft::Closure* done) {
        backend->get_attr(req_key, attr, done);
    });
    if (st.ok() || st.error_code() == ENOENT) {
        if (!st.ok()) {
            attr->ino = Attribute::INVALID_INODE;
        }
        _attr_cache.update(req_key.apath, *attr);
        VLOG(87) << "getattr success, req_key: " << req_key << ", status: " << StatusText(st);
        return st;
    }
    LOG(ERROR) << "getattr failed, req_key: " << req_key << ", status: " << StatusText(st);
    return failure(st, "getattr failed");
}

base::Status TovraMetaManager::setattr(const TovraRequestKey& req_key, const InodeAttr& info,
                                       Attribute* attr) {
    Attribute result(false, OBJECT_TYPE_NORMAL);
    base::Status st = call_backend([&](BackendClient* backend, raft::Closure* done) {
        backend->set_attr(req_key, info, &result, done);
    });
    if (st.ok() || st.error_code() == ENOENT) {
        if (st.ok()) {
            if (attr != nullptr) {
                *attr = result;
            }
        } else {
            result.ino = Attribute::INVALID_INODE;
        }
        _attr_cache.update(req_key.apath, result);
        VLOG(87) << "setattr success, req_key: " << req_key << ", attr:" << result
                 << ", status: " << StatusText(st);
        return st;
    }
    LOG(ERROR) << "setattr failed, req_key: " << req_key << ", attr_info: " << info
               << ", attr: " << result << ", status: " << StatusText(st);
    return failure(st, "setattr failed");
}

base::Status TovraMetaManager::create_entry(const TovraRequestKey& req_key, Attribute* attr) {
    const bool is_regular = is_regular_kind(attr->type);
    if (!is_regular && !is_special_kind(attr->type)) {
        return invalid_entry_type(req_key, *attr);
    }
    base::Status st = call_backend([&](BackendClient* backend, raft::Closure* done) {
        if (is_regular) {
            backend->create_file(req_key, attr, done);
        } else {
            backend->create_special_file(req_key, attr, done);
        }
    });
    if (st.ok()) {
        _attr_cache.erase(parent_apath(req_key.apath));
        _attr_cache.update(req_key.apath, *attr);
        return st;
    }
    if (st.error_code() == EEXIST) {
        // The existing entry's record is not in *attr: the caller must read it before using it.
        _attr_cache.erase(parent_apath(req_key.apath));
        _attr_cache.erase(req_key.apath);
        return st;
    }
    LOG(ERROR) << "create entry failed, req_key: " << req_key << ", attr: " << *attr
               << ", status: " << StatusText(st);
    return failure(st, "create entry failed");
}

base::Status TovraMetaManager::delete_entry(const TovraRequestKey& req_key,
                                            const Attribute& attr) {
    const bool is_regular = is_regular_kind(attr.type);
    if (!is_regular && !is_special_kind(attr.type)) {
        return invalid_entry_type(req_key, attr);
    }
    base::Status st = call_backend([&](BackendClient* backend, raft::Closure* done) {
        if (is_regular) {
            backend->delete_file(req_key, done);
        } else {
            backend->delete_special_file(req_key, done);
        }
    });
    if (st.ok() || st.error_code() == ENOENT) {
        _attr_cache.erase(parent_apath(req_key.apath));
        set_negative(req_key.apath);
        return base::Status();
    }
    LOG(ERROR) << "delete entry failed, req_key: " << req_key << ", status: " << StatusText(st);
    return failure(st, "delete file failed");
}

base::Status TovraMetaManager::mkdir(const TovraRequestKey& req_key, Attribute* attr,
                                     bool create_parent) {
    base::Status st = call_backend([&](BackendClient* backend, raft::Closure* done) {
        backend->mkdir(req_key, attr, create_parent, done);
    });
    if (st.ok() || st.error_code() == EEXIST) {
        if (create_parent) {
            erase_path_cache(req_key.apath);
        } else {
            _attr_cache.erase(parent_apath(req_key.apath));
        }
        if (st.ok()) {
            _attr_cache.update(req_key.apath, *attr);
        } else {
            _attr_cache.erase(req_key.apath);
        }
        return st;
    }
    LOG(ERROR) << "mkdir failed, req_key: " << req_key << ", attr: " << *attr
               << ", create_parent: " << (create_parent ? 1 : 0) << ", status: " << StatusText(st);
    return failure(st, "mkdir failed");
}

base::Status TovraMetaManager::rmdir(const TovraRequestKey& req_key, bool recursive) {
    base::Status st = call_backend([&](BackendClient* backend, raft::Closure* done) {
        backend->rmdir(req_key, recursive, done);
    });
    if (st.ok() || st.error_code() == ENOENT) {
        if (recursive) {
            erase_dir_cache(req_key.apath);
        }
        set_negative(req_key.apath);
        _attr_cache.erase(parent_apath(req_key.apath));
        return st;
    }
    LOG(ERROR) << "rmdir failed, req_key: " << req_key << ", recursive: " << (recursive ? 1 : 0)
               << ", status: " << StatusText(st);
    return failure(st, "delete dir failed");
}

base::Status TovraMetaManager::readdir(const TovraRequestKey& req_key, ReaddirPage* page) {
    base::Status st = call_backend([&](BackendClient* backend, raft::Closure* done) {
        backend->readdir(req_key, page, done);
    });
    if (st.ok()) {
        for (const auto& entry : page->attr_map) {
            _attr_cache.update(req_key.apath + "/" + entry.first, entry.second);
        }
        return st;
    }
    LOG(ERROR) << "readdir failed, req_key: " << req_key << ", page: " << *page
               << ", status: " << StatusText(st);
    return failure(st, "readdir failed");
}

base::Status TovraMetaManager::rename(const TovraRequestKey& req_key, const Attribute& attr,
                                      const TovraRequestKey& t_req_key) {
    base::Status st = call_backend([&](BackendClient* backend, raft::Closure* done) {
        backend->rename(req_key, attr, t_req_key, done);
    });
    if (st.ok()) {
        _attr_cache.erase(parent_apath(req_key.apath));
        _attr_cache.erase(req_key.apath);
        _attr_cache.erase(parent_apath(t_req_key.apath));
        _attr_cache.erase(t_req_key.apath);
        if (attr.type == OBJECT_TYPE_DIR) {
            erase_dir_cache(req_key.apath);
        }
        return st;
    }
    LOG(ERROR) << "rename entry failed" << ", req_key: " << req_key << ", t_req_key: " << t_req_key
               << ", status: " << StatusText(st);
    return failure(st, "rename failed");
}

}  // namespace tovrafs
