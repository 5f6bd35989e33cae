#include "client/testing/memory_backend.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/zthread_runner.h"
#include "proto/error_codes.h"

namespace tovrafs {

namespace {

bool is_root(const std::string& apath) {
    return apath.size() > 1 && apath[0] == '/' && apath.find('/', 1) == std::string::npos;
}

Attribute root_attr() {
    Attribute attr(false, OBJECT_TYPE_DIR);
    attr.ino = 1;
    attr.mode = S_IFDIR | 0755;
    attr.nlink = 2;
    return attr;
}

}  // namespace

void MemoryBackend::set_complete_inline(bool complete_inline) {
    std::lock_guard<std::mutex> guard(_mutex);
    _complete_inline = complete_inline;
}

void MemoryBackend::inject_error(BackendOp op, int code, const std::string& message, int times) {
    std::lock_guard<std::mutex> guard(_mutex);
    Injection& injection = _injections[op];
    injection.code = code;
    injection.message = message;
    injection.remaining = times;
}

void MemoryBackend::clear_errors() {
    std::lock_guard<std::mutex> guard(_mutex);
    _injections.clear();
}

int MemoryBackend::call_count(BackendOp op) const {
    std::lock_guard<std::mutex> guard(_mutex);
    return _counts[static_cast<int>(op)];
}

void MemoryBackend::reset_counts() {
    std::lock_guard<std::mutex> guard(_mutex);
    for (int& count : _counts) {
        count = 0;
    }
}

void MemoryBackend::put(const std::string& apath, const Attribute& attr) {
    std::lock_guard<std::mutex> guard(_mutex);
    Entry& entry = _entries[apath];
    entry.attr = attr;
    if (entry.attr.ino == 0) {
        entry.attr.ino = static_cast<int64_t>(_next_ino++);
    }
}

bool MemoryBackend::lookup(const std::string& apath, Attribute* attr) const {
    std::lock_guard<std::mutex> guard(_mutex);
    if (is_root(apath)) {
        *attr = root_attr();
        return true;
    }
    auto it = _entries.find(apath);
    if (it == _entries.end()) {
        return false;
    }
    *attr = it->second.attr;
    return true;
}

void MemoryBackend::set_content(const std::string& apath, const std::string& data,
                                const std::string& etag) {
    std::lock_guard<std::mutex> guard(_mutex);
    Entry& entry = _entries[apath];
    entry.data = data;
    entry.attr.size = static_cast<int64_t>(data.size());
    entry.attr.etag = etag;
}

std::string MemoryBackend::content(const std::string& apath) const {
    std::lock_guard<std::mutex> guard(_mutex);
    auto it = _entries.find(apath);
    return it == _entries.end() ? std::string() : it->second.data;
}

std::vector<MemoryBackend::WarmupCall> MemoryBackend::warmups() const {
    std::lock_guard<std::mutex> guard(_mutex);
    return _warmups;
}

bool MemoryBackend::take_injection(BackendOp op, base::Status* st) {
    ++_counts[static_cast<int>(op)];
    auto it = _injections.find(op);
    if (it == _injections.end()) {
        return false;
    }
    st->set_error(it->second.code, "%s", it->second.message.c_str());
    if (it->second.remaining > 0 && --it->second.remaining == 0) {
        _injections.erase(it);
    }
    return true;
}

void MemoryBackend::complete(raft::Closure* done, const base::Status& st) {
    done->status() = st;
    bool complete_inline;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        complete_inline = _complete_inline;
    }
    if (complete_inline) {
        done->Run();
    } else {
        run_in_zthread([done] { done->Run(); });
    }
}

bool MemoryBackend::exists(const std::string& apath) const {
    return is_root(apath) || _entries.count(apath) != 0;
}

bool MemoryBackend::is_dir(const std::string& apath) const {
    if (is_root(apath)) {
        return true;
    }
    auto it = _entries.find(apath);
    return it != _entries.end() && it->second.attr.type == OBJECT_TYPE_DIR;
}

bool MemoryBackend::has_children(const std::string& apath) const {
    auto it = _entries.lower_bound(apath + "/");
    return it != _entries.end() && it->first < subtree_end(apath);
}

int MemoryBackend::check_parent(const std::string& apath) const {
    const std::string parent = parent_apath(apath);
    if (!exists(parent)) {
        return ENOENT;
    }
    return is_dir(parent) ? 0 : ENOTDIR;
}

int MemoryBackend::create_entry(const std::string& apath, Attribute* attr) {
    if (exists(apath)) {
        return EEXIST;
    }
    const int parent_code = check_parent(apath);
    if (parent_code != 0) {
        return parent_code;
    }
    Entry& entry = _entries[apath];
    entry.attr = *attr;
    entry.attr.ino = static_cast<int64_t>(_next_ino++);
    *attr = entry.attr;
    return 0;
}

void MemoryBackend::run(BackendOp op, raft::Closure* done,
                        const std::function<void(base::Status*)>& body) {
    base::Status st;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        if (!take_injection(op, &st)) {
            body(&st);
        }
    }
    complete(done, st);
}

void MemoryBackend::create(BackendOp op, const std::string& apath, Attribute* attr,
                           raft::Closure* done) {
    run(op, done, [&](base::Status* st) {
        const int code = create_entry(apath, attr);
        if (code != 0) {
            st->set_error(code, "create failed");
        }
    });
}

void MemoryBackend::remove_file(BackendOp op, const std::string& apath, raft::Closure* done) {
    run(op, done, [&](base::Status* st) {
        if (!exists(apath)) {
            st->set_error(ENOENT, "no such entry");
        } else if (is_dir(apath)) {
            st->set_error(EISDIR, "is a directory");
        } else {
            _entries.erase(apath);
        }
    });
}

void MemoryBackend::get_attr(const TovraRequestKey& req_key, Attribute* attr,
                             raft::Closure* done) {
    run(BackendOp::GET_ATTR, done, [&](base::Status* st) {
        if (is_root(req_key.apath)) {
            *attr = root_attr();
            return;
        }
        auto it = _entries.find(req_key.apath);
        if (it == _entries.end()) {
            st->set_error(ENOENT, "no such entry");
        } else {
            *attr = it->second.attr;
        }
    });
}

void MemoryBackend::set_attr(const TovraRequestKey& req_key, const InodeAttr& info,
                             Attribute* attr, raft::Closure* done) {
    run(BackendOp::SET_ATTR, done, [&](base::Status* st) {
        auto it = _entries.find(req_key.apath);
        if (it == _entries.end()) {
            st->set_error(ENOENT, "no such entry");
            return;
        }
        Entry& entry = it->second;
        if (info.has_mode()) {
            entry.attr.mode = (entry.attr.mode & S_IFMT) | (info.mode() & 07777);
        }
        if (info.has_uid()) {
            entry.attr.uid = static_cast<uint32_t>(info.uid());
        }
        if (info.has_gid()) {
            entry.attr.gid = static_cast<uint32_t>(info.gid());
        }
        if (info.has_size() && !entry.attr.is_symlink()) {
            entry.data.resize(info.size(), '\0');
            entry.attr.size = static_cast<int64_t>(info.size());
        }
        if (info.has_etag()) {
            entry.attr.etag = info.etag();
        }
        if (info.has_atime()) {
            entry.attr.atime = {info.atime().tv_sec(), info.atime().tv_nsec()};
        }
        if (info.has_mtime()) {
            entry.attr.mtime = {info.mtime().tv_sec(), info.mtime().tv_nsec()};
        }
        if (info.has_ctime()) {
            entry.attr.ctime = {info.ctime().tv_sec(), info.ctime().tv_nsec()};
        }
        *attr = entry.attr;
    });
}

void MemoryBackend::create_file(const TovraRequestKey& req_key, Attribute* attr,
                                raft::Closure* done) {
    create(BackendOp::CREATE_FILE, req_key.apath, attr, done);
}

void MemoryBackend::create_special_file(const TovraRequestKey& req_key, Attribute* attr,
                                        raft::Closure* done) {
    create(BackendOp::CREATE_SPECIAL_FILE, req_key.apath, attr, done);
}

void MemoryBackend::delete_file(const TovraRequestKey& req_key, raft::Closure* done) {
    remove_file(BackendOp::DELETE_FILE, req_key.apath, done);
}

void MemoryBackend::delete_special_file(const TovraRequestKey& req_key, raft::Closure* done) {
    remove_file(BackendOp::DELETE_SPECIAL_FILE, req_key.apath, done);
}

void MemoryBackend::mkdir(const TovraRequestKey& req_key, Attribute* attr, bool create_parent,
                          raft::Closure* done) {
    run(BackendOp::MKDIR, done, [&](base::Status* st) {
        if (create_parent && !exists(req_key.apath)) {
            // Every missing ancestor, from the top down, as a plain directory.
            std::vector<std::string> missing;
            for (std::string p = parent_apath(req_key.apath); !exists(p) && p != "/";
                 p = parent_apath(p)) {
                missing.push_back(p);
            }
            for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
                Attribute parent(false, OBJECT_TYPE_DIR);
                create_entry(*it, &parent);
            }
        }
        const int code = create_entry(req_key.apath, attr);
        if (code != 0) {
            st->set_error(code, "mkdir failed");
        }
    });
}

void MemoryBackend::rmdir(const TovraRequestKey& req_key, bool recursive, raft::Closure* done) {
    run(BackendOp::RMDIR, done, [&](base::Status* st) {
        const std::string& apath = req_key.apath;
        if (is_root(apath)) {
            st->set_error(EBUSY, "namespace root");
        } else if (!exists(apath)) {
            st->set_error(ENOENT, "no such entry");
        } else if (!is_dir(apath)) {
            st->set_error(ENOTDIR, "not a directory");
        } else if (has_children(apath) && !recursive) {
            st->set_error(ENOTEMPTY, "directory not empty");
        } else {
            _entries.erase(_entries.lower_bound(apath + "/"),
                           _entries.lower_bound(subtree_end(apath)));
            _entries.erase(apath);
        }
    });
}

void MemoryBackend::readdir(const TovraRequestKey& req_key, ReaddirPage* page,
                            raft::Closure* done) {
    run(BackendOp::READDIR, done, [&](base::Status* st) {
        const std::string& apath = req_key.apath;
        if (!exists(apath)) {
            st->set_error(ENOENT, "no such entry");
            return;
        }
        if (!is_dir(apath)) {
            st->set_error(ENOTDIR, "not a directory");
            return;
        }
        const std::string prefix = apath + "/";
        const std::string marker = page->marker == nullptr ? "" : page->marker;
        page->eof = true;
        for (auto it = _entries.lower_bound(prefix + marker);
             it != _entries.end() && it->first < subtree_end(apath); ++it) {
            const std::string name = it->first.substr(prefix.size());
            if (name.find('/') != std::string::npos || name <= marker) {
                continue;
            }
            if (page->count != 0 && page->attr_map.size() == page->count) {
                page->eof = false;
                break;
            }
            page->attr_map[name] = it->second.attr;
            page->next_marker = name;
        }
    });
}

void MemoryBackend::rename(const TovraRequestKey& req_key, const Attribute& attr,
                           const TovraRequestKey& t_req_key, raft::Closure* done) {
    run(BackendOp::RENAME, done, [&](base::Status* st) {
        const std::string& from = req_key.apath;
        const std::string& to = t_req_key.apath;
        const int parent_code = check_parent(to);
        if (!exists(from) || is_root(from)) {
            st->set_error(ENOENT, "no such entry");
        } else if (parent_code != 0) {
            st->set_error(parent_code, "target parent");
        } else if (to.compare(0, from.size() + 1, from + "/") == 0) {
            st->set_error(EINVAL, "target inside the source");
        } else if (exists(to) && is_dir(to) && !is_dir(from)) {
            st->set_error(EISDIR, "target is a directory");
        } else if (exists(to) && !is_dir(to) && is_dir(from)) {
            st->set_error(ENOTDIR, "target is not a directory");
        } else if (exists(to) && has_children(to)) {
            st->set_error(ENOTEMPTY, "target not empty");
        } else if (from != to) {
            std::map<std::string, Entry> moved;
            auto first = _entries.lower_bound(from + "/");
            auto last = _entries.lower_bound(subtree_end(from));
            for (auto it = first; it != last; ++it) {
                moved[to + it->first.substr(from.size())] = it->second;
            }
            _entries.erase(first, last);
            moved[to] = _entries[from];
            _entries.erase(from);
            for (auto& entry : moved) {
                _entries[entry.first] = entry.second;
            }
        }
    });
}

void MemoryBackend::read(const TovraRequestKey& req_key, const Attribute& attr, int64_t offset,
                         uint64_t size, uint64_t replica_pick_seed, bool force_read_from_zobs,
                         std::string* etag, base::IOBuf* buf, DataSource* source,
                         raft::Closure* done) {
    run(BackendOp::READ, done, [&](base::Status* st) {
        if (size == 0) {
            return;
        }
        auto it = _entries.find(req_key.apath);
        if (it == _entries.end()) {
            st->set_error(ENOENT, "no such entry");
            return;
        }
        if (!etag->empty() && *etag != it->second.attr.etag) {
            st->set_error(EEXPIRE, "etag not match");
            return;
        }
        const std::string& data = it->second.data;
        if (offset >= 0 && static_cast<uint64_t>(offset) < data.size()) {
            const uint64_t length = std::min<uint64_t>(size, data.size() - offset);
            buf->append(data.data() + offset, length);
        }
        *etag = it->second.attr.etag;
        *source = force_read_from_zobs ? DATA_SOURCE_ZOBS : DATA_SOURCE_LOCAL;
    });
}

void MemoryBackend::warmup(const TovraRequestKey& req_key, uint64_t ino, ObjectType type,
                           uint64_t lower_index, uint64_t upper_index,
                           uint64_t replica_pick_seed) {
    std::lock_guard<std::mutex> guard(_mutex);
    base::Status ignored;
    take_injection(BackendOp::WARMUP, &ignored);
    _warmups.push_back({req_key.apath, ino, type, lower_index, upper_index, replica_pick_seed});
}

base::Status MemoryBackend::get_location(const TovraRequestKey& /*req_key*/, off_t off,
                                         size_t len, std::vector<TovraBlock>* blocks) {
    TovraBlock block;
    block.hosts.push_back("localhost");
    block.names.push_back("localhost:" + std::to_string(FLAGS_tovrafs_data_transfer_port));
    block.off = off;
    block.len = static_cast<int64_t>(len);
    blocks->push_back(block);
    return base::Status();
}

}  // namespace tovrafs
