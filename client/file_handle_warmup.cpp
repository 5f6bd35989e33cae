// Sequential-read detection: when a file this client has not written is read front to back, the
// data servers are asked to load the next stretch of it ahead of the reader.

#include <algorithm>

#include <gflags/gflags.h>

#include "base/fast_rand.h"
#include "base/logging.h"
#include "client/backend_client.h"
#include "client/file_handle.h"
#include "common/zthread_runner.h"
#include "zelno-rpc/reloadable_flags.h"

DEFINE_bool(tovrafs_client_enable_warmup, true, "whether enable warmup for read only files or not");
DEFINE_int32(tovrafs_client_warmup_max_backward_size, 160000,
             "max backward block index gap for warmup hinter");
DEFINE_int32(tovrafs_client_warmup_max_forward_size, 2,
             "max forward block index gap for warmup hinter");
DEFINE_int32(tovrafs_client_warmup_bootstrap_size, 4, "bootstrap block size to enable warmup");
DEFINE_int32(tovrafs_client_warmup_readahead_size, 32, "readahead read size when warmup happen");
DEFINE_bool(tovrafs_client_warmup_by_fd, true, "enable warmup by fd or not");


namespace {

using zelno::rpc::PositiveInteger;
using zelno::rpc::RegisterFlagValidatorOrDie;

const bool g_warmup_flags_validated =
    RegisterFlagValidatorOrDie(&FLAGS_tovrafs_client_warmup_max_backward_size, PositiveInteger) &&
    RegisterFlagValidatorOrDie(&FLAGS_tovrafs_client_warmup_max_forward_size, PositiveInteger) &&
    RegisterFlagValidatorOrDie(&FLAGS_tovrafs_client_warmup_bootstrap_size, PositiveInteger) &&
    RegisterFlagValidatorOrDie(&FLAGS_tovrafs_client_warmup_readahead_size, PositiveInteger);

}  // namespace

namespace tovrafs {

bool FileHandle::WarmupHinter::read(uint64_t read_index, uint64_t end_index) {
    if (!FLAGS_tovrafs_client_enable_warmup || _ever_written) {
        return false;
    }
    if (read_index == _current_index) {
        return false;
    }
    const uint64_t forward = static_cast<uint64_t>(FLAGS_tovrafs_client_warmup_max_forward_size);
    const uint64_t backward = static_cast<uint64_t>(FLAGS_tovrafs_client_warmup_max_backward_size);
    if (read_index > _current_index + forward || read_index + backward < _current_index) {
        reset(read_index);
        return false;
    }
    if (read_index < _current_index) {
        return false;
    }
    _current_index = read_index;
    ++_sequential_count;
    if (_sequential_count < static_cast<uint64_t>(FLAGS_tovrafs_client_warmup_bootstrap_size)) {
        return false;
    }
    if (_hints_lower_bound >= end_index) {
        return false;
    }
    const uint64_t lower = std::max(read_index + 1, _hints_upper_bound);
    _hints_lower_bound = lower;
    uint64_t upper = std::max(
        read_index + 1 + static_cast<uint64_t>(FLAGS_tovrafs_client_warmup_readahead_size), lower);
    upper = std::min(upper, end_index + 1);
    _hints_upper_bound = upper;
    return lower < upper;
}

void FileHandle::WarmupHinter::get_hints(uint64_t* lower_bound, uint64_t* upper_bound) const {
    *lower_bound = _hints_lower_bound;
    *upper_bound = _hints_upper_bound;
}

void FileHandle::WarmupHinter::reset(uint64_t index) {
    _sequential_count = 0;
    _hints_lower_bound = 0;
    _hints_upper_bound = 0;
    _current_index = index;
}

void FileHandle::WarmupHinter::write(uint64_t) { _ever_written = true; }

void FileHandle::WarmupHelper::setup(const std::string& path, uint64_t ino, ObjectType type,
                                     uint64_t nsid, uint64_t lower_index, uint64_t upper_index,
                                     uint64_t replica_pick_seed) {
    _path = path;
    _inode = ino;
    _type = type;
    _nsid = nsid;
    _lower_index = lower_index;
    _upper_index = upper_index;
    _replica_pick_seed = replica_pick_seed;
}

FileHandle::WarmupHelper::~WarmupHelper() {
    if (_lower_index >= _upper_index) {
        return;
    }
    VLOG(87) << "start to warmup " << _path << ", " << _inode << " [" << _lower_index << ", "
             << _upper_index << ")";
    TovraRequestKey key;
    key.rpath = _path;
    key.nsid = _nsid;
    key.log_id = base::fast_rand();
    const uint64_t ino = _inode;
    const ObjectType type = _type;
    const uint64_t lower = _lower_index;
    const uint64_t upper = _upper_index;
    const uint64_t seed = _replica_pick_seed;
    // Fire and forget: nobody waits for a warm-up and its outcome is not the reader's.
    run_in_zthread([key, ino, type, lower, upper, seed]() {
        BackendClient* backend = g_backend_client;
        if (backend != nullptr) {
            backend->warmup(key, ino, type, lower, upper, seed);
        }
    });
}

}  // namespace tovrafs
