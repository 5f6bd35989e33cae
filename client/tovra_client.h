// TovraClient: the client facade, the one object through which the FUSE front end reaches the
// mount client.
//
// The start-up makes the process-wide instance (GetInstance), calls load_config once with its
// options, applies the command-line flag settings, then calls init once. Afterwards every FUSE
// worker thread calls the operation methods concurrently; the facade takes no lock of its own
// around them. Each operation takes its request record and a freshly constructed result record
// (client/tovra_client_request.h), runs the same frame (log id, path normalisation, access-mode
// check, the operation's body, latency recording, one end line in the log) and returns 0 or the
// negated code of res->st, which shares the space of the system's error numbers. Every operation
// is synchronous; only close with asynchronous upload finishes in the background.
//
// TovraShutdown, registered with atexit by init, is the only orderly stop.

#pragma once

#include <stdint.h>

#include <string>

#include <gflags/gflags_declare.h>

#include "base/status.h"
#include "client/request_key.h"
#include "client/tovra_client_request.h"
#include "zthread/mutex.h"

DECLARE_int32(tovrafs_client_block_size);
DECLARE_bool(tovrafs_enable_async_upload);
DECLARE_string(tovrafs_client_log_file_tag);
DECLARE_bool(tovrafs_enable_readdir_writing_size);
DECLARE_bool(tovrafs_enable_stat_bucket_info);
DECLARE_string(tovrafs_client_append_file_prefix);
DECLARE_bool(tovrafs_client_append_file_direct_io);

template <typename Type>
struct DefaultSingletonTraits;

namespace tovrafs {

// What the mount start-up hands to load_config. A negative level, an empty text or a number of 0
// or less leaves the flag as the earlier sources set it.
struct TovraClientOptions {
    // false: log to standard output instead of files (clears --use_vexlog and --zobs_log_path).
    bool use_vexlog = true;
    int32_t min_log_level = -1;
    int32_t zobs_sdk_log_level = -1;
    int32_t s3_sdk_log_level = -1;
    std::string master_addr;         // --tovrafs_master, and part of the log name
    std::string internal_conf_path;  // the flags file; empty: none
    std::string data_cache_dir;      // --tovrafs_client_data_cache_path
    int64_t max_data_cache_bytes = 0;
    int64_t attr_cache_size = 0;
    // The attribute cache's lifetime in seconds (stored as milliseconds).
    int64_t attr_cache_seconds = 0;
    int64_t upload_part_size = 0;
    int64_t upload_parallel_size = 0;
    std::string namespace_str;  // part of the log name
};

class TovraClient {
public:
    // The process-wide instance, made on first use.
    static TovraClient* GetInstance();

    // Fixes the flags the mount needs, reads the flags file under the program name "client",
    // applies options and names the log files. 0, or -1 when the flags file cannot be read
    // (flags it already set keep their values). Start-up thread only, before init.
    int load_config(const TovraClientOptions& options);

    // Starts logging, the node identity, the metric families, the namespace-configuration cache,
    // the cache directory, the metadata manager, the open-file table, the backend, the object-store
    // executor and the free-memory releaser, and registers TovraShutdown. 0 when the client runs,
    // -1 when a step failed (logged). Only the first call works; later ones return its result.
    // Thread-safe.
    int init();

    // Normalises path into key->rpath and key->apath (see normalize_request_path); the key is
    // untouched on failure. Any thread.
    static base::Status check_path(const char* ns_name, const char* path, TovraRequestKey* key);

    // The operations. req is read only; res must be freshly constructed. 0 or -(res->st code).
    int statfs(const TovraStatfsReq* req, TovraStatfsRes* res);
    int readlink(const TovraReadlinkReq* req, TovraReadlinkRes* res);
    int getattr(const TovraGetattrReq* req, TovraGetattrRes* res);
    int setattr(const TovraSetattrReq* req, TovraSetattrRes* res);
    int create(const TovraCreateReq* req, TovraCreateRes* res);
    int mkdir(const TovraMkdirReq* req, TovraMkdirRes* res);
    int mknod(const TovraMknodReq* req, TovraMknodRes* res);
    int symlink(const TovraSymlinkReq* req, TovraSymlinkRes* res);
    // Hard links are never made: 95 "not support link" where the access mode allows changes.
    int link(const TovraLinkReq* req, TovraLinkRes* res);
    int open(const TovraOpenReq* req, TovraOpenRes* res);
    int read(const TovraReadReq* req, TovraReadRes* res);
    int write(const TovraWriteReq* req, TovraWriteRes* res);
    int opendir(const TovraOpendirReq* req, TovraOpendirRes* res);
    int readdir(const TovraReaddirReq* req, TovraReaddirRes* res);
    int rmdir(const TovraRmdirReq* req, TovraRmdirRes* res);
    int unlink(const TovraUnlinkReq* req, TovraUnlinkRes* res);
    int rename(const TovraRenameReq* req, TovraRenameRes* res);
    int flush(const TovraFlushReq* req, TovraFlushRes* res);
    int close(const TovraCloseReq* req, TovraCloseRes* res);
    int get_location(const TovraGetLocationReq* req, TovraGetLocationRes* res);

    // Tests make their own instances to run init more than once in one process.
    TovraClient();
    ~TovraClient();

private:
    friend struct DefaultSingletonTraits<TovraClient>;
    TovraClient(const TovraClient&) = delete;
    TovraClient& operator=(const TovraClient&) = delete;

    // The operations' bodies, run by the frame after the access check; each leaves its result in
    // res->st.
    void do_statfs(const TovraStatfsReq& req, TovraStatfsRes* res);
    void do_readlink(const TovraReadlinkReq& req, TovraReadlinkRes* res);
    void do_getattr(const TovraGetattrReq& req, TovraGetattrRes* res);
    void do_setattr(const TovraSetattrReq& req, TovraSetattrRes* res);
    void do_create(const TovraCreateReq& req, TovraCreateRes* res);
    void do_mkdir(const TovraMkdirReq& req, TovraMkdirRes* res);
    void do_mknod(const TovraMknodReq& req, TovraMknodRes* res);
    void do_symlink(const TovraSymlinkReq& req, TovraSymlinkRes* res);
    void do_open(const TovraOpenReq& req, TovraOpenRes* res);
    void do_write(const TovraWriteReq& req, TovraWriteRes* res);
    void do_opendir(const TovraOpendirReq& req, TovraOpendirRes* res);
    void do_readdir(const TovraReaddirReq& req, TovraReaddirRes* res);
    void do_rmdir(const TovraRmdirReq& req, TovraRmdirRes* res);
    void do_unlink(const TovraUnlinkReq& req, TovraUnlinkRes* res);
    void do_rename(const TovraRenameReq& req, TovraRenameRes* res);
    void do_flush(const TovraFlushReq& req, TovraFlushRes* res);
    void do_close(const TovraCloseReq& req, TovraCloseRes* res);
    void do_get_location(const TovraGetLocationReq& req, TovraGetLocationRes* res);

    zthread::Mutex _init_lock;  // serialises init
    int _inited_ret;            // 1 until init has run; then its result, 0 or -1
};

// The orderly stop: the open-file table (storing changed files), the metadata manager, the report
// to the master and the namespace-configuration cache, each whatever the one before answered.
// Registered with atexit by TovraClient::init; runs once, later calls return at once.
void TovraShutdown();

// Packs the compiled-in version text "a-b-c-d" into g_tovrafs_client_version
// (a << 56 | b << 48 | c << 32 | d).
void gen_tovrafs_version();
// The packing of gen_tovrafs_version for any text; numbers missing from it count as 0 (logged).
uint64_t pack_tovrafs_version(const char* text);

// The start-up services of the backend layer, replaceable for tests:
//   - the backend initialiser makes g_backend_client as --tovrafs_client_backend_mode names it
//     and answers 0, or non-zero on failure (default init_backend_client); null: init fails;
//   - the report stopper stops the periodic report to the master (default: the report client's
//     stop); null: nothing to stop.
typedef int (*BackendClientInitializer)();
typedef void (*ReportClientStopper)();
void set_backend_client_initializer(BackendClientInitializer initializer);
void set_report_client_stopper(ReportClientStopper stopper);

}  // namespace tovrafs
