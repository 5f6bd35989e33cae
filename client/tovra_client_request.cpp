#include "client/tovra_client_request.h"

#include <gflags/gflags.h>

#include "base/logging.h"
#include "zelno-rpc/reloadable_flags.h"

namespace tovrafs {

bool apply_high_latency_flag(const char* flag_name, int64_t value, int64_t* threshold_us) {
    VLOG(87) << "change high_latency_us, name " << flag_name << ", val " << value;
    if (value < 0) {
        return false;
    }
    *threshold_us = value;
    return true;
}

// Each result type's recorder and threshold. The threshold flag is defined after its static, in
// this one file, so the flag's default is read from the already initialised threshold.
#define TOVRA_DEFINE_RES_STATICS(T, recorder_name, threshold_us)                      \
    template <>                                                                      \
    zvar::LatencyRecorder TovraResCommon<T>::latency_recoder{"tovrafs", recorder_name}; \
    template <>                                                                      \
    int64_t TovraResCommon<T>::high_latency_us = threshold_us;

#define TOVRA_DEFINE_HIGH_LATENCY_FLAG(T, op)                                                  \
    DEFINE_int64(tovrafs_##op##_high_latency_us, tovrafs::TovraResCommon<tovrafs::T>::high_latency_us, \
                 #op " op high latency in us");                                                \
    static const bool op##_high_latency_validator_registered =                                 \
        zelno::rpc::RegisterFlagValidatorOrDie(                                                \
            &FLAGS_tovrafs_##op##_high_latency_us,                                             \
            &tovrafs::TovraResCommon<tovrafs::T>::validate_high_latency_flags);

TOVRA_DEFINE_RES_STATICS(TovraStatfsRes, "statfs_latency", 1000)
TOVRA_DEFINE_RES_STATICS(TovraReadlinkRes, "readlink_latency", 10000)
TOVRA_DEFINE_RES_STATICS(TovraGetattrRes, "getattr_latency", 10000)
TOVRA_DEFINE_RES_STATICS(TovraSetattrRes, "setattr_latency", 10000)
TOVRA_DEFINE_RES_STATICS(TovraCreateRes, "create_latency", 10000)
TOVRA_DEFINE_RES_STATICS(TovraMkdirRes, "mkdir_latency", 10000)
TOVRA_DEFINE_RES_STATICS(TovraSymlinkRes, "symlink_latency", 10000)
TOVRA_DEFINE_RES_STATICS(TovraMknodRes, "mknod_latency", 10000)
TOVRA_DEFINE_RES_STATICS(TovraLinkRes, "link_latency", 10000)
TOVRA_DEFINE_RES_STATICS(TovraOpenRes, "open_latency", 10000)
TOVRA_DEFINE_RES_STATICS(TovraReadRes, "read_latency", 100000)
TOVRA_DEFINE_RES_STATICS(TovraWriteRes, "write_latency", 1000)
TOVRA_DEFINE_RES_STATICS(TovraOpendirRes, "opendir_latency", 1000)
TOVRA_DEFINE_RES_STATICS(TovraReaddirRes, "readdir_latency", 10000)
TOVRA_DEFINE_RES_STATICS(TovraRmdirRes, "rmdir_latency", 100000)
TOVRA_DEFINE_RES_STATICS(TovraUnlinkRes, "unlink_latency", 100000)
TOVRA_DEFINE_RES_STATICS(TovraRenameRes, "rename_latency", 100000)
TOVRA_DEFINE_RES_STATICS(TovraFlushRes, "flush_latency", 500000)
TOVRA_DEFINE_RES_STATICS(TovraCloseRes, "close_latency", 10000)
TOVRA_DEFINE_RES_STATICS(TovraGetLocationRes, "get_location_latency", 10000)

}  // namespace tovrafs

// Flags live in the global namespace, where every declaration of them looks.
TOVRA_DEFINE_HIGH_LATENCY_FLAG(TovraStatfsRes, statfs)
TOVRA_DEFINE_HIGH_LATENCY_FLAG(TovraReadlinkRes, readlink)
TOVRA_DEFINE_HIGH_LATENCY_FLAG(TovraGetattrRes, getattr)
TOVRA_DEFINE_HIGH_LATENCY_FLAG(TovraSetattrRes, setattr)
TOVRA_DEFINE_HIGH_LATENCY_FLAG(TovraCreateRes, create)
TOVRA_DEFINE_HIGH_LATENCY_FLAG(TovraMkdirRes, mkdir)
TOVRA_DEFINE_HIGH_LATENCY_FLAG(TovraSymlinkRes, symlink)
TOVRA_DEFINE_HIGH_LATENCY_FLAG(TovraLinkRes, link)
TOVRA_DEFINE_HIGH_LATENCY_FLAG(TovraOpenRes, open)
TOVRA_DEFINE_HIGH_LATENCY_FLAG(TovraReadRes, read)
TOVRA_DEFINE_HIGH_LATENCY_FLAG(TovraWriteRes, write)
TOVRA_DEFINE_HIGH_LATENCY_FLAG(TovraOpendirRes, opendir)
TOVRA_DEFINE_HIGH_LATENCY_FLAG(TovraReaddirRes, readdir)
TOVRA_DEFINE_HIGH_LATENCY_FLAG(TovraRmdirRes, rmdir)
TOVRA_DEFINE_HIGH_LATENCY_FLAG(TovraUnlinkRes, unlink)
TOVRA_DEFINE_HIGH_LATENCY_FLAG(TovraRenameRes, rename)
TOVRA_DEFINE_HIGH_LATENCY_FLAG(TovraFlushRes, flush)
TOVRA_DEFINE_HIGH_LATENCY_FLAG(TovraCloseRes, close)
TOVRA_DEFINE_HIGH_LATENCY_FLAG(TovraGetLocationRes, get_location)

#undef TOVRA_DEFINE_HIGH_LATENCY_FLAG
#undef TOVRA_DEFINE_RES_STATICS

namespace tovrafs {

namespace {

// A borrowed C string as the printers write it; a null one as "null".
const char* text_or_null(const char* text) { return text == nullptr ? "null" : text; }

template <typename Req>
std::ostream& head(std::ostream& os, const char* prefix, const Req& req) {
    return os << prefix << "{ns_name: " << text_or_null(req.ns_name)
              << ", path: " << text_or_null(req.path) << ", log_id: " << req.log_id;
}

template <typename Req>
std::ostream& caller(std::ostream& os, const Req& req) {
    return os << ", uid: " << req.uid << ", gid: " << req.gid;
}

template <typename Res>
std::ostream& status_head(std::ostream& os, const char* name, const Res& res) {
    return os << name << "{st: " << (res.st.ok() ? "OK" : res.st.error_cstr());
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const TovraStatfsReq& req) {
    return head(os, "TovraStatfsReq", req) << "}";
}

std::ostream& operator<<(std::ostream& os, const TovraLinkReq& req) {
    caller(head(os, "TovraLinkReq", req), req);
    return os << ", mode: " << req.mode << ", tpath: " << text_or_null(req.tpath) << "}";
}

std::ostream& operator<<(std::ostream& os, const TovraGetLocationReq& req) {
    return head(os, "TovraGetLocationReq", req) << ", off: " << req.off << ", len: " << req.len
                                                << "}";
}

std::ostream& operator<<(std::ostream& os, const TovraReadlinkReq& req) {
    return caller(head(os, "TovraReadlinkReq", req), req) << "}";
}

std::ostream& operator<<(std::ostream& os, const TovraUnlinkReq& req) {
    return caller(head(os, "TovraUnlinkReq", req), req) << "}";
}

std::ostream& operator<<(std::ostream& os, const TovraSymlinkReq& req) {
    return caller(head(os, "TovraSymlinkReq", req), req)
           << ", tpath: " << text_or_null(req.tpath) << "}";
}

std::ostream& operator<<(std::ostream& os, const TovraMknodReq& req) {
    // The record's printed name differs from its type name; log readers search for this one.
    return caller(head(os, "TovraMknodeReq", req), req)
           << ", mode: " << req.mode << ", dev: " << req.dev << "}";
}

std::ostream& operator<<(std::ostream& os, const TovraMkdirReq& req) {
    return caller(head(os, "TovraMkdirReq", req), req)
           << ", mode: " << req.mode << ", create_parent: " << (req.create_parent ? 1 : 0) << "}";
}

std::ostream& operator<<(std::ostream& os, const TovraOpendirReq& req) {
    return caller(head(os, "TovraOpendirReq", req), req) << ", flags: " << req.flags << "}";
}

std::ostream& operator<<(std::ostream& os, const TovraRmdirReq& req) {
    return caller(head(os, "TovraRmdirReq", req), req)
           << ", recursive: " << (req.recursive ? 1 : 0) << "}";
}

std::ostream& operator<<(std::ostream& os, const TovraRenameReq& req) {
    return caller(head(os, "TovraRenameReq", req), req)
           << ", tpath: " << text_or_null(req.tpath) << "}";
}

std::ostream& operator<<(std::ostream& os, const TovraCloseReq& req) {
    return head(os, "TovraCloseReq", req) << ", fd: " << req.fd << "}";
}

std::ostream& operator<<(std::ostream& os, const TovraWriteReq& req) {
    return head(os, "TovraWriteReq", req) << ", fd: " << req.fd << ", off: " << req.off
                                          << ", write_size: " << req.buf.size() << "}";
}

std::ostream& operator<<(std::ostream& os, const TovraReadReq& req) {
    return head(os, "TovraReadReq", req) << ", fd: " << req.fd << ", off: " << req.off
                                         << ", size: " << req.size << "}";
}

std::ostream& operator<<(std::ostream& os, const TovraFlushReq& req) {
    return head(os, "TovraFlushReq", req) << ", fd: " << req.fd
                                          << ", sync_meta: " << (req.sync_meta ? 1 : 0) << "}";
}

std::ostream& operator<<(std::ostream& os, const TovraGetattrReq& req) {
    return caller(head(os, "TovraGetattrReq", req), req) << "}";
}

std::ostream& operator<<(std::ostream& os, const TovraSetattrReq& req) {
    return caller(head(os, "TovraSetattrReq", req), req)
           << ", mask: " << req.mask << ", attr: " << req.attr << "}";
}

std::ostream& operator<<(std::ostream& os, const TovraReaddirReq& req) {
    return caller(head(os, "TovraReaddirReq", req), req)
           << ", marker: " << text_or_null(req.marker) << ", count: " << req.count << "}";
}

std::ostream& operator<<(std::ostream& os, const TovraOpenReq& req) {
    return caller(head(os, "TovraOpenReq", req), req)
           << ", mode: " << req.mode << ", flags: " << req.flags << "}";
}

std::ostream& operator<<(std::ostream& os, const TovraCreateReq& req) {
    return caller(head(os, "TovraCreateReq", req), req) << ", mode: " << req.mode << "}";
}

#define TOVRA_PRINT_PLAIN_RES(T)                                      \
    std::ostream& operator<<(std::ostream& os, const T& res) {        \
        return status_head(os, #T, res) << "}";                       \
    }

TOVRA_PRINT_PLAIN_RES(TovraLinkRes)
TOVRA_PRINT_PLAIN_RES(TovraUnlinkRes)
TOVRA_PRINT_PLAIN_RES(TovraSymlinkRes)
TOVRA_PRINT_PLAIN_RES(TovraMknodRes)
TOVRA_PRINT_PLAIN_RES(TovraMkdirRes)
TOVRA_PRINT_PLAIN_RES(TovraOpendirRes)
TOVRA_PRINT_PLAIN_RES(TovraRmdirRes)
TOVRA_PRINT_PLAIN_RES(TovraRenameRes)
TOVRA_PRINT_PLAIN_RES(TovraCloseRes)
TOVRA_PRINT_PLAIN_RES(TovraWriteRes)
TOVRA_PRINT_PLAIN_RES(TovraFlushRes)
TOVRA_PRINT_PLAIN_RES(TovraCreateRes)
TOVRA_PRINT_PLAIN_RES(TovraSetattrRes)

#undef TOVRA_PRINT_PLAIN_RES

std::ostream& operator<<(std::ostream& os, const TovraStatfsRes& res) {
    return status_head(os, "TovraStatfsRes", res)
           << ", bsize: " << res.bsize << ", blocks: " << res.blocks << ", bfree: " << res.bfree
           << ", bavail: " << res.bavail << ", namemax: " << res.namemax << "}";
}

std::ostream& operator<<(std::ostream& os, const TovraGetLocationRes& res) {
    return status_head(os, "TovraGetLocationRes", res)
           << ", block_size: " << res.blocks.size() << "}";
}

std::ostream& operator<<(std::ostream& os, const TovraReadlinkRes& res) {
    return status_head(os, "TovraReadlinkRes", res) << ", tpath: " << res.tpath << "}";
}

std::ostream& operator<<(std::ostream& os, const TovraReadRes& res) {
    return status_head(os, "TovraReadRes", res) << ", read_size: " << res.buf.size() << "}";
}

std::ostream& operator<<(std::ostream& os, const TovraGetattrRes& res) {
    const Attribute& attr = res.attr;
    status_head(os, "TovraGetattrRes", res)
        << ", inode: " << attr.ino << ", type: " << ObjectType_Name(attr.type)
        << ", uid: " << attr.uid << ", gid: " << attr.gid << ", mode: " << attr.mode;
    if (attr.is_symlink()) {
        os << ", size: " << attr.symlink_target().size();
    } else {
        os << ", size: " << attr.size;
    }
    return os << ", nlink: " << attr.nlink << ", etag: " << attr.etag << "}";
}

std::ostream& operator<<(std::ostream& os, const TovraReaddirRes& res) {
    return status_head(os, "TovraReaddirRes", res)
           << ", attr_size: " << res.attr_map.size() << ", next_marker: " << res.next_marker
           << ", eof: " << (res.eof ? 1 : 0) << "}";
}

std::ostream& operator<<(std::ostream& os, const TovraOpenRes& res) {
    return status_head(os, "TovraOpenRes", res) << ", fd: " << res.fd << "}";
}

}  // namespace tovrafs
