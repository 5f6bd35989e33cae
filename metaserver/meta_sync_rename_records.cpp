#include "metaserver/meta_sync_rename_records.h"

#include <gflags/gflags.h>

#include "base/logging.h"
#include "metaserver/zobs_executor.h"

DEFINE_int32(tovrafs_meta_sync_max_rename_record_size_bytes, 209715200,
             "max rename record size Byte in meta sync");

namespace tovrafs {

std::string rename_record_name(const std::string& path) {
    std::string name = normalize_object_name(path);
    if (!name.empty() && name.back() == '/') {
        name.pop_back();
    }
    return name;
}

RenamePathRecords::RenamePathRecords(uint64_t nsid, const std::string& path)
    : _total_size(0),
      _is_full(false),
      _nsid(nsid),
      _prefix(normalize_object_prefix(path)),
      // A negative setting widens to a budget no job reaches.
      _max_rename_record_size_B(static_cast<uint64_t>(
          static_cast<int64_t>(FLAGS_tovrafs_meta_sync_max_rename_record_size_bytes))) {}

RenamePathRecords::~RenamePathRecords() {}

bool RenamePathRecords::under_prefix(const std::string& name) const {
    if (_prefix.empty() || name.compare(0, _prefix.size(), _prefix) == 0) {
        return true;
    }
    // The job's own directory, named without its trailing "/".
    return name.size() + 1 == _prefix.size() && _prefix.compare(0, name.size(), name) == 0;
}

uint64_t RenamePathRecords::total_size() const {
    ZthreadRwLockGuard guard(&_lock);
    guard.lock_shared();
    return _total_size;
}

bool RenamePathRecords::add_rename_record(const std::string& src, const std::string& dst) {
    const std::string src_name = rename_record_name(src);
    const std::string dst_name = rename_record_name(dst);
    const bool record_src = under_prefix(src_name);
    const bool record_dst = under_prefix(dst_name);
    if (!record_src && !record_dst) {
        return true;
    }
    CHECK(0 == _lock.wrlock());
    bool fits = true;
    if (record_src) {
        if (_total_size < _max_rename_record_size_B) {
            _src_objects.insert(src_name);
            _total_size += src_name.size();
        } else {
            fits = false;
        }
    }
    if (fits && record_dst) {
        if (_total_size < _max_rename_record_size_B) {
            _dest_objects.insert(dst_name);
            _total_size += dst_name.size();
        } else {
            fits = false;
        }
    }
    if (!fits) {
        _is_full.store(true, std::memory_order_release);
    }
    _lock.unlock();
    if (!fits) {
        LOG(WARNING) << "meta sync rename records of namespace " << _nsid << ":" << _prefix
                     << " are full at " << _total_size << " bytes, rename " << src << " to "
                     << dst << " is not recorded";
    }
    return fits;
}

bool RenamePathRecords::prefix_exist_in_records(const std::string& path, bool is_src) const {
    std::string name = rename_record_name(path);
    if (!under_prefix(name)) {
        return false;
    }
    if (is_full()) {
        return true;
    }
    CHECK(0 == _lock.rdlock());
    const std::set<std::string>& objects = is_src ? _src_objects : _dest_objects;
    bool found = false;
    if (!objects.empty()) {
        for (;;) {
            if (objects.count(name) != 0) {
                found = true;
                break;
            }
            const size_t slash = name.rfind('/');
            if (slash == std::string::npos) {
                break;
            }
            name.resize(slash);
        }
    }
    _lock.unlock();
    return found;
}

}  // namespace tovrafs
