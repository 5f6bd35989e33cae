// FuseOp: the FUSE front end of the mount client. Its start routine parses the mount command line,
// starts the process in the background when asked, brings up TovraClient, resolves the namespace,
// completes the FUSE library's options and mounts and serves the file system. Its static callbacks
// are the path-based operations handed to the FUSE library: each fills the client's request
// record, calls one TovraClient operation and returns 0 or a negated error number.
//
// main owns one FuseOp for the life of the process; the callbacks run on the FUSE library's worker
// threads and reach the front end only through fuse_get_context()->private_data (init) and the
// process-wide namespace values below, which do not change once the loop runs.

#pragma once

#include <stdint.h>

#include <string>
#include <unordered_map>

#include <gflags/gflags_declare.h>

#include "fuselib/include/fuse.h"

DECLARE_int32(tovrafs_fuse_concurrency);
DECLARE_int32(tovrafs_fuse_entry_timeout_s);
DECLARE_int32(tovrafs_fuse_negative_timeout_s);
DECLARE_int32(tovrafs_fuse_attr_timeout_s);
DECLARE_bool(tovrafs_fuse_cto);
DECLARE_int32(tovrafs_fuse_readahead_kb);
DECLARE_string(tovrafs_fuse_extra_options);
DECLARE_bool(tovrafs_fuse_enable_writeback);
DECLARE_bool(tovrafs_fuse_enable_readdirplus);
DECLARE_int32(tovrafs_fuse_zero_copy);

namespace tovrafs {

// The namespace the mount serves: named by "--namespace_name=" or, in load-balancer mode, by the
// lookup at start; written before the loop starts, read by every callback.
extern std::string tovrafs_namespace_name;
extern uint64_t tovrafs_ns_id;
extern bool tovrafs_zlb_mode;

// What the mount command line holds, filled by the FUSE option parser.
struct FuseMountOption {
    char* local_mountpoint;  // the resolved first non-option argument
    char* remote_mountpoint; // the second non-option argument: the master address
    char* namespace_name;
    char* pipe_name;         // "--tovra_pipe=": the start-up pipe of a re-executed child
    bool readonly;
    bool allow_other;
    bool foreground;
    int show_help;
    char* conf;              // the flags file
};

// Which of the options that update_fuse_lib_args would add the user already gave.
struct FuseLibOptions {
    int singlethread_set;
    int clone_fd_set;
    int max_idle_threads_set;
    int entry_timeout_set;
    int negative_timeout_set;
    int attr_timeout_set;
    int auto_cache_set;
    int kernel_cache_set;
    int allow_other_set;
    int allow_root_set;
};

class FuseOp {
public:
    // Fills the operation table; the read and write pair is chosen by tovrafs_fuse_zero_copy now.
    FuseOp();
    virtual ~FuseOp();

    // The whole life of the mount. Returns -1 (refused or help-only command line, failed
    // background start or client start), 0 (served and unmounted, or "-V"), or the FUSE start-up
    // results 1 (library command line), 2 (no mount point), 3 (fuse_new), 4 (fuse_mount),
    // 5 (fuse_daemonize), 6 (signal handlers), 7 (the loop ended with an error). A loop ended by
    // SIGHUP, SIGINT or SIGTERM is a clean stop (0), so the caller's exit handlers flush and
    // upload what is still open.
    int start(int argc, char** argv);

    // Parses the mount command line into *options (strings from malloc, the caller's to free) and
    // leaves in *args what goes on to the FUSE library. 0, or -1 after the handler's message.
    static int parse_mount_command_line(fuse_args* args, FuseMountOption* options);
    // The option handler of the mount command line; data is the FuseMountOption. 0 drops the
    // argument, 1 passes it to the FUSE library, -1 fails the parse.
    static int proc_tovrafs_options(void* data, const char* arg, int key, fuse_args* outargs);
    // Appends "-o" and the client's default FUSE options that the user did not give. 0, or -1.
    static int update_fuse_lib_args(fuse_args* args);
    static int proc_fuse_lib_options(void* data, const char* arg, int key, fuse_args* outargs);

    // The flag settings ("--name=value") of the command line, the first setting of a name kept.
    static std::unordered_map<std::string, std::string>& cmd_line_gflags_map();

    const struct fuse_operations& operations() const { return _fuse_operation; }

    // ---- The callbacks (the FUSE library's path-based operations).
    static int getattr(const char* path, struct stat* st, struct fuse_file_info* fi);
    static int readlink(const char* path, char* buf, size_t size);
    static int mknod(const char* path, mode_t mode, dev_t dev);
    static int mkdir(const char* path, mode_t mode);
    static int unlink(const char* path);
    static int rmdir(const char* path);
    static int symlink(const char* target, const char* path);
    static int rename(const char* from, const char* to, unsigned int flags);
    static int chmod(const char* path, mode_t mode, struct fuse_file_info* fi);
    static int chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi);
    static int truncate(const char* path, off_t size, struct fuse_file_info* fi);
    static int open(const char* path, struct fuse_file_info* fi);
    static int read(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi);
    static int write(const char* path, const char* data, size_t size, off_t off, struct fuse_file_info* fi);
    static int statfs(const char* path, struct statvfs* st);
    static int flush(const char* path, struct fuse_file_info* fi);
    static int release(const char* path, struct fuse_file_info* fi);
    static int opendir(const char* path, struct fuse_file_info* fi);
    static int readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t off, struct fuse_file_info* fi,
                       enum fuse_readdir_flags flags);
    static int releasedir(const char* path, struct fuse_file_info* fi);
    static void* init(struct fuse_conn_info* conn, struct fuse_config* cfg);
    static void destroy(void* private_data);
    static int create(const char* path, mode_t mode, struct fuse_file_info* fi);
    static int utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi);
    static int write_buf(const char* path, struct fuse_bufvec* buf, off_t off, struct fuse_file_info* fi);
    static int read_buf(const char* path, struct fuse_bufvec** bufp, size_t size, off_t off,
                        struct fuse_file_info* fi);

private:
    FuseOp(const FuseOp&) = delete;
    FuseOp& operator=(const FuseOp&) = delete;

    struct fuse_operations _fuse_operation;
    char _pwd[4096];
    std::string _local_mountpoint;
    std::string _fuse_sub_type;  // argv[0] after its last "/": the sub-type the kernel lists
};

// The help and version texts, written to standard error.
void show_fuse_help();
void show_fuse_version();

}  // namespace tovrafs
