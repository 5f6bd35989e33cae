// The file handle's side of uploads: what the uploader's slice scan asks, and the commit.

#include <limits>
#include <mutex>

#include "client/file_handle.h"
#include "proto/error_codes.h"

namespace tovrafs {

bool FileHandle::need_delete_slice(const Segment& seg, bool upload_all) const {
    return _block_mode && upload_all && seg.start >= static_cast<int64_t>(_file_size) &&
           seg.start < static_cast<int64_t>(_attr.size);
}

bool FileHandle::need_sync_slice(const TovraRequestKey& req_key, const Segment& seg,
                                 bool upload_all, bool* more_slice) {
    (void)req_key;
    std::lock_guard<zthread::Mutex> guard(_mutex);
    for (const auto& entry : _fd_map) {
        if (entry.second.flags == -1) {
            // An append descriptor whose lease expired: nothing more of this file goes up.
            *more_slice = false;
            return false;
        }
    }
    const int64_t stored = static_cast<int64_t>(_attr.size);
    const int64_t current = static_cast<int64_t>(_file_size);
    *more_slice = (_block_mode && current < stored) ? seg.end < stored : seg.end < current;
    if (need_delete_slice(seg, upload_all)) {
        return true;
    }
    std::vector<Segment> blocks;
    const bool need = need_upload_slice(seg, upload_all, &blocks) || !blocks.empty();
    if (need && _tail_mode) {
        *more_slice = false;
    }
    return need;
}

int32_t FileHandle::max_continuous_slices() {
    if (!_block_mode) {
        return std::numeric_limits<int32_t>::max();
    }
    std::lock_guard<zthread::Mutex> guard(_mutex);
    const int32_t count = static_cast<int32_t>(_slice_list.size());
    if (static_cast<int64_t>(_attr.size) >= static_cast<int64_t>(_file_size)) {
        return count;
    }
    for (int32_t idx = static_cast<int32_t>(_attr.size / _slice_size); idx < count; ++idx) {
        const SliceInfo* slice = _slice_list[idx];
        if (slice == nullptr || slice->etag.empty()) {
            return idx;
        }
    }
    return count;
}

void FileHandle::upload_file(const TovraRequestKey& req_key, const Attribute& attr,
                             bool sync_meta, raft::Closure* done) {
    (void)req_key;
    (void)attr;
    (void)sync_meta;
    done->status().set_error(ENOTSUP, "file upload is not available");
    done->Run();
}

}  // namespace tovrafs
