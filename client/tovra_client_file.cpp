// The open-file operations of TovraClient: open (creation included), read, write, flush, close.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "client/file_manager.h"
#include "client/meta_manager.h"
#include "client/monitor_conf.h"
#include "client/tovra_client.h"
#include "client/tovra_client_frame.h"
#include "client/tovra_client_metrics.h"
#include "common/namespace_config.h"
#include "common/zthread_runner.h"
#include "common/zvar_monitor.h"

namespace tovrafs {

namespace {

const char* data_source_name(DataSource source) {
    switch (source) {
    case DATA_SOURCE_LOCAL:
        return "local";
    case DATA_SOURCE_FORWARD:
        return "local_forward";
    case DATA_SOURCE_ZOBS:
        return "zobs";
    default:
        return "unknown";
    }
}

std::string result_code_label(const base::Status& st) {
    return std::to_string(st.ok() ? 0 : st.error_code());
}

bool is_appendable_path(const std::string& rpath) {
    const std::string& prefix = FLAGS_tovrafs_client_append_file_prefix;
    return !prefix.empty() && rpath.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

int TovraClient::open(const TovraOpenReq* req, TovraOpenRes* res) {
    return run_operation(
        "open", AccessClass::OPEN, req->flags, *req, res,
        [this](const TovraOpenReq& r, TovraOpenRes* s) { do_open(r, s); }, [](int64_t) {});
}

int TovraClient::read(const TovraReadReq* req, TovraReadRes* res) {
    // A read that never reached the open-file table reports the local source.
    DataSource source = DATA_SOURCE_LOCAL;
    return run_operation(
        "read", AccessClass::READING, 0, *req, res,
        [&source](const TovraReadReq& r, TovraReadRes* s) {
            s->st = FileManager::GetInstance()->read(s->req_key, r.fd, r.off, r.size, s->buf,
                                                     &source);
            if (s->st.ok()) {
                record_read_bytes(static_cast<int64_t>(s->buf.size()));
            }
        },
        [res, &source](int64_t latency_us) {
            const LabelList labels = {result_code_label(res->st), data_source_name(source)};
            ZvarMonitor* monitor = Singleton<ZvarMonitor>::get();
            *monitor->GetMultiWindow(tovrafs_client_read_bytes_minute, labels)
                << static_cast<long>(res->buf.size());
            *monitor->GetMultiWindow(tovrafs_client_read_minute, labels) << 1;
            *monitor->GetMultiLatencyRecorder(tovrafs_client_read_latency, labels) << latency_us;
        });
}

int TovraClient::write(const TovraWriteReq* req, TovraWriteRes* res) {
    return run_operation(
        "write", AccessClass::CHANGING, 0, *req, res,
        [this](const TovraWriteReq& r, TovraWriteRes* s) { do_write(r, s); },
        [req, res](int64_t latency_us) {
            const LabelList labels = {result_code_label(res->st)};
            ZvarMonitor* monitor = Singleton<ZvarMonitor>::get();
            *monitor->GetMultiWindow(tovrafs_client_write_bytes_minute, labels)
                << static_cast<long>(req->buf.size());
            *monitor->GetMultiWindow(tovrafs_client_write_minute, labels) << 1;
            *monitor->GetMultiLatencyRecorder(tovrafs_client_write_latency, labels) << latency_us;
        });
}

int TovraClient::flush(const TovraFlushReq* req, TovraFlushRes* res) {
    return run_operation(
        "flush", AccessClass::READING, 0, *req, res,
        [this](const TovraFlushReq& r, TovraFlushRes* s) { do_flush(r, s); },
        [res](int64_t latency_us) {
            const LabelList labels = {result_code_label(res->st)};
            ZvarMonitor* monitor = Singleton<ZvarMonitor>::get();
            *monitor->GetMultiWindow(tovrafs_client_flush_minute, labels) << 1;
            *monitor->GetMultiLatencyRecorder(tovrafs_client_flush_latency, labels) << latency_us;
        });
}

int TovraClient::close(const TovraCloseReq* req, TovraCloseRes* res) {
    return run_operation("close", AccessClass::READING, *req, res,
                         [this](const TovraCloseReq& r, TovraCloseRes* s) { do_close(r, s); });
}

void TovraClient::do_open(const TovraOpenReq& req, TovraOpenRes* res) {
    const TovraRequestKey& key = res->req_key;
    const int flags = req.flags;
    const bool creating = (flags & O_CREAT) != 0;
    if (creating) {
        res->st = check_utf8(req.path);
        if (!res->st.ok()) {
            return;
        }
    }
    if ((flags & (O_TRUNC | O_ACCMODE)) == O_TRUNC) {
        res->st = base::Status(EACCES, "open flags conflict");
        return;
    }
    TovraMetaManager* meta = TovraMetaManager::GetInstance();
    Attribute attr(false, OBJECT_TYPE_NORMAL);
    res->st = meta->getattr(key, &attr, false);
    bool exists = res->st.ok();
    bool appendable = false;
    bool need_upload_new_file = false;

    if (!exists && res->st.error_code() == ENOENT && creating) {
        res->st = check_parent_perm(req, key, 3);
        if (!res->st.ok()) {
            return;
        }
        attr = Attribute(true, OBJECT_TYPE_NORMAL);
        attr.uid = req.uid;
        attr.gid = req.gid;
        attr.nlink = 1;
        attr.ino = 0;
        attr.mode = req.mode | S_IFREG;
        const int block_mode = NamespaceConfigCache::GetInstance()->block_mode(key.nsid);
        if (block_mode < 0) {
            res->st = base::Status(EIO, "ns not found");
            return;
        }
        appendable = block_mode == 0 && is_appendable_path(key.rpath);
        if (appendable) {
            attr.type = OBJECT_TYPE_NORMAL_APPENDABLE;
        }
        res->st = meta->create_entry(key, &attr);
        if (res->st.error_code() == EEXIST) {
            // Made meanwhile by someone else: the stored record is the file's, not the one made
            // here, so it is read again and the file is opened as an existing one.
            if ((flags & O_EXCL) != 0) {
                return;
            }
            attr = Attribute(false, OBJECT_TYPE_NORMAL);
            res->st = meta->getattr(key, &attr, false);
            if (!res->st.ok()) {
                return;
            }
            exists = true;
        } else if (!res->st.ok()) {
            return;
        } else {
            if (block_mode == 0 && !appendable) {
                attr.ino = 0;
            }
            need_upload_new_file = appendable;
        }
    } else if (!exists) {
        return;
    } else if (creating && (flags & O_EXCL) != 0) {
        res->st = base::Status(EEXIST, "object exists");
        return;
    }

    if (exists) {
        if (attr.type != OBJECT_TYPE_NORMAL && attr.type != OBJECT_TYPE_NORMAL_APPENDABLE) {
            res->st = base::Status(EPERM, "invalid object type");
            return;
        }
        res->st = check_parent_perm(req, key, 1);
        if (res->st.ok()) {
            res->st = attr.check_access(req.uid, req.gid, (flags & O_ACCMODE) != 0 ? 2 : 4);
        }
        if (!res->st.ok()) {
            return;
        }
        appendable = attr.type == OBJECT_TYPE_NORMAL_APPENDABLE;
        need_upload_new_file = false;
    }

    FileManager* files = FileManager::GetInstance();
    int fd = -1;
    res->st = files->open(key, attr, flags, &fd, need_upload_new_file);
    if (!res->st.ok()) {
        return;
    }
    if ((flags & O_TRUNC) != 0) {
        res->st = files->truncate(key, fd, 0);
        if (!res->st.ok()) {
            // The caller gets no fd for a failed open, so nobody else would ever close this one.
            base::Status closed = files->close(key, fd);
            if (!closed.ok()) {
                LOG(ERROR) << "open " << key << " fails to close fd " << fd
                           << " after a failed truncation, status: " << StatusText(closed);
            }
            return;
        }
    }
    res->fd = fd;
    res->force_direct_io = appendable && FLAGS_tovrafs_client_append_file_direct_io;
}

void TovraClient::do_write(const TovraWriteReq& req, TovraWriteRes* res) {
    res->st = FileManager::GetInstance()->write(res->req_key, req.fd, req.off, req.buf);
    if (res->st.ok()) {
        record_write_bytes(static_cast<int64_t>(req.buf.size()));
    }
}

void TovraClient::do_flush(const TovraFlushReq& req, TovraFlushRes* res) {
    // Also with asynchronous upload: the kernel's flush is the last point at which close(2) can
    // still report that the data did not reach the store.
    res->st = FileManager::GetInstance()->flush(res->req_key, req.fd, req.sync_meta);
}

void TovraClient::do_close(const TovraCloseReq& req, TovraCloseRes* res) {
    if (!FLAGS_tovrafs_enable_async_upload) {
        res->st = FileManager::GetInstance()->close(res->req_key, req.fd);
        return;
    }
    const TovraRequestKey key = res->req_key;
    const int fd = req.fd;
    run_in_zthread([key, fd]() {
        base::Status st = FileManager::GetInstance()->close(key, fd);
        if (!st.ok()) {
            record_async_close_failure();
            LOG(ERROR) << "background close of " << key << ", fd " << fd
                       << " failed, status: " << StatusText(st);
        }
    });
}

}  // namespace tovrafs
