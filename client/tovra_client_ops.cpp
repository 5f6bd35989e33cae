// The operation frame's access check and the metadata operations of TovraClient: getattr,
// setattr, readlink, mkdir, mknod, symlink, create, link, unlink, rmdir, rename, statfs and
// get_location.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <limits>

#include "client/file_handle.h"
#include "client/file_manager.h"
#include "client/meta_manager.h"
#include "client/tovra_client.h"
#include "client/tovra_client_frame.h"
#include "common/namespace_config.h"
#include "common/types.h"
#include "proto/authorization.pb.h"

namespace tovrafs {

namespace {

const char* auth_mode_name(int mode) {
    if (!AuthMode_IsValid(mode)) {
        return "AUTH_MODE_UNKNOWN";
    }
    return AuthMode_Name(static_cast<AuthMode>(mode)).c_str();
}

base::Status refuse(int process_mode, int named_mode) {
    LOG(INFO) << "client type " << auth_mode_name(process_mode)
              << " have no auth: " << auth_mode_name(named_mode);
    if (process_mode == AUTH_MODE_READ_ONLY) {
        return base::Status(EROFS, "read-only filesystem");
    }
    return base::Status(EACCES, "no permission");
}

// The "must not exist" check of the operations that make a name: 17 when the entry is there.
base::Status check_not_exist(const TovraRequestKey& key, const char* exists_message) {
    Attribute attr;
    base::Status st = TovraMetaManager::GetInstance()->getattr(key, &attr, false);
    if (st.ok()) {
        return base::Status(EEXIST, exists_message);
    }
    if (st.error_code() == ENOENT) {
        return base::Status::OK();
    }
    return st;
}

// The checks before a name is made: well-formed UTF-8, write and search permission on the parent,
// and no entry there yet.
template <typename Req>
base::Status check_new_name(const Req& req, const TovraRequestKey& key) {
    base::Status st = check_utf8(req.path);
    if (st.ok()) {
        st = check_parent_perm(req, key, 3);
    }
    if (st.ok()) {
        st = check_not_exist(key, "object exists");
    }
    return st;
}

// The record of a new entry: made now, by the caller, with mode as given.
Attribute new_entry_record(ObjectType type, uint32_t mode, uint32_t uid, uint32_t gid) {
    Attribute attr(true, OBJECT_TYPE_NORMAL);
    attr.type = type;
    attr.mode = mode;
    attr.uid = uid;
    attr.gid = gid;
    return attr;
}

// A regular file by its mode; a record whose type says symlink never counts, whatever the mode,
// since its size word holds the target.
bool is_regular_file(const Attribute& attr) { return S_ISREG(attr.mode) && !attr.is_symlink(); }

// A request time as the wire wants it: whole seconds and nanoseconds within 0..999999999.
void set_wire_time(const timespec& t, Timespec* out) {
    int64_t sec = t.tv_sec + t.tv_nsec / 1000000000;
    int64_t nsec = t.tv_nsec % 1000000000;
    if (nsec < 0) {
        nsec += 1000000000;
        sec -= 1;
    }
    out->set_tv_sec(sec);
    out->set_tv_nsec(nsec);
}

timespec now_realtime() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

}  // namespace

base::Status check_access_mode(AccessClass access, int open_flags) {
    const int mode = g_tovrafs_client_auth_mode.load(std::memory_order_relaxed);
    switch (access) {
    case AccessClass::READING:
        if (mode == AUTH_MODE_FORBID) {
            return refuse(mode, AUTH_MODE_READ_ONLY);
        }
        return base::Status::OK();
    case AccessClass::CHANGING:
        if (mode == AUTH_MODE_NONE || mode == AUTH_MODE_READ_WRITE) {
            return base::Status::OK();
        }
        return refuse(mode, AUTH_MODE_READ_WRITE);
    case AccessClass::OPEN: {
        const int required = (open_flags & O_ACCMODE) != 0 ? AUTH_MODE_READ_WRITE
                                                            : AUTH_MODE_READ_ONLY;
        if (required >= mode) {
            return base::Status::OK();
        }
        return refuse(mode, required);
    }
    case AccessClass::LINK:
        if (mode == AUTH_MODE_NONE || mode == AUTH_MODE_READ_WRITE) {
            return base::Status(EOPNOTSUPP, "not support link");
        }
        return refuse(mode, AUTH_MODE_READ_WRITE);
    }
    return base::Status(EACCES, "no permission");
}

base::Status get_directory_attr(const TovraRequestKey& key, Attribute* attr) {
    base::Status st = TovraMetaManager::GetInstance()->getattr(key, attr, false);
    if (st.ok() && attr->type != OBJECT_TYPE_DIR) {
        st = base::Status(EPERM, "invalid object type");
    }
    return st;
}

base::Status check_parent_permission(const char* ns_name, uint32_t uid, uint32_t gid,
                                     const TovraRequestKey& key, int mask) {
    Attribute attr;
    base::Status st = get_directory_attr(parent_request_key(ns_name, key), &attr);
    return st.ok() ? attr.check_access(uid, gid, mask) : st;
}

int TovraClient::statfs(const TovraStatfsReq* req, TovraStatfsRes* res) {
    return run_operation("statfs", AccessClass::READING, *req, res,
                         [this](const TovraStatfsReq& r, TovraStatfsRes* s) { do_statfs(r, s); });
}

int TovraClient::readlink(const TovraReadlinkReq* req, TovraReadlinkRes* res) {
    return run_operation("readlink", AccessClass::READING, *req, res,
                         [this](const TovraReadlinkReq& r, TovraReadlinkRes* s) {
                             do_readlink(r, s);
                         });
}

int TovraClient::getattr(const TovraGetattrReq* req, TovraGetattrRes* res) {
    return run_operation("getattr", AccessClass::READING, *req, res,
                         [this](const TovraGetattrReq& r, TovraGetattrRes* s) { do_getattr(r, s); });
}

int TovraClient::setattr(const TovraSetattrReq* req, TovraSetattrRes* res) {
    return run_operation("setattr", AccessClass::CHANGING, *req, res,
                         [this](const TovraSetattrReq& r, TovraSetattrRes* s) { do_setattr(r, s); });
}

int TovraClient::create(const TovraCreateReq* req, TovraCreateRes* res) {
    return run_operation("create", AccessClass::CHANGING, *req, res,
                         [this](const TovraCreateReq& r, TovraCreateRes* s) { do_create(r, s); });
}

int TovraClient::mkdir(const TovraMkdirReq* req, TovraMkdirRes* res) {
    return run_operation("mkdir", AccessClass::CHANGING, *req, res,
                         [this](const TovraMkdirReq& r, TovraMkdirRes* s) { do_mkdir(r, s); });
}

int TovraClient::mknod(const TovraMknodReq* req, TovraMknodRes* res) {
    return run_operation("mknod", AccessClass::CHANGING, *req, res,
                         [this](const TovraMknodReq& r, TovraMknodRes* s) { do_mknod(r, s); });
}

int TovraClient::symlink(const TovraSymlinkReq* req, TovraSymlinkRes* res) {
    return run_operation("symlink", AccessClass::CHANGING, *req, res,
                         [this](const TovraSymlinkReq& r, TovraSymlinkRes* s) { do_symlink(r, s); });
}

int TovraClient::link(const TovraLinkReq* req, TovraLinkRes* res) {
    // The access check itself answers: a link never gets further.
    return run_operation("link", AccessClass::LINK, *req, res,
                         [](const TovraLinkReq&, TovraLinkRes*) {});
}

int TovraClient::rmdir(const TovraRmdirReq* req, TovraRmdirRes* res) {
    return run_operation("rmdir", AccessClass::CHANGING, *req, res,
                         [this](const TovraRmdirReq& r, TovraRmdirRes* s) { do_rmdir(r, s); });
}

int TovraClient::unlink(const TovraUnlinkReq* req, TovraUnlinkRes* res) {
    return run_operation("unlink", AccessClass::CHANGING, *req, res,
                         [this](const TovraUnlinkReq& r, TovraUnlinkRes* s) { do_unlink(r, s); });
}

int TovraClient::rename(const TovraRenameReq* req, TovraRenameRes* res) {
    return run_operation("rename", AccessClass::CHANGING, *req, res,
                         [this](const TovraRenameReq& r, TovraRenameRes* s) { do_rename(r, s); });
}

int TovraClient::get_location(const TovraGetLocationReq* req, TovraGetLocationRes* res) {
    return run_operation("get_location", AccessClass::READING, *req, res,
                         [this](const TovraGetLocationReq& r, TovraGetLocationRes* s) {
                             do_get_location(r, s);
                         });
}

void TovraClient::do_getattr(const TovraGetattrReq& req, TovraGetattrRes* res) {
    const TovraRequestKey& key = res->req_key;
    res->st = check_parent_perm(req, key, 1);
    if (!res->st.ok()) {
        return;
    }
    res->st = TovraMetaManager::GetInstance()->getattr(key, &res->attr, false);
    if (!res->st.ok()) {
        return;
    }
    InodeAttr fetched;
    res->attr.serialize(&fetched);
    FileManager* files = FileManager::GetInstance();
    if (files->refresh_attr(key, fetched).ok()) {
        return;
    }
    Attribute local(false, OBJECT_TYPE_NORMAL);
    base::Status st = files->getattr(key, &local);
    if (st.error_code() == ENOENT) {
        return;
    }
    if (!st.ok()) {
        res->st = st;
        return;
    }
    if (!is_regular_file(res->attr)) {
        LOG(NOTICE) << "getattr " << key << " find opened file type change, "
                    << "master attr:" << res->attr << ", local attr:" << local;
        return;
    }
    // The open file holds data the metadata has not seen yet.
    res->attr.size = local.size;
    for (auto field : {&Attribute::atime, &Attribute::mtime, &Attribute::ctime}) {
        if (timespec_later(local.*field, res->attr.*field)) {
            res->attr.*field = local.*field;
        }
    }
}

void TovraClient::do_setattr(const TovraSetattrReq& req, TovraSetattrRes* res) {
    const TovraRequestKey& key = res->req_key;
    res->st = check_parent_perm(req, key, 1);
    if (!res->st.ok() || req.mask == 0) {
        return;
    }
    TovraMetaManager* meta = TovraMetaManager::GetInstance();
    FileManager* files = FileManager::GetInstance();
    Attribute current;
    res->st = meta->getattr(key, &current, false);
    if (!res->st.ok()) {
        return;
    }

    // The mount may serve other users (allow_other): only the owner (or root) changes mode,
    // ownership or sets times of its choice; touching to the current time and truncating need
    // write permission.
    InodeAttr info;
    bool has_attrs = false;
    bool needs_owner = false;
    bool needs_write = false;
    if (req.mask & TOVRA_SET_ATTR_MODE) {
        info.set_mode(req.attr.mode & ~static_cast<uint32_t>(S_IFMT));
        has_attrs = needs_owner = true;
    }
    if (req.mask & TOVRA_SET_ATTR_UID) {
        info.set_uid(req.attr.uid);
        has_attrs = needs_owner = true;
    }
    if (req.mask & TOVRA_SET_ATTR_GID) {
        info.set_gid(req.attr.gid);
        has_attrs = needs_owner = true;
    }
    const timespec now = now_realtime();
    struct TimeField {
        uint32_t bit;
        const timespec* value;
        Timespec* (InodeAttr::*mutable_field)();
    };
    const TimeField times[] = {
        {TOVRA_SET_ATTR_ATIME, &req.attr.atime, &InodeAttr::mutable_atime},
        {TOVRA_SET_ATTR_MTIME, &req.attr.mtime, &InodeAttr::mutable_mtime},
    };
    for (const TimeField& field : times) {
        if ((req.mask & field.bit) == 0 || field.value->tv_nsec == UTIME_OMIT) {
            continue;
        }
        if (field.value->tv_nsec == UTIME_NOW) {
            set_wire_time(now, (info.*field.mutable_field)());
            needs_write = true;
        } else {
            set_wire_time(*field.value, (info.*field.mutable_field)());
            needs_owner = true;
        }
        has_attrs = true;
    }
    if (needs_owner) {
        res->st = current.check_owner(req.uid, req.gid);
    } else if (needs_write && current.check_owner(req.uid, req.gid).ok()) {
        needs_write = false;
    }
    if (res->st.ok() && (needs_write || (req.mask & TOVRA_SET_ATTR_SIZE))) {
        res->st = current.check_access(req.uid, req.gid, 2);
    }
    if (!res->st.ok()) {
        return;
    }

    if (req.mask & TOVRA_SET_ATTR_SIZE) {
        int fd = -1;
        res->st = files->open(key, current, O_RDWR, &fd, false);
        if (!res->st.ok()) {
            return;
        }
        base::Status truncated = files->truncate(key, fd, static_cast<size_t>(req.attr.size));
        res->st = files->close(key, fd);
        if (res->st.ok() && !truncated.ok()) {
            res->st = truncated;
        }
        if (!res->st.ok()) {
            return;
        }
    }
    if (!has_attrs) {
        return;
    }
    set_wire_time(now, info.mutable_ctime());
    res->st = meta->setattr(key, info, &res->attr);
    if (res->st.ok()) {
        // The open file, when there is one, follows; 2 (not open) is the usual answer.
        files->setattr(key, info);
    }
}

void TovraClient::do_readlink(const TovraReadlinkReq& req, TovraReadlinkRes* res) {
    Attribute attr;
    res->st = TovraMetaManager::GetInstance()->getattr(res->req_key, &attr, false);
    if (!res->st.ok()) {
        return;
    }
    if (attr.type != OBJECT_TYPE_SYMLINK) {
        res->st = base::Status(EPERM, "invalid object type");
        return;
    }
    res->st = attr.check_access(req.uid, req.gid, 4);
    if (!res->st.ok()) {
        return;
    }
    if (attr.symlink_target().empty()) {
        res->st = base::Status(EIO, "invalid target path");
        return;
    }
    res->tpath = attr.symlink_target();
}

void TovraClient::do_mkdir(const TovraMkdirReq& req, TovraMkdirRes* res) {
    const TovraRequestKey& key = res->req_key;
    res->st = check_utf8(req.path);
    if (!res->st.ok()) {
        return;
    }
    if (req.create_parent) {
        res->st = check_not_exist(key, "path exists");
    } else {
        res->st = check_parent_perm(req, key, 3);
        if (res->st.ok()) {
            res->st = check_not_exist(key, "object exists");
        }
    }
    if (!res->st.ok()) {
        return;
    }
    Attribute attr = new_entry_record(OBJECT_TYPE_DIR, req.mode | S_IFDIR, req.uid, req.gid);
    attr.nlink = 2;
    res->st = TovraMetaManager::GetInstance()->mkdir(key, &attr, req.create_parent);
}

void TovraClient::do_mknod(const TovraMknodReq& req, TovraMknodRes* res) {
    const TovraRequestKey& key = res->req_key;
    res->st = check_new_name(req, key);
    if (!res->st.ok()) {
        return;
    }
    ObjectType type = OBJECT_NO_FILE_TYPE;
    uint32_t dev = 0;
    switch (req.mode & S_IFMT) {
    case S_IFCHR:
        type = OBJECT_TYPE_CHARACTER_FILE;
        dev = req.dev;
        break;
    case S_IFBLK:
        type = OBJECT_TYPE_BLOCK_FILE;
        dev = req.dev;
        break;
    case S_IFIFO:
        type = OBJECT_TYPE_FIFO_FILE;
        break;
    case S_IFSOCK:
        type = OBJECT_TYPE_SOCKET_FILE;
        break;
    default:
        break;
    }
    Attribute attr = new_entry_record(type, req.mode, req.uid, req.gid);
    attr.dev = dev;
    res->st = TovraMetaManager::GetInstance()->create_entry(key, &attr);
}

void TovraClient::do_symlink(const TovraSymlinkReq& req, TovraSymlinkRes* res) {
    const TovraRequestKey& key = res->req_key;
    res->st = check_new_name(req, key);
    if (!res->st.ok()) {
        return;
    }
    Attribute attr = new_entry_record(OBJECT_TYPE_NORMAL, S_IFLNK | 0755, req.uid, req.gid);
    attr.set_symlink_target(req.tpath == nullptr ? "" : req.tpath);
    res->st = TovraMetaManager::GetInstance()->create_entry(key, &attr);
}

void TovraClient::do_create(const TovraCreateReq& req, TovraCreateRes* res) {
    const TovraRequestKey& key = res->req_key;
    res->st = check_new_name(req, key);
    if (!res->st.ok()) {
        return;
    }
    Attribute attr = new_entry_record(OBJECT_TYPE_NORMAL, req.mode | S_IFREG, req.uid, req.gid);
    const int block_mode = NamespaceConfigCache::GetInstance()->block_mode(key.nsid);
    if (block_mode < 0) {
        res->st = base::Status(EIO, "ns not found");
        return;
    }
    if (block_mode != 0) {
        res->st = TovraMetaManager::GetInstance()->create_entry(key, &attr);
        return;
    }
    const std::string& prefix = FLAGS_tovrafs_client_append_file_prefix;
    if (!prefix.empty() && key.rpath.compare(0, prefix.size(), prefix) == 0) {
        attr.type = OBJECT_TYPE_NORMAL_APPENDABLE;
    }
    FileManager* files = FileManager::GetInstance();
    int fd = -1;
    res->st = files->open(key, attr, O_RDWR | O_CREAT, &fd, false);
    if (res->st.ok()) {
        res->st = files->close(key, fd);
    }
}

void TovraClient::do_unlink(const TovraUnlinkReq& req, TovraUnlinkRes* res) {
    const TovraRequestKey& key = res->req_key;
    res->st = check_parent_perm(req, key, 3);
    if (!res->st.ok()) {
        return;
    }
    Attribute attr;
    res->st = TovraMetaManager::GetInstance()->getattr(key, &attr, false);
    if (res->st.ok()) {
        res->st = TovraMetaManager::GetInstance()->delete_entry(key, attr);
    }
}

void TovraClient::do_rmdir(const TovraRmdirReq& req, TovraRmdirRes* res) {
    const TovraRequestKey& key = res->req_key;
    res->st = check_parent_perm(req, key, 3);
    if (!res->st.ok()) {
        return;
    }
    Attribute attr;
    res->st = get_directory_attr(key, &attr);
    if (!res->st.ok()) {
        return;
    }
    if (attr.size > 0 && !req.recursive) {
        res->st = base::Status(ENOTEMPTY, "not empty");
        return;
    }
    if (FileManager::GetInstance()->is_opend(key.apath, OBJECT_TYPE_DIR)) {
        res->st = base::Status(EBUSY, "file in dir is opened by others");
        return;
    }
    res->st = TovraMetaManager::GetInstance()->rmdir(key, req.recursive);
}

void TovraClient::do_rename(const TovraRenameReq& req, TovraRenameRes* res) {
    const TovraRequestKey& key = res->req_key;
    res->st = check_utf8(req.tpath == nullptr ? "" : req.tpath);
    if (!res->st.ok()) {
        return;
    }
    TovraRequestKey to_key;
    res->st = check_path(req.ns_name, req.tpath, &to_key);
    if (!res->st.ok()) {
        return;
    }
    to_key.nsid = key.nsid;
    to_key.log_id = key.log_id;
    res->st = check_parent_perm(req, key, 3);
    if (res->st.ok()) {
        res->st = check_parent_perm(req, to_key, 3);
    }
    if (!res->st.ok()) {
        return;
    }
    Attribute attr;
    res->st = TovraMetaManager::GetInstance()->getattr(key, &attr, false);
    if (!res->st.ok()) {
        return;
    }
    if (key.rpath == "/" || to_key.rpath == "/") {
        res->st = base::Status(EPERM, "rename root");
        return;
    }
    FileManager* files = FileManager::GetInstance();
    if (files->is_opend(to_key.apath, attr.type)) {
        res->st = base::Status(EBUSY, "new file is opened by others");
        return;
    }
    if (!files->is_opend(key.apath, attr.type)) {
        res->st = TovraMetaManager::GetInstance()->rename(key, attr, to_key);
    } else if (!req.from_fuse) {
        res->st = base::Status(EBUSY, "old file is opened by others");
    } else if (attr.type == OBJECT_TYPE_DIR) {
        res->st = files->rename_dir(key, attr, to_key);
    } else {
        res->st = files->rename_file(key, attr, to_key);
    }
}

void TovraClient::do_statfs(const TovraStatfsReq& req, TovraStatfsRes* res) {
    // A block size the flag was set to nonsense with would divide by zero: the default stands in.
    const int32_t block_size = FLAGS_tovrafs_client_block_size > 0
                                   ? FLAGS_tovrafs_client_block_size
                                   : 4194304;
    const uint64_t bsize = static_cast<uint64_t>(block_size);
    res->namemax = 255;
    res->bsize = bsize;
    res->blocks = res->bfree = res->bavail = std::numeric_limits<uint64_t>::max() / bsize;
    if (!FLAGS_tovrafs_enable_stat_bucket_info || g_backend_client == nullptr) {
        return;
    }
    BackendFilesystemStats stats;
    // A backend without statistics answers 95: the unlimited figures above stay.
    if (g_backend_client->statfs(static_cast<int64_t>(req.nsid), stats).ok()) {
        res->blocks = stats.max_size / bsize;
        // A namespace over its quota reports no free space rather than a wrapped-around figure.
        res->bfree = (stats.max_size > stats.used_size ? stats.max_size - stats.used_size : 0) /
                     bsize;
        res->bavail = stats.avail_size / bsize;
        res->files = stats.max_inodes;
        res->ffree =
            stats.max_inodes > stats.num_inodes ? stats.max_inodes - stats.num_inodes : 0;
        res->favail = stats.avail_inodes;
    }
}

void TovraClient::do_get_location(const TovraGetLocationReq& req, TovraGetLocationRes* res) {
    if (g_backend_client == nullptr) {
        res->st = base::Status(EIO, "backend not ready");
        return;
    }
    res->st = g_backend_client->get_location(res->req_key, req.off, req.len, &res->blocks);
}

}  // namespace tovrafs
