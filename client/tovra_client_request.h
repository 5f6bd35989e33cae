// The request and result records of the client facade's operations (TovraClient).
//
// Every operation takes one request record and fills one result record. A request record starts
// with the same four fields (namespace name, namespace id, path as the caller has it, log id) and
// borrows its C strings from the caller, which keeps them alive until the operation returns; it
// owns nothing but the IOBuf of a write. A result record derives from TovraResCommon<itself>: the
// normalised request key, a status, the operation's outputs, and, per result type, the operation's
// latency recorder ("tovrafs_<op>_latency") and its high-latency threshold, which the flag
// tovrafs_<op>_high_latency_us changes while the process runs (mknod has no flag).
//
// Records are plain values built on the caller's stack and used by one thread. The thresholds are
// read without a lock by every operation and written by the flag's validator; the recorders take
// samples from any thread. Every record has a printer for the operation's log lines.

#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/iobuf.h"
#include "base/status.h"
#include "client/attribute.h"
#include "client/backend_client.h"
#include "client/request_key.h"
#include "zvar/latency_recorder.h"

namespace tovrafs {

// The common head of every request record; each record starts with these fields in this order.
#define TOVRA_REQUEST_HEAD                                                                     \
    const char* ns_name = nullptr; /* namespace name, borrowed */                              \
    uint64_t nsid = 0;                                                                         \
    const char* path = nullptr; /* relative to the mount, beginning with "/"; borrowed */      \
    uint64_t log_id = 0;        /* 0: the operation takes the next one of g_next_log_id */

struct TovraStatfsReq {
    TOVRA_REQUEST_HEAD
};

struct TovraLinkReq {
    TOVRA_REQUEST_HEAD
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t mode = 0;
    const char* tpath = nullptr;  // the link's target
};

struct TovraGetLocationReq {
    TOVRA_REQUEST_HEAD
    off_t off = 0;
    size_t len = 0;
};

struct TovraReadlinkReq {
    TOVRA_REQUEST_HEAD
    uint32_t uid = 0;
    uint32_t gid = 0;
};

struct TovraUnlinkReq {
    TOVRA_REQUEST_HEAD
    uint32_t uid = 0;
    uint32_t gid = 0;
};

struct TovraSymlinkReq {
    TOVRA_REQUEST_HEAD
    uint32_t uid = 0;
    uint32_t gid = 0;
    const char* tpath = nullptr;  // the text the link holds, stored unchanged
};

struct TovraMknodReq {
    TOVRA_REQUEST_HEAD
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t mode = 0;  // file-type and permission bits
    uint32_t dev = 0;
};

struct TovraMkdirReq {
    TOVRA_REQUEST_HEAD
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t mode = 0;
    bool create_parent = false;
};

struct TovraOpendirReq {
    TOVRA_REQUEST_HEAD
    uint32_t uid = 0;
    uint32_t gid = 0;
    int32_t flags = 0;  // open flags
};

struct TovraRmdirReq {
    TOVRA_REQUEST_HEAD
    uint32_t uid = 0;
    uint32_t gid = 0;
    bool recursive = false;
};

struct TovraRenameReq {
    TOVRA_REQUEST_HEAD
    uint32_t uid = 0;
    uint32_t gid = 0;
    const char* tpath = nullptr;  // the new path
    // Set by the FUSE front end: open files at the source are moved along instead of refusing.
    bool from_fuse = false;
};

struct TovraCloseReq {
    TOVRA_REQUEST_HEAD
    int fd = -1;
};

struct TovraWriteReq {
    TOVRA_REQUEST_HEAD
    int fd = -1;
    off_t off = 0;
    base::IOBuf buf;  // the data, passed on without a copy
};

struct TovraReadReq {
    TOVRA_REQUEST_HEAD
    int fd = -1;
    off_t off = 0;
    size_t size = 0;  // bytes wanted
};

struct TovraFlushReq {
    TOVRA_REQUEST_HEAD
    int fd = -1;
    bool sync_meta = false;
};

struct TovraGetattrReq {
    TOVRA_REQUEST_HEAD
    uint32_t uid = 0;
    uint32_t gid = 0;
};

// Bits of TovraSetattrReq::mask: which members of attr the operation applies.
enum TovraSetattrMask : uint32_t {
    TOVRA_SET_ATTR_MODE = 1,
    TOVRA_SET_ATTR_UID = 2,
    TOVRA_SET_ATTR_GID = 4,
    TOVRA_SET_ATTR_MTIME = 8,
    TOVRA_SET_ATTR_ATIME = 16,
    TOVRA_SET_ATTR_SIZE = 32,
};

struct TovraSetattrReq {
    TOVRA_REQUEST_HEAD
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t mask = 0;  // TovraSetattrMask bits
    // The values to apply. A time whose tv_nsec is UTIME_NOW means the current time (which needs
    // only write permission); UTIME_OMIT leaves that time alone.
    Attribute attr;
};

struct TovraReaddirReq {
    TOVRA_REQUEST_HEAD
    uint32_t uid = 0;
    uint32_t gid = 0;
    const char* marker = nullptr;  // the name after which the page starts; null or "" from the start
    uint32_t count = 0;            // entries wanted
};

struct TovraOpenReq {
    TOVRA_REQUEST_HEAD
    uint32_t uid = 0;
    uint32_t gid = 0;
    int32_t flags = 0;  // open flags
    uint32_t mode = 0;  // permission bits of a file created by O_CREAT
};

struct TovraCreateReq {
    TOVRA_REQUEST_HEAD
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t mode = 0;
};

#undef TOVRA_REQUEST_HEAD

// Logs the change at verbose level 87; refuses a negative value, else stores it into *threshold_us.
bool apply_high_latency_flag(const char* flag_name, int64_t value, int64_t* threshold_us);

// The common part of every result record T (which derives from TovraResCommon<T>): the request
// key the frame fills and the operation's status, plus one latency recorder and one high-latency
// threshold per result type, living for the whole process.
template <typename T>
class TovraResCommon {
public:
    TovraRequestKey req_key;
    base::Status st;

    // Samples in microseconds, one per call, exposed as "tovrafs_<op>_latency".
    static zvar::LatencyRecorder latency_recoder;
    // A call that succeeds (or answers 2, ENOENT) slower than this logs its end line at WARNING.
    static int64_t high_latency_us;
    // The validator of the type's threshold flag: a negative value is refused, any other becomes
    // high_latency_us.
    static bool validate_high_latency_flags(const char* flag_name, int64_t value) {
        return apply_high_latency_flag(flag_name, value, &high_latency_us);
    }
};

struct TovraStatfsRes : public TovraResCommon<TovraStatfsRes> {
    uint64_t bsize = 0;
    uint64_t blocks = 0;
    uint64_t bfree = 0;
    uint64_t bavail = 0;
    uint64_t namemax = 0;
    uint64_t files = 0;
    uint64_t ffree = 0;
    uint64_t favail = 0;
};

struct TovraLinkRes : public TovraResCommon<TovraLinkRes> {};
struct TovraUnlinkRes : public TovraResCommon<TovraUnlinkRes> {};
struct TovraSymlinkRes : public TovraResCommon<TovraSymlinkRes> {};
struct TovraMknodRes : public TovraResCommon<TovraMknodRes> {};
struct TovraMkdirRes : public TovraResCommon<TovraMkdirRes> {};
struct TovraOpendirRes : public TovraResCommon<TovraOpendirRes> {};
struct TovraRmdirRes : public TovraResCommon<TovraRmdirRes> {};
struct TovraRenameRes : public TovraResCommon<TovraRenameRes> {};
struct TovraCloseRes : public TovraResCommon<TovraCloseRes> {};
struct TovraWriteRes : public TovraResCommon<TovraWriteRes> {};
struct TovraFlushRes : public TovraResCommon<TovraFlushRes> {};
struct TovraCreateRes : public TovraResCommon<TovraCreateRes> {};

struct TovraGetLocationRes : public TovraResCommon<TovraGetLocationRes> {
    std::vector<TovraBlock> blocks;
};

struct TovraReadlinkRes : public TovraResCommon<TovraReadlinkRes> {
    std::string tpath;  // the link's target
};

struct TovraReadRes : public TovraResCommon<TovraReadRes> {
    base::IOBuf buf;  // at most the requested size, nothing beyond the end of the file
};

struct TovraGetattrRes : public TovraResCommon<TovraGetattrRes> {
    Attribute attr;
};

struct TovraSetattrRes : public TovraResCommon<TovraSetattrRes> {
    Attribute attr;  // the attributes after the change; untouched when only the size changed
};

struct TovraReaddirRes : public TovraResCommon<TovraReaddirRes> {
    std::map<std::string, Attribute> attr_map;
    std::string next_marker;
    bool eof = false;
};

struct TovraOpenRes : public TovraResCommon<TovraOpenRes> {
    int fd = -1;
    // The kernel is to bypass its page cache for this open file (an appendable file, whose
    // cached pages would go stale as it grows).
    bool force_direct_io = false;
};

// The per-type statics live in tovra_client_request.cpp; these declarations let every user refer
// to them.
#define TOVRA_DECLARE_RES_STATICS(T)                                      \
    template <>                                                          \
    zvar::LatencyRecorder TovraResCommon<T>::latency_recoder;            \
    template <>                                                          \
    int64_t TovraResCommon<T>::high_latency_us;

TOVRA_DECLARE_RES_STATICS(TovraStatfsRes)
TOVRA_DECLARE_RES_STATICS(TovraReadlinkRes)
TOVRA_DECLARE_RES_STATICS(TovraGetattrRes)
TOVRA_DECLARE_RES_STATICS(TovraSetattrRes)
TOVRA_DECLARE_RES_STATICS(TovraCreateRes)
TOVRA_DECLARE_RES_STATICS(TovraMkdirRes)
TOVRA_DECLARE_RES_STATICS(TovraSymlinkRes)
TOVRA_DECLARE_RES_STATICS(TovraMknodRes)
TOVRA_DECLARE_RES_STATICS(TovraLinkRes)
TOVRA_DECLARE_RES_STATICS(TovraOpenRes)
TOVRA_DECLARE_RES_STATICS(TovraReadRes)
TOVRA_DECLARE_RES_STATICS(TovraWriteRes)
TOVRA_DECLARE_RES_STATICS(TovraOpendirRes)
TOVRA_DECLARE_RES_STATICS(TovraReaddirRes)
TOVRA_DECLARE_RES_STATICS(TovraRmdirRes)
TOVRA_DECLARE_RES_STATICS(TovraUnlinkRes)
TOVRA_DECLARE_RES_STATICS(TovraRenameRes)
TOVRA_DECLARE_RES_STATICS(TovraFlushRes)
TOVRA_DECLARE_RES_STATICS(TovraCloseRes)
TOVRA_DECLARE_RES_STATICS(TovraGetLocationRes)

#undef TOVRA_DECLARE_RES_STATICS

// Printers of the operations' START and END lines: "<Record>{ns_name: ..., path: ..., log_id: ...,
// <the record's own fields>}" for requests and "<Record>{st: <message or OK>, <outputs>}" for
// results.
std::ostream& operator<<(std::ostream& os, const TovraStatfsReq& req);
std::ostream& operator<<(std::ostream& os, const TovraLinkReq& req);
std::ostream& operator<<(std::ostream& os, const TovraGetLocationReq& req);
std::ostream& operator<<(std::ostream& os, const TovraReadlinkReq& req);
std::ostream& operator<<(std::ostream& os, const TovraUnlinkReq& req);
std::ostream& operator<<(std::ostream& os, const TovraSymlinkReq& req);
std::ostream& operator<<(std::ostream& os, const TovraMknodReq& req);
std::ostream& operator<<(std::ostream& os, const TovraMkdirReq& req);
std::ostream& operator<<(std::ostream& os, const TovraOpendirReq& req);
std::ostream& operator<<(std::ostream& os, const TovraRmdirReq& req);
std::ostream& operator<<(std::ostream& os, const TovraRenameReq& req);
std::ostream& operator<<(std::ostream& os, const TovraCloseReq& req);
std::ostream& operator<<(std::ostream& os, const TovraWriteReq& req);
std::ostream& operator<<(std::ostream& os, const TovraReadReq& req);
std::ostream& operator<<(std::ostream& os, const TovraFlushReq& req);
std::ostream& operator<<(std::ostream& os, const TovraGetattrReq& req);
std::ostream& operator<<(std::ostream& os, const TovraSetattrReq& req);
std::ostream& operator<<(std::ostream& os, const TovraReaddirReq& req);
std::ostream& operator<<(std::ostream& os, const TovraOpenReq& req);
std::ostream& operator<<(std::ostream& os, const TovraCreateReq& req);

std::ostream& operator<<(std::ostream& os, const TovraStatfsRes& res);
std::ostream& operator<<(std::ostream& os, const TovraLinkRes& res);
std::ostream& operator<<(std::ostream& os, const TovraUnlinkRes& res);
std::ostream& operator<<(std::ostream& os, const TovraSymlinkRes& res);
std::ostream& operator<<(std::ostream& os, const TovraMknodRes& res);
std::ostream& operator<<(std::ostream& os, const TovraMkdirRes& res);
std::ostream& operator<<(std::ostream& os, const TovraOpendirRes& res);
std::ostream& operator<<(std::ostream& os, const TovraRmdirRes& res);
std::ostream& operator<<(std::ostream& os, const TovraRenameRes& res);
std::ostream& operator<<(std::ostream& os, const TovraCloseRes& res);
std::ostream& operator<<(std::ostream& os, const TovraWriteRes& res);
std::ostream& operator<<(std::ostream& os, const TovraFlushRes& res);
std::ostream& operator<<(std::ostream& os, const TovraCreateRes& res);
std::ostream& operator<<(std::ostream& os, const TovraGetLocationRes& res);
std::ostream& operator<<(std::ostream& os, const TovraReadlinkRes& res);
std::ostream& operator<<(std::ostream& os, const TovraReadRes& res);
std::ostream& operator<<(std::ostream& os, const TovraGetattrRes& res);
std::ostream& operator<<(std::ostream& os, const TovraSetattrRes& res);
std::ostream& operator<<(std::ostream& os, const TovraReaddirRes& res);
std::ostream& operator<<(std::ostream& os, const TovraOpenRes& res);

}  // namespace tovrafs
