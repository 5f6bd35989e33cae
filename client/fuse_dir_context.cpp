#include "client/fuse_dir_context.h"

#include <stdlib.h>

#include <string>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "client/tovra_client.h"
#include "zelno-rpc/reloadable_flags.h"

DEFINE_bool(tovrafs_fuse_readdir_enable_forward, false, "enable forward readdir offset or not");
DEFINE_int32(tovrafs_fuse_readdir_rewind_size, 0,
             "backup readdir pop-up attr in order to rewind offset");

static const bool forward_validator_registered = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_tovrafs_fuse_readdir_enable_forward, zelno::rpc::PassValidate);
static const bool rewind_validator_registered = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_tovrafs_fuse_readdir_rewind_size, zelno::rpc::NonNegativeInteger);

namespace tovrafs {

namespace {

const uint32_t kDefaultPageEntries = 4096;

// Entries asked for per page: --tovrafs_client_readdir_batch, which the backend layer defines
// (and, where it is not linked in, its default).
uint32_t page_entries() {
    std::string value;
    if (google::GetCommandLineOption("tovrafs_client_readdir_batch", &value)) {
        const long entries = strtol(value.c_str(), nullptr, 10);
        if (entries > 0) {
            return static_cast<uint32_t>(entries);
        }
    }
    return kDefaultPageEntries;
}

int64_t whole_seconds(const timespec& t) { return t.tv_sec + t.tv_nsec / 1000000000; }

}  // namespace

DirContext::DirContext(const char* path, uint32_t uid, uint32_t gid, uint64_t ns_id,
                       const std::string& ns_name)
    : _path(path),
      _offset(kFirstOffset),
      _eof(false),
      _uid(uid),
      _gid(gid),
      _ns_id(ns_id),
      _ns_name(ns_name),
      _rewind_buffer_max_size(FLAGS_tovrafs_fuse_readdir_rewind_size) {}

int DirContext::readdir() {
    TovraReaddirReq req;
    req.ns_name = _ns_name.c_str();
    req.nsid = _ns_id;
    req.path = _path.c_str();
    req.uid = _uid;
    req.gid = _gid;
    req.marker = _next_marker.c_str();
    req.count = page_entries();
    TovraReaddirRes res;
    const int ret = TovraClient::GetInstance()->readdir(&req, &res);
    if (ret != 0) {
        LOG(ERROR) << "fail to readdir from fs client, path: " << _path
                   << ", log_id: " << res.req_key.log_id
                   << ", fh: " << reinterpret_cast<uintptr_t>(this);
        return ret;
    }
    _attr_map.swap(res.attr_map);
    _next_marker.swap(res.next_marker);
    _eof = res.eof;
    return 0;
}

int DirContext::top(const char** name, struct stat* st) {
    while (_attr_map.empty()) {
        if (_eof) {
            *name = nullptr;
            return 0;
        }
        const int ret = readdir();
        if (ret < 0) {
            return ret;
        }
    }
    const auto& first = *_attr_map.begin();
    *name = first.first.c_str();
    fill_attr_stat(first.second, st);
    return 0;
}

void DirContext::pop() {
    CHECK(!_attr_map.empty()) << "empty attr map";
    auto first = _attr_map.begin();
    if (_rewind_buffer_max_size > 0) {
        _attr_map_rewind_buffer.insert(*first);
        while (_attr_map_rewind_buffer.size() > static_cast<size_t>(_rewind_buffer_max_size)) {
            _attr_map_rewind_buffer.erase(_attr_map_rewind_buffer.begin());
        }
    }
    _attr_map.erase(first);
    ++_offset;
}

bool DirContext::try_forward_attr_map(const std::string& path, off_t offset_to) {
    if (_offset >= offset_to || !FLAGS_tovrafs_fuse_readdir_enable_forward) {
        return false;
    }
    const off_t old_offset = _offset;
    while (_offset < offset_to) {
        const char* name = nullptr;
        struct stat st = {};
        if (top(&name, &st) < 0) {
            return false;
        }
        if (name == nullptr) {
            break;
        }
        VLOG(87) << "succ to pop attr before readdir, sub path: " << path << ", name: " << name
                 << ", size:" << st.st_size << ", inode: " << st.st_ino << ", mode: " << st.st_mode;
        pop();
    }
    LOG(NOTICE) << "succ to forward readdir offset from " << old_offset << " to " << _offset
                << ", sub_path:" << path << ", fh: " << reinterpret_cast<uintptr_t>(this);
    return true;
}

bool DirContext::try_rewind_attr_map(off_t offset_to) {
    if (offset_to > _offset || offset_to < kFirstOffset ||
        _attr_map_rewind_buffer.size() < static_cast<size_t>(_offset - offset_to)) {
        return false;
    }
    const off_t old_offset = _offset;
    while (_offset > offset_to) {
        auto last = std::prev(_attr_map_rewind_buffer.end());
        _attr_map.insert(*last);
        _attr_map_rewind_buffer.erase(last);
        --_offset;
    }
    LOG(NOTICE) << "succ to rewind readdir offset from " << old_offset << " to " << _offset
                << ", fh: " << reinterpret_cast<uintptr_t>(this);
    return true;
}

void fill_attr_stat(const Attribute& attr, struct stat* st) {
    st->st_ino = static_cast<ino_t>(attr.ino);
    st->st_nlink = static_cast<nlink_t>(attr.nlink);
    st->st_mode = attr.mode;
    st->st_uid = attr.uid;
    st->st_gid = attr.gid;
    st->st_atim.tv_sec = whole_seconds(attr.atime);
    st->st_mtim.tv_sec = whole_seconds(attr.mtime);
    st->st_ctim.tv_sec = whole_seconds(attr.ctime);
    st->st_blksize = FLAGS_tovrafs_client_block_size;
    // The record's type says whether its size word holds a link target; a mode that disagrees
    // (bad metadata) must not make a pointer of a size or the other way round.
    const uint32_t file_type = attr.is_symlink() ? S_IFLNK : (attr.mode & S_IFMT);
    switch (file_type) {
    case S_IFREG:
        st->st_size = attr.size;
        st->st_blocks = (attr.size + 511) / 512;
        break;
    case S_IFDIR: {
        // A directory's size counts its entries; it is shown as 4096 bytes per started 4096
        // entries, as local file systems show directory sizes.
        const int64_t steps = attr.size > 0 ? (attr.size + 4095) / 4096 : 1;
        st->st_size = steps * 4096;
        st->st_blocks = st->st_size / 512;
        break;
    }
    case S_IFLNK: {
        // A link record without its target shows as empty rather than ending the mount.
        const int64_t size = static_cast<int64_t>(attr.symlink_target().size());
        st->st_size = size;
        st->st_blocks = (size + 511) / 512;
        break;
    }
    case S_IFCHR:
    case S_IFBLK:
        st->st_size = 0;
        st->st_blocks = 0;
        st->st_rdev = attr.dev;
        break;
    default:
        st->st_size = 0;
        st->st_blocks = 0;
        break;
    }
}

}  // namespace tovrafs
