// A small in-memory file system over the path-based operations, for tests and for the benchmark
// mount. It behaves as Linux file systems do, so that a test through the kernel judges the library
// and not this fixture: directories, regular files (data in 1 MiB chunks), symbolic links, device
// and other special files with their device numbers, hard links sharing one inode (stable inode
// numbers, passed through with use_ino), names of at most 255 bytes, modification and change times
// as POSIX asks, BSD locks and POSIX record locks whose blocking forms wait until the lock is free
// or the request is interrupted, and the permission checks the kernel makes with
// default_permissions, made here too so that a mount without that option gives the same results.
// Open files are held by handle, so a file removed while open keeps its data until released.
//
// Reads lend the file's own chunks to the library through a buffer vector whose release callback
// is counted, so tests can check that it runs exactly once per read; the data stay read-locked
// until then. A test can switch to the plain read operation instead, drop any operation from the
// table, and look at the log of calls. Thread-safe: served by any number of workers.

#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fuselib/include/fuse.h"

namespace fuselib_test {

class MemoryFilesystem {
public:
    struct Options {
        bool use_read_buf = true;       // lend chunks through read_buf; else the plain read
        bool readdir_offsets = false;   // list with own offsets instead of offset 0
        bool record_calls = false;      // keep a line per call (not for the benchmark)
        bool use_ino = true;            // report this file system's inode numbers (fuse_config use_ino)
        // Have the library forward interrupts to a blocked operation as a signal (fuse_config intr).
        // Without it a blocked lock notices an interrupt within kLockPollMs.
        bool forward_interrupts = false;
        // Applied to the connection in init (fuse_apply_conn_info_opts); not owned, outlives the mount.
        struct fuse_conn_info_opts* connection = nullptr;
        // Chunks of freed file data kept for reuse, and chunks made ready at start, so that writing
        // new data measures the library and not the allocation of memory.
        size_t spare_chunks = 64;
        size_t prefault_chunks = 0;
    };

    // How often a blocked lock looks for interrupts and the end of the session.
    static const int kLockPollMs = 100;

    MemoryFilesystem();
    explicit MemoryFilesystem(Options options);
    ~MemoryFilesystem();
    MemoryFilesystem(const MemoryFilesystem&) = delete;
    MemoryFilesystem& operator=(const MemoryFilesystem&) = delete;

    // The operation table; the MemoryFilesystem is the private data to give fuse_new(). A test may
    // clear slots of its copy.
    struct fuse_operations operations() const;

    // Direct access for setting up and checking, bypassing the kernel and acting as root. Paths as
    // the operations get them; WriteFile and MakeSymlink replace what the name held. Each returns 0
    // or a negated error number.
    int MakeDirectory(const std::string& path);
    int WriteFile(const std::string& path, const std::string& data);
    int ReadFile(const std::string& path, std::string* data);
    int MakeSymlink(const std::string& target, const std::string& path);
    bool Exists(const std::string& path);
    // The names in a directory, sorted.
    std::vector<std::string> List(const std::string& path);

    // Lines "op path ..." in call order, when record_calls is set.
    std::vector<std::string> calls();
    void ClearCalls();
    int unref_calls() const { return unref_calls_.load(); }
    int ref_calls() const { return ref_calls_.load(); }
    int read_buf_calls() const { return read_buf_calls_.load(); }
    int open_files();
    bool destroyed() const { return destroyed_.load(); }
    // Requests waiting for a lock now, and lock waits that a signal cut short.
    int lock_waiters() const { return lock_waiters_.load(); }
    int signal_wakeups() const { return signal_wakeups_.load(); }
    // The connection parameters init saw, and a hook to change the configuration there.
    unsigned want_after_init() const { return want_after_init_.load(); }
    void set_configure(void (*configure)(struct fuse_config* cfg)) { configure_ = configure; }

private:
    struct Node;
    struct Lend;
    struct Caller;
    class ChunkPool;
    using NodePtr = std::shared_ptr<Node>;
    static MemoryFilesystem* self();

    // Path walks; mutex_ held. Each checks the length of every name and, for caller, the search
    // permission of every directory passed through.
    int Walk(const std::string& path, Caller* caller, NodePtr* node);
    int WalkParent(const std::string& path, Caller* caller, NodePtr* parent, std::string* name);
    NodePtr Resolve(const std::string& path);
    NodePtr NewNode(mode_t mode, const Caller& caller, const Node* parent);
    NodePtr OpenNode(const char* path, const struct fuse_file_info* fi);  // mutex_ held
    // The open file of fi, else the node at path as caller may reach it; mutex_ held.
    int FindNode(const char* path, const struct fuse_file_info* fi, Caller* caller, NodePtr* node);
    int CheckOpen(const Node& node, int flags, Caller* caller);
    // Opens node for fi (a new handle in fh); with a caller, checks its access first and
    // truncates on O_TRUNC. mutex_ held.
    int AddOpenFile(const NodePtr& node, struct fuse_file_info* fi, Caller* caller);
    // A new name in parent: the parent must be writable and searchable and the name free.
    int PrepareEntry(const std::string& path, Caller* caller, NodePtr* parent, std::string* name);
    int AddEntry(const char* path, mode_t mode, dev_t rdev, const std::string& target, NodePtr* made);
    void Record(const std::string& line);
    void FillStat(const Node& node, struct stat* st);
    void Discard(Node* node);
    int WaitForLocks(std::unique_lock<std::mutex>& lock, const std::function<bool()>& is_free);
    void LocksChanged();

    static int getattr(const char* path, struct stat* st, struct fuse_file_info* fi);
    static int readlink(const char* path, char* buf, size_t size);
    static int mknod(const char* path, mode_t mode, dev_t rdev);
    static int mkdir(const char* path, mode_t mode);
    static int unlink(const char* path);
    static int rmdir(const char* path);
    static int symlink(const char* target, const char* path);
    static int rename(const char* from, const char* to, unsigned int flags);
    static int link(const char* from, const char* to);
    static int chmod(const char* path, mode_t mode, struct fuse_file_info* fi);
    static int chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi);
    static int truncate(const char* path, off_t size, struct fuse_file_info* fi);
    static int open(const char* path, struct fuse_file_info* fi);
    static int read(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi);
    static int statfs(const char* path, struct statvfs* st);
    static int release(const char* path, struct fuse_file_info* fi);
    static int fsync(const char* path, int datasync, struct fuse_file_info* fi);
    static int opendir(const char* path, struct fuse_file_info* fi);
    static int readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t off, struct fuse_file_info* fi,
                       enum fuse_readdir_flags flags);
    static int releasedir(const char* path, struct fuse_file_info* fi);
    static void* init(struct fuse_conn_info* conn, struct fuse_config* cfg);
    static void destroy(void* private_data);
    static int access(const char* path, int mask);
    static int create(const char* path, mode_t mode, struct fuse_file_info* fi);
    static int lock(const char* path, struct fuse_file_info* fi, int cmd, struct flock* lock);
    static int utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi);
    static int write_buf(const char* path, struct fuse_bufvec* buf, off_t off, struct fuse_file_info* fi);
    static int read_buf(const char* path, struct fuse_bufvec** bufp, size_t size, off_t off,
                        struct fuse_file_info* fi);
    static int flock(const char* path, struct fuse_file_info* fi, int op);
    static void lend_ref(struct fuse_bufvec* bufv);
    static void lend_unref(struct fuse_bufvec* bufv);

    const Options options_;
    // Declared first so that it outlives every node that returns chunks to it.
    std::unique_ptr<ChunkPool> chunks_;
    // Guards the tree, the metadata and times of every node, the open files, the locks and the call
    // log. File data and sizes have their own lock per node (taken after this one, never before).
    std::mutex mutex_;
    NodePtr root_;
    uint64_t next_ino_ = 1;
    uint64_t next_fh_ = 1;
    std::map<uint64_t, NodePtr> open_;
    std::vector<std::string> calls_;
    // Raised whenever a lock is let go; blocked lock requests sleep on it as a futex, which a
    // forwarded interrupt signal cuts short.
    uint32_t locks_changed_ = 0;
    std::atomic<int> lock_waiters_{0};
    std::atomic<int> signal_wakeups_{0};
    std::atomic<int> unref_calls_{0};
    std::atomic<int> ref_calls_{0};
    std::atomic<int> read_buf_calls_{0};
    std::atomic<bool> destroyed_{false};
    std::atomic<unsigned> want_after_init_{0};
    void (*configure_)(struct fuse_config* cfg) = nullptr;
};

}  // namespace fuselib_test
