// FuseOp: the operation table and the callbacks that turn each FUSE request into one TovraClient
// operation.

#include "fuse/fuse_op.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "client/tovra_client.h"
#include "fuse/fuse_buffers.h"
#include "client/fuse_dir_context.h"
#include "fuse/fuse_readahead.h"

namespace tovrafs {

namespace {

template <typename Req>
void fill_request_head(Req* req, const char* path) {
    req->ns_name = tovrafs_namespace_name.c_str();
    req->nsid = tovrafs_ns_id;
    req->path = path;
    req->log_id = 0;
}

template <typename Req>
void fill_caller(Req* req) {
    const fuse_context* context = fuse_get_context();
    req->uid = context != nullptr ? context->uid : 0;
    req->gid = context != nullptr ? context->gid : 0;
}

template <typename Req>
void fill_request(Req* req, const char* path) {
    fill_request_head(req, path);
    fill_caller(req);
}

int setattr(TovraSetattrReq* req) {
    TovraSetattrRes res;
    return TovraClient::GetInstance()->setattr(req, &res);
}

// Whether the open directory whose context recorded old_path is now the directory at new_path: the
// library hands readdir the node's current path, which changes when the open directory is renamed.
// Inode numbers do not tell (a zobs namespace derives them from the path), so the old path must be
// gone and the new one a directory.
bool is_renamed_directory(const std::string& old_path, const char* new_path) {
    TovraGetattrReq old_req;
    fill_request(&old_req, old_path.c_str());
    TovraGetattrRes old_res;
    if (TovraClient::GetInstance()->getattr(&old_req, &old_res) != -ENOENT) {
        return false;
    }
    TovraGetattrReq new_req;
    fill_request(&new_req, new_path);
    TovraGetattrRes new_res;
    if (TovraClient::GetInstance()->getattr(&new_req, &new_res) != 0) {
        return false;
    }
    struct stat st;
    memset(&st, 0, sizeof(st));
    fill_attr_stat(new_res.attr, &st);
    return S_ISDIR(st.st_mode);
}

// Reads through the client for both read callbacks; failures are logged here.
int client_read(const char* path, size_t size, off_t off, struct fuse_file_info* fi, TovraReadRes* res) {
    TovraReadReq req;
    fill_request_head(&req, path);
    req.fd = static_cast<int>(fi->fh);
    req.off = off;
    req.size = size;
    const int ret = TovraClient::GetInstance()->read(&req, res);
    if (ret != 0) {
        LOG(ERROR) << " fail to read from fuse client" << " path: " << path << " wanted size: " << size
                   << " off: " << off << " fd: " << req.fd << " error: " << ret;
    }
    return ret;
}

timespec current_time() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

}  // namespace

FuseOp::FuseOp() {
    memset(&_fuse_operation, 0, sizeof(_fuse_operation));
    memset(_pwd, 0, sizeof(_pwd));
    _fuse_operation.getattr = getattr;
    _fuse_operation.readlink = readlink;
    _fuse_operation.mknod = mknod;
    _fuse_operation.mkdir = mkdir;
    _fuse_operation.unlink = unlink;
    _fuse_operation.rmdir = rmdir;
    _fuse_operation.symlink = symlink;
    _fuse_operation.rename = rename;
    _fuse_operation.chmod = chmod;
    _fuse_operation.chown = chown;
    _fuse_operation.truncate = truncate;
    _fuse_operation.open = open;
    _fuse_operation.statfs = statfs;
    _fuse_operation.flush = flush;
    _fuse_operation.release = release;
    _fuse_operation.opendir = opendir;
    _fuse_operation.readdir = readdir;
    _fuse_operation.releasedir = releasedir;
    _fuse_operation.init = init;
    _fuse_operation.destroy = destroy;
    _fuse_operation.create = create;
    _fuse_operation.utimens = utimens;
    if (FLAGS_tovrafs_fuse_zero_copy != 0) {
        _fuse_operation.write_buf = write_buf;
        _fuse_operation.read_buf = read_buf;
    } else {
        _fuse_operation.read = read;
        _fuse_operation.write = write;
    }
}

FuseOp::~FuseOp() = default;

int FuseOp::getattr(const char* path, struct stat* st, struct fuse_file_info*) {
    TovraGetattrReq req;
    fill_request(&req, path);
    TovraGetattrRes res;
    const int ret = TovraClient::GetInstance()->getattr(&req, &res);
    if (ret != 0) {
        LOG(NOTICE) << "fail to get attr from fs client." << " path: " << path << " ns_name: " << req.ns_name
                    << " ns_id: " << req.nsid << " error: " << res.st.error_cstr();
        return ret;
    }
    memset(st, 0, sizeof(*st));
    fill_attr_stat(res.attr, st);
    VLOG(87) << "succ to getattr, path: " << path;
    return 0;
}

int FuseOp::readlink(const char* path, char* buf, size_t size) {
    TovraReadlinkReq req;
    fill_request(&req, path);
    TovraReadlinkRes res;
    const int ret = TovraClient::GetInstance()->readlink(&req, &res);
    if (ret != 0) {
        LOG(ERROR) << " fail to readlink, path: " << path;
        return ret;
    }
    const size_t length = std::min(res.tpath.size(), size - 1);
    memcpy(buf, res.tpath.data(), length);
    buf[length] = '\0';
    VLOG(87) << "succ to readlink, path: " << path << ", target: " << res.tpath;
    return 0;
}

int FuseOp::mknod(const char* path, mode_t mode, dev_t dev) {
    TovraMknodReq req;
    fill_request(&req, path);
    req.mode = mode;
    req.dev = static_cast<uint32_t>(dev);
    TovraMknodRes res;
    const int ret = TovraClient::GetInstance()->mknod(&req, &res);
    if (ret != 0) {
        LOG(ERROR) << "fail to mknod, ret: " << ret << ", path: " << path;
        return ret;
    }
    VLOG(87) << "succ to mknod, path:" << path;
    return 0;
}

int FuseOp::mkdir(const char* path, mode_t mode) {
    TovraMkdirReq req;
    fill_request(&req, path);
    req.mode = mode;
    req.create_parent = false;
    TovraMkdirRes res;
    const int ret = TovraClient::GetInstance()->mkdir(&req, &res);
    if (ret != 0) {
        LOG(ERROR) << "fail to mkdir from fs client." << " path: " << path << " ns_name: " << req.ns_name
                   << " ns_id: " << req.nsid << " error: " << res.st.error_cstr();
        return ret;
    }
    VLOG(87) << "succ to mkdir, path: " << path;
    return 0;
}

int FuseOp::unlink(const char* path) {
    TovraUnlinkReq req;
    fill_request(&req, path);
    TovraUnlinkRes res;
    const int ret = TovraClient::GetInstance()->unlink(&req, &res);
    if (ret != 0) {
        LOG(ERROR) << "fail to unlink from  fs client" << " path: " << path << " error: " << res.st.error_cstr();
        return ret;
    }
    VLOG(87) << "succ to unlink file, path: " << path;
    return 0;
}

int FuseOp::rmdir(const char* path) {
    TovraRmdirReq req;
    fill_request(&req, path);
    req.recursive = false;
    TovraRmdirRes res;
    const int ret = TovraClient::GetInstance()->rmdir(&req, &res);
    if (ret != 0) {
        LOG(ERROR) << "fail to rmdir from fs client" << " path: " << path << " error: " << res.st.error_cstr();
        return ret;
    }
    VLOG(87) << "succ to rmdir, path: " << path;
    return 0;
}

int FuseOp::symlink(const char* target, const char* path) {
    TovraSymlinkReq req;
    fill_request(&req, path);
    req.tpath = target;
    TovraSymlinkRes res;
    const int ret = TovraClient::GetInstance()->symlink(&req, &res);
    if (ret != 0) {
        LOG(ERROR) << " fail to symlink, path: " << path << ", target: " << target;
        return ret;
    }
    VLOG(87) << "succ to symlink, path: " << path << ", target: " << target;
    return 0;
}

int FuseOp::rename(const char* from, const char* to, unsigned int flags) {
    // The client's rename always replaces the target: a no-replace or exchange request served as
    // a plain rename could destroy the target, so it is refused as by a file system without them
    // (callers such as mv then fall back to a plain rename after their own check).
    if (flags != 0) {
        LOG(ERROR) << "fail to rename from fs client" << " src path: " << from << " dst path: " << to
                   << " error: unsupported rename flags " << flags;
        return -EINVAL;
    }
    TovraRenameReq req;
    fill_request(&req, from);
    req.tpath = to;
    req.from_fuse = true;
    TovraRenameRes res;
    const int ret = TovraClient::GetInstance()->rename(&req, &res);
    if (ret != 0) {
        LOG(ERROR) << "fail to rename from fs client" << " src path: " << from << " dst path: " << to
                   << " error: " << res.st.error_cstr();
        return ret;
    }
    VLOG(87) << "succ to rename, src path: " << from << " dst path: " << to;
    return 0;
}

int FuseOp::chmod(const char* path, mode_t mode, struct fuse_file_info*) {
    TovraSetattrReq req;
    fill_request(&req, path);
    req.mask = TOVRA_SET_ATTR_MODE;
    req.attr.mode = mode;
    const int ret = setattr(&req);
    if (ret != 0) {
        LOG(ERROR) << "fail to chmod, path: " << path;
        return ret;
    }
    VLOG(87) << "succ to chmod, path: " << path;
    return 0;
}

int FuseOp::chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info*) {
    TovraSetattrReq req;
    fill_request(&req, path);
    req.mask = 0;
    if (uid != static_cast<uid_t>(-1)) {
        req.mask |= TOVRA_SET_ATTR_UID;
        req.attr.uid = uid;
    }
    if (gid != static_cast<gid_t>(-1)) {
        req.mask |= TOVRA_SET_ATTR_GID;
        req.attr.gid = gid;
    }
    const int ret = setattr(&req);
    if (ret != 0) {
        LOG(ERROR) << "fail to chown, path: " << path;
        return ret;
    }
    LOG(INFO) << "success chown, path: " << path;
    return 0;
}

int FuseOp::truncate(const char* path, off_t size, struct fuse_file_info*) {
    TovraSetattrReq req;
    fill_request(&req, path);
    req.mask = TOVRA_SET_ATTR_SIZE;
    req.attr.size = size;
    const int ret = setattr(&req);
    if (ret != 0) {
        LOG(ERROR) << "fail to truncate, path: " << path << " size: " << size;
        return ret;
    }
    VLOG(87) << "succ to truncate, path: " << path << " size: " << size;
    return 0;
}

int FuseOp::utimens(const char* path, const struct timespec tv[2], struct fuse_file_info*) {
    TovraSetattrReq req;
    fill_request(&req, path);
    req.mask = TOVRA_SET_ATTR_ATIME | TOVRA_SET_ATTR_MTIME;
    if (tv == nullptr) {
        const timespec now = current_time();
        req.attr.atime = now;
        req.attr.mtime = now;
    } else {
        const uint32_t bits[2] = {TOVRA_SET_ATTR_ATIME, TOVRA_SET_ATTR_MTIME};
        timespec* targets[2] = {&req.attr.atime, &req.attr.mtime};
        for (int i = 0; i < 2; ++i) {
            if (tv[i].tv_nsec == UTIME_NOW) {
                *targets[i] = current_time();
            } else if (tv[i].tv_nsec == UTIME_OMIT) {
                req.mask &= ~bits[i];
            } else {
                *targets[i] = tv[i];
            }
        }
    }
    const int ret = setattr(&req);
    if (ret != 0) {
        LOG(ERROR) << "fail to utimens, path: " << path;
        return ret;
    }
    LOG(INFO) << "success utimens, path: " << path;
    return 0;
}

int FuseOp::open(const char* path, struct fuse_file_info* fi) {
    TovraOpenReq req;
    fill_request(&req, path);
    req.flags = fi->flags & ~O_APPEND;
    TovraOpenRes res;
    res.fd = -1;
    const int ret = TovraClient::GetInstance()->open(&req, &res);
    if (ret != 0) {
        LOG(ERROR) << "fail to open file from fs client" << " path: " << path;
        return ret;
    }
    fi->fh = static_cast<uint64_t>(static_cast<int64_t>(res.fd));
    if (res.force_direct_io) {
        fi->direct_io = 1;
    }
    VLOG(87) << "succ to open, path: " << path << " fd: " << res.fd;
    return 0;
}

int FuseOp::create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    TovraOpenReq req;
    fill_request(&req, path);
    req.flags = O_RDWR | O_CREAT;
    req.mode = mode;
    TovraOpenRes res;
    res.fd = -1;
    const int ret = TovraClient::GetInstance()->open(&req, &res);
    if (ret != 0) {
        LOG(ERROR) << "fail to open file for create from fs client" << " path: " << path;
        return ret;
    }
    fi->fh = static_cast<uint64_t>(static_cast<int64_t>(res.fd));
    VLOG(87) << "succ to open for create , path: " << path << " fd: " << res.fd;
    return 0;
}

int FuseOp::read(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
    if (off < 0 || buf == nullptr) {
        LOG(ERROR) << "fuse read param error: " << " path: " << path << " offset: " << off;
        return -EINVAL;
    }
    TovraReadRes res;
    const int ret = client_read(path, size, off, fi, &res);
    if (ret != 0) {
        return ret;
    }
    const size_t out_size = std::min(res.buf.size(), size);
    CHECK_EQ(res.buf.copy_to(buf, out_size), out_size);
    VLOG(87) << "succ to read file, path: " << path << " offset: " << off << " wanted size: " << size
             << " real size: " << out_size << " fd: " << static_cast<int>(fi->fh);
    return static_cast<int>(out_size);
}

int FuseOp::write(const char* path, const char* data, size_t size, off_t off, struct fuse_file_info* fi) {
    TovraWriteReq req;
    fill_request_head(&req, path);
    req.fd = static_cast<int>(fi->fh);
    req.off = off;
    if (req.buf.append(data, size) != 0) {
        return -ENOMEM;
    }
    TovraWriteRes res;
    const int ret = TovraClient::GetInstance()->write(&req, &res);
    if (ret != 0) {
        LOG(ERROR) << "fail to write buf, path: " << path << " offset: " << off << " size: " << size;
        return ret;
    }
    VLOG(87) << "succ to write, path: " << path << " offset: " << off << " fd: " << req.fd << " size: " << size;
    return static_cast<int>(size);
}

int FuseOp::read_buf(const char* path, struct fuse_bufvec** bufp, size_t size, off_t off,
                     struct fuse_file_info* fi) {
    if (*bufp != nullptr || off < 0) {
        LOG(ERROR) << "fuse read param error: " << " path: " << path << " offset: " << off;
        return -EINVAL;
    }
    TovraReadRes res;
    const int ret = client_read(path, size, off, fi, &res);
    if (ret != 0) {
        return ret;
    }
    const int total = lend_iobuf_to_bufvec(&res.buf, bufp);
    if (total < 0) {
        return total;
    }
    VLOG(87) << "succ to read file, path: " << path << " offset: " << off << " wanted size: " << size
             << " real size: " << total << " fd: " << static_cast<int>(fi->fh);
    return total;
}

int FuseOp::write_buf(const char* path, struct fuse_bufvec* buf, off_t off, struct fuse_file_info* fi) {
    TovraWriteReq req;
    fill_request_head(&req, path);
    req.fd = static_cast<int>(fi->fh);
    req.off = off;
    const ssize_t appended = append_bufvec_to_iobuf(buf, &req.buf);
    if (appended <= 0) {
        LOG(ERROR) << "fail to write buf, path: " << path << " offset: " << off << " size: " << appended;
        return static_cast<int>(appended);
    }
    const size_t bytes = req.buf.size();
    TovraWriteRes res;
    const int ret = TovraClient::GetInstance()->write(&req, &res);
    req.buf.clear();
    if (ret != 0) {
        LOG(ERROR) << "fail to write buf, path: " << path << " offset: " << off << " size: " << bytes;
        return ret;
    }
    VLOG(87) << "succ to write, path: " << path << " offset: " << off << " fd: " << req.fd << " size: " << bytes;
    return static_cast<int>(bytes);
}

int FuseOp::statfs(const char* path, struct statvfs* st) {
    TovraStatfsReq req;
    fill_request_head(&req, path);
    TovraStatfsRes res;
    const int ret = TovraClient::GetInstance()->statfs(&req, &res);
    if (ret != 0) {
        LOG(ERROR) << "fail to statfs, path: " << path;
        return ret;
    }
    st->f_bsize = res.bsize;
    st->f_blocks = res.blocks;
    st->f_bfree = res.bfree;
    st->f_bavail = res.bavail;
    st->f_files = res.files;
    st->f_ffree = res.ffree;
    st->f_favail = res.favail;
    st->f_namemax = res.namemax;
    VLOG(87) << "succ to statfs, path: " << path;
    return 0;
}

int FuseOp::flush(const char* path, struct fuse_file_info* fi) {
    TovraFlushReq req;
    fill_request_head(&req, path);
    req.fd = static_cast<int>(fi->fh);
    req.sync_meta = true;
    TovraFlushRes res;
    const int ret = TovraClient::GetInstance()->flush(&req, &res);
    if (ret != 0) {
        LOG(ERROR) << "fail to flush file, path: " << path << ", fd: " << req.fd;
        return ret;
    }
    VLOG(87) << "succ to flush file, path: " << path << ", fd: " << req.fd;
    return 0;
}

int FuseOp::release(const char* path, struct fuse_file_info* fi) {
    TovraCloseReq req;
    fill_request_head(&req, path);
    req.fd = static_cast<int>(fi->fh);
    TovraCloseRes res;
    const int ret = TovraClient::GetInstance()->close(&req, &res);
    if (ret != 0) {
        LOG(ERROR) << "fail to close file from client" << " path: " << path;
        return ret;
    }
    VLOG(87) << "succ to close file, path: " << path << " fd: " << req.fd;
    return 0;
}

int FuseOp::opendir(const char* path, struct fuse_file_info* fi) {
    TovraOpendirReq req;
    fill_request(&req, path);
    req.flags = 0;
    TovraOpendirRes res;
    const int ret = TovraClient::GetInstance()->opendir(&req, &res);
    if (ret != 0) {
        LOG(ERROR) << "fail to open dir from fuse client" << " path: " << path;
        return ret;
    }
    DirContext* context = new DirContext(path, req.uid, req.gid, tovrafs_ns_id, tovrafs_namespace_name);
    fi->fh = reinterpret_cast<uintptr_t>(context);
    VLOG(87) << "succ to opendir, path: " << path << ", fh: " << fi->fh;
    return 0;
}

int FuseOp::releasedir(const char* path, struct fuse_file_info* fi) {
    const uint64_t handle = fi->fh;
    delete reinterpret_cast<DirContext*>(static_cast<uintptr_t>(handle));
    fi->fh = 0;
    VLOG(87) << "succ to releasedir, path: " << (path != nullptr ? path : "null") << ", fh: " << handle;
    return 0;
}

int FuseOp::readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t off, struct fuse_file_info* fi,
                    enum fuse_readdir_flags) {
    DirContext* context = reinterpret_cast<DirContext*>(static_cast<uintptr_t>(fi->fh));
    if (context == nullptr) {
        LOG(FATAL) << "Check failed: ctx != nullptr. " << " empty dir context, path: " << path;
        return -EIO;
    }
    // The library gives no path for a directory removed while open: the listing goes on under
    // the context's own.
    if (path == nullptr) {
        path = context->path().c_str();
    } else if (context->path() != path) {
        if (!is_renamed_directory(context->path(), path)) {
            LOG(ERROR) << "invalid dir context, ctx->path: " << context->path() << ", path: " << path;
            return -EIO;
        }
        LOG(INFO) << "dir renamed while open, ctx->path: " << context->path() << ", path: " << path
                  << ", fh: " << fi->fh;
        context->set_path(path);
    }
    off_t wanted = off == 0 ? DirContext::kFirstOffset : off;
    const off_t old_offset = context->offset();
    bool is_in_place = false;
    if (old_offset < wanted) {
        context->try_forward_attr_map(path, wanted);
        is_in_place = context->offset() == wanted;
    } else if (old_offset == wanted) {
        is_in_place = true;
    }
    if (!is_in_place && !context->try_rewind_attr_map(wanted)) {
        LOG(ERROR) << "misorder readdir, fh: " << fi->fh << ", offset: " << wanted
                   << ", ctx->offset: " << context->offset() << ", ctx_old_offset: " << old_offset;
        return -EIO;
    }
    while (true) {
        const char* name = nullptr;
        struct stat st;
        memset(&st, 0, sizeof(st));
        const int ret = context->top(&name, &st);
        if (ret < 0) {
            return ret;
        }
        if (name == nullptr) {
            break;
        }
        if (filler(buf, name, &st, wanted + 1, FUSE_FILL_DIR_PLUS) != 0) {
            break;
        }
        ++wanted;
        VLOG(87) << "succ to readdir, sub path: " << path << ", name: " << name << ", size:" << st.st_size
                 << ", inode: " << st.st_ino << ", mode: " << st.st_mode;
        context->pop();
    }
    VLOG(87) << "succ to readdir, path: " << path << ", fh: " << fi->fh << ", offset: " << wanted;
    return 0;
}

void* FuseOp::init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    LOG(INFO) << "init fuse succ";
    cfg->use_ino = 1;
    const int concurrency = FLAGS_tovrafs_fuse_concurrency;
    conn->max_background = concurrency;
    conn->congestion_threshold = 9 * concurrency > 9 ? 9 * concurrency / 10 : 1;
    if (FLAGS_tovrafs_fuse_enable_readdirplus) {
        conn->want |= FUSE_CAP_READDIRPLUS;
    } else {
        conn->want &= ~FUSE_CAP_READDIRPLUS;
    }
    conn->want |= FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE | FUSE_CAP_SPLICE_READ;
    if (FLAGS_tovrafs_fuse_enable_writeback) {
        conn->time_gran = 1;
        conn->want |= FUSE_CAP_WRITEBACK_CACHE;
    }
    FuseOp* front_end = static_cast<FuseOp*>(fuse_get_context()->private_data);
    if (front_end != nullptr) {
        if (chdir(front_end->_pwd) != 0) {
            PLOG(WARNING) << "fail to change back to " << front_end->_pwd;
        }
        int64_t readahead_kb = FLAGS_tovrafs_fuse_readahead_kb;
        if (readahead_kb == 0) {
            readahead_kb = FLAGS_tovrafs_client_block_size / 1024;
        }
        if (readahead_kb > 0) {
            fuse_apply_readahead_config(front_end->_fuse_sub_type, front_end->_local_mountpoint,
                                        static_cast<unsigned long>(readahead_kb));
        }
    }
    return nullptr;
}

void FuseOp::destroy(void*) { LOG(NOTICE) << "fuse destroy"; }

}  // namespace tovrafs
