#include "fuselib/test/memory_filesystem.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <shared_mutex>

#include "fuselib/include/fuse_lowlevel.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace fuselib_test {
namespace {

const size_t kChunk = 1 << 20;
const size_t kNameMax = 255;
// Stands in for chunks never written.
const char kZeros[kChunk] = {};
// The end of a POSIX lock that reaches to the end of the file, inclusive.
const off_t kLockToEnd = LLONG_MAX;

struct timespec now() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

// The names of a path; empty names and "." are skipped.
std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at < path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(at, slash - at);
        if (!part.empty() && part != ".") parts.push_back(part);
        at = slash + 1;
    }
    return parts;
}

std::string text(const char* path) {
    return path ? path : "(null)";
}

bool opens_for_writing(int flags) {
    return (flags & O_ACCMODE) != O_RDONLY;
}

}  // namespace

// Freed chunks kept for reuse, up to a limit. A chunk is mapped populated: one call instead of a
// page fault per page on the write path.
class MemoryFilesystem::ChunkPool {
public:
    ChunkPool(size_t spare_limit, size_t prefault) : spare_limit_(std::max(spare_limit, prefault)) {
        for (size_t i = 0; i < prefault; i++) spare_.push_back(Map());
    }
    ~ChunkPool() {
        for (char* chunk : spare_) munmap(chunk, kChunk);
    }
    // A chunk whose bytes in [0, keep_from) and [keep_to, zero_to) are zero; the caller fills
    // [keep_from, keep_to) and leaves the rest undefined.
    char* Take(size_t keep_from, size_t keep_to, size_t zero_to) {
        char* chunk = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!spare_.empty()) {
                chunk = spare_.back();
                spare_.pop_back();
            }
        }
        if (!chunk) return Map();
        memset(chunk, 0, keep_from);
        if (zero_to > keep_to) memset(chunk + keep_to, 0, zero_to - keep_to);
        return chunk;
    }
    void Give(char* chunk) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (spare_.size() < spare_limit_) {
                spare_.push_back(chunk);
                return;
            }
        }
        munmap(chunk, kChunk);
    }

private:
    static char* Map() {
        void* mem = mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (mem == MAP_FAILED) abort();
        return (char*)mem;
    }

    const size_t spare_limit_;
    std::mutex mutex_;
    std::vector<char*> spare_;
};

// Who asks: the requesting process, or root for the direct calls of a test.
struct MemoryFilesystem::Caller {
    uid_t uid = 0;
    gid_t gid = 0;
    bool groups_known = false;
    std::vector<gid_t> groups;

    static Caller Current() {
        Caller caller;
        struct fuse_context* context = fuse_get_context();
        if (context && context->fuse) {
            caller.uid = context->uid;
            caller.gid = context->gid;
        } else {
            caller.groups_known = true;
        }
        return caller;
    }
    bool IsRoot() const { return uid == 0; }
    // Whether gid is the caller's group or one of its supplementary groups; those are read from
    // the requesting process only when needed.
    bool InGroup(gid_t group) {
        if (group == gid) return true;
        if (!groups_known) {
            groups_known = true;
            int count = fuse_getgroups(0, nullptr);
            if (count > 0) {
                groups.resize(count);
                count = fuse_getgroups(count, groups.data());
                groups.resize(std::max(count, 0));
            }
        }
        return std::find(groups.begin(), groups.end(), group) != groups.end();
    }
};

struct MemoryFilesystem::Node {
    struct PosixLock {
        uint64_t owner;
        pid_t pid;
        short type;
        off_t start;
        off_t end;  // inclusive; kLockToEnd reaches to the end of the file
    };

    explicit Node(ChunkPool* pool) : pool(pool) {}
    ~Node() {
        for (char* chunk : chunks) {
            if (chunk) pool->Give(chunk);
        }
    }

    // Metadata, guarded by mutex_.
    uint64_t ino = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    nlink_t nlink = 1;
    dev_t rdev = 0;
    struct timespec atime{};
    struct timespec mtime{};
    struct timespec ctime{};
    std::string target;                       // of a symbolic link
    std::map<std::string, NodePtr> children;  // of a directory
    // BSD locks by lock owner (the open file), and POSIX record locks.
    uint64_t exclusive_owner = 0;
    bool exclusive = false;
    std::multiset<uint64_t> shared_owners;
    std::vector<PosixLock> posix_locks;

    // File data. Shared by reads (until the lent vector comes back) and by writes that neither
    // add chunks nor grow the file; exclusive for everything else.
    ChunkPool* const pool;
    std::shared_mutex data_lock;
    std::vector<char*> chunks;
    off_t size = 0;

    void Touch(bool data_changed) {
        struct timespec at = now();
        ctime = at;
        if (data_changed) mtime = at;
    }
    // Grows or shrinks the data to new_size; data_lock held exclusively. Bytes of a chunk at and
    // after size are undefined (so that writing new data need not clear memory first): growing
    // clears them up to the new size.
    void Resize(off_t new_size) {
        size_t needed = (new_size + kChunk - 1) / kChunk;
        if (new_size < size) {
            for (size_t i = needed; i < chunks.size(); i++) {
                if (chunks[i]) pool->Give(chunks[i]);
            }
            chunks.resize(std::min(chunks.size(), needed));
        } else if (new_size > size && size % kChunk && (size_t)size / kChunk < chunks.size()) {
            char* last = chunks[size / kChunk];
            size_t from = size % kChunk;
            if (last) memset(last + from, 0, std::min(kChunk - from, (size_t)(new_size - size)));
        }
        size = new_size;
    }
    bool HasChunks(size_t first, size_t last) const {
        if (last >= chunks.size()) return false;
        for (size_t i = first; i <= last; i++) {
            if (!chunks[i]) return false;
        }
        return true;
    }
    // The chunk at index, made when missing; [from, to) of it is about to be written and the file
    // holds at least up to from. data_lock held exclusively when the chunk may be missing.
    char* Chunk(size_t index, size_t from, size_t to) {
        if (chunks.size() <= index) chunks.resize(index + 1);
        if (!chunks[index]) {
            off_t start = (off_t)(index * kChunk);
            size_t held = size > start ? std::min(kChunk, (size_t)(size - start)) : 0;
            chunks[index] = pool->Take(from, to, held);
        }
        return chunks[index];
    }
    const char* ChunkOrZeros(size_t index) const {
        return index < chunks.size() && chunks[index] ? chunks[index] : kZeros;
    }

    // The permission mask (R_OK, W_OK, X_OK) of caller, as the kernel's generic check does it.
    int Permission(Caller* caller, int mask) const {
        if (caller->IsRoot()) {
            // Root may execute only what somebody may execute, and search every directory.
            if ((mask & X_OK) && !S_ISDIR(mode) && !(mode & 0111)) return -EACCES;
            return 0;
        }
        mode_t granted;
        if (caller->uid == uid) {
            granted = (mode >> 6) & 7;
        } else if (caller->InGroup(gid)) {
            granted = (mode >> 3) & 7;
        } else {
            granted = mode & 7;
        }
        return (mask & ~granted & 7) ? -EACCES : 0;
    }
    bool OwnedBy(const Caller& caller) const { return caller.IsRoot() || caller.uid == uid; }
    // Whether caller may remove or rename the entry child of this directory, given its sticky bit.
    bool MayDelete(const Caller& caller, const Node& child) const {
        return !(mode & S_ISVTX) || caller.IsRoot() || caller.uid == uid || caller.uid == child.uid;
    }

    bool ConflictsWith(uint64_t asking_owner, short asking_type, off_t from, off_t to, const PosixLock& held) const {
        return held.owner != asking_owner && held.start <= to && from <= held.end &&
               (held.type == F_WRLCK || asking_type == F_WRLCK);
    }
    const PosixLock* FindConflict(uint64_t owner, short type, off_t from, off_t to) const {
        for (const PosixLock& held : posix_locks) {
            if (ConflictsWith(owner, type, from, to, held)) return &held;
        }
        return nullptr;
    }
    // Replaces what owner holds in [from, to] by a lock of type (nothing for F_UNLCK).
    void SetPosixLock(uint64_t owner, pid_t pid, short type, off_t from, off_t to) {
        std::vector<PosixLock> kept;
        for (const PosixLock& held : posix_locks) {
            if (held.owner != owner || held.end < from || to < held.start) {
                kept.push_back(held);
                continue;
            }
            if (held.start < from) kept.push_back({owner, held.pid, held.type, held.start, from - 1});
            if (to < held.end) kept.push_back({owner, held.pid, held.type, to + 1, held.end});
        }
        if (type != F_UNLCK) kept.push_back({owner, pid, type, from, to});
        posix_locks.swap(kept);
    }
    void DropBsdLock(uint64_t owner) {
        if (exclusive && exclusive_owner == owner) exclusive = false;
        shared_owners.erase(owner);
    }
};

// What a lent read vector keeps alive.
struct MemoryFilesystem::Lend {
    MemoryFilesystem* fs;
    NodePtr node;
};

MemoryFilesystem::MemoryFilesystem() : MemoryFilesystem(Options()) {}

MemoryFilesystem::MemoryFilesystem(Options options)
    : options_(options), chunks_(new ChunkPool(options.spare_chunks, options.prefault_chunks)) {
    root_ = NewNode(S_IFDIR | 0755, Caller(), nullptr);
    root_->nlink = 2;
}

MemoryFilesystem::~MemoryFilesystem() {
    // Nodes return their chunks to the pool, which goes last.
    open_.clear();
    root_.reset();
}

MemoryFilesystem* MemoryFilesystem::self() {
    return static_cast<MemoryFilesystem*>(fuse_get_context()->private_data);
}

struct fuse_operations MemoryFilesystem::operations() const {
    struct fuse_operations op;
    memset(&op, 0, sizeof(op));
    op.getattr = getattr;
    op.readlink = readlink;
    op.mknod = mknod;
    op.mkdir = mkdir;
    op.unlink = unlink;
    op.rmdir = rmdir;
    op.symlink = symlink;
    op.rename = rename;
    op.link = link;
    op.chmod = chmod;
    op.chown = chown;
    op.truncate = truncate;
    op.open = open;
    op.statfs = statfs;
    op.release = release;
    op.fsync = fsync;
    op.opendir = opendir;
    op.readdir = readdir;
    op.releasedir = releasedir;
    op.init = init;
    op.destroy = destroy;
    op.access = access;
    op.create = create;
    op.lock = lock;
    op.utimens = utimens;
    op.write_buf = write_buf;
    op.flock = flock;
    if (options_.use_read_buf) {
        op.read_buf = read_buf;
    } else {
        op.read = read;
    }
    return op;
}

MemoryFilesystem::NodePtr MemoryFilesystem::NewNode(mode_t mode, const Caller& caller, const Node* parent) {
    auto node = std::make_shared<Node>(chunks_.get());
    node->ino = next_ino_++;
    node->uid = caller.uid;
    node->gid = caller.gid;
    // A set-group-id directory passes its group on, and to directories its set-group-id bit.
    if (parent && (parent->mode & S_ISGID)) {
        node->gid = parent->gid;
        if (S_ISDIR(mode)) mode |= S_ISGID;
    }
    node->mode = mode;
    node->atime = node->mtime = node->ctime = now();
    return node;
}

int MemoryFilesystem::Walk(const std::string& path, Caller* caller, NodePtr* found) {
    NodePtr node = root_;
    for (const std::string& part : split(path)) {
        if (part.size() > kNameMax) return -ENAMETOOLONG;
        if (!S_ISDIR(node->mode)) return -ENOTDIR;
        if (caller) {
            int err = node->Permission(caller, X_OK);
            if (err) return err;
        }
        auto it = node->children.find(part);
        if (it == node->children.end()) return -ENOENT;
        node = it->second;
    }
    *found = node;
    return 0;
}

int MemoryFilesystem::WalkParent(const std::string& path, Caller* caller, NodePtr* parent, std::string* name) {
    std::vector<std::string> parts = split(path);
    if (parts.empty()) return -EBUSY;
    *name = parts.back();
    if (name->size() > kNameMax) return -ENAMETOOLONG;
    size_t cut = path.rfind('/');
    int err = Walk(cut == std::string::npos ? std::string() : path.substr(0, cut), caller, parent);
    if (err) return err;
    if (!S_ISDIR((*parent)->mode)) return -ENOTDIR;
    if (caller) return (*parent)->Permission(caller, X_OK);
    return 0;
}

MemoryFilesystem::NodePtr MemoryFilesystem::Resolve(const std::string& path) {
    NodePtr node;
    return Walk(path, nullptr, &node) == 0 ? node : nullptr;
}

MemoryFilesystem::NodePtr MemoryFilesystem::OpenNode(const char* path, const struct fuse_file_info* fi) {
    if (fi) {
        auto it = open_.find(fi->fh);
        if (it != open_.end()) return it->second;
    }
    return path ? Resolve(path) : nullptr;
}

int MemoryFilesystem::FindNode(const char* path, const struct fuse_file_info* fi, Caller* caller, NodePtr* node) {
    *node = fi ? OpenNode(nullptr, fi) : nullptr;
    if (*node) return 0;
    return path ? Walk(path, caller, node) : -ENOENT;
}

int MemoryFilesystem::CheckOpen(const Node& node, int flags, Caller* caller) {
    int mask = 0;
    if ((flags & O_ACCMODE) != O_WRONLY) mask |= R_OK;
    if (opens_for_writing(flags) || (flags & O_TRUNC)) mask |= W_OK;
    if (S_ISDIR(node.mode) && (mask & W_OK)) return -EISDIR;
    return node.Permission(caller, mask);
}

int MemoryFilesystem::AddOpenFile(const NodePtr& node, struct fuse_file_info* fi, Caller* caller) {
    if (caller) {
        int err = CheckOpen(*node, fi->flags, caller);
        if (err) return err;
        if ((fi->flags & O_TRUNC) && S_ISREG(node->mode)) {
            std::unique_lock<std::shared_mutex> data(node->data_lock);
            node->Resize(0);
            data.unlock();
            node->Touch(true);
        }
    }
    fi->fh = next_fh_++;
    open_[fi->fh] = node;
    return 0;
}

int MemoryFilesystem::PrepareEntry(const std::string& path, Caller* caller, NodePtr* parent, std::string* name) {
    int err = WalkParent(path, caller, parent, name);
    if (err) return err;
    if ((*parent)->children.count(*name)) return -EEXIST;
    return (*parent)->Permission(caller, W_OK | X_OK);
}

int MemoryFilesystem::AddEntry(const char* path, mode_t mode, dev_t rdev, const std::string& target, NodePtr* made) {
    Caller caller = Caller::Current();
    NodePtr parent;
    std::string name;
    int err = PrepareEntry(path, &caller, &parent, &name);
    if (err) return err;
    if ((S_ISCHR(mode) || S_ISBLK(mode)) && !caller.IsRoot()) return -EPERM;
    // A file may keep set-group-id only in a group its creator belongs to.
    if (!S_ISDIR(mode) && (mode & S_ISGID) && (parent->mode & S_ISGID) && !caller.IsRoot() &&
        !caller.InGroup(parent->gid))
        mode &= ~S_ISGID;
    NodePtr node = NewNode(mode, caller, parent.get());
    node->rdev = rdev;
    node->target = target;
    if (S_ISDIR(mode)) {
        node->nlink = 2;
        parent->nlink++;
    }
    parent->children[name] = node;
    parent->Touch(true);
    if (made) *made = node;
    return 0;
}

void MemoryFilesystem::Record(const std::string& line) {
    if (!options_.record_calls) return;
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(line);
}

void MemoryFilesystem::FillStat(const Node& node, struct stat* st) {
    memset(st, 0, sizeof(*st));
    st->st_ino = node.ino;
    st->st_mode = node.mode;
    st->st_nlink = node.nlink;
    st->st_uid = node.uid;
    st->st_gid = node.gid;
    st->st_rdev = node.rdev;
    st->st_atim = node.atime;
    st->st_mtim = node.mtime;
    st->st_ctim = node.ctime;
    st->st_blksize = 4096;
    if (S_ISREG(node.mode)) {
        std::shared_lock<std::shared_mutex> data(const_cast<Node&>(node).data_lock);
        st->st_size = node.size;
    } else if (S_ISLNK(node.mode)) {
        st->st_size = node.target.size();
    } else if (S_ISDIR(node.mode)) {
        st->st_size = 4096;
    }
    st->st_blocks = (st->st_size + 511) / 512;
}

// An entry leaves the tree; its data live on while the file is open.
void MemoryFilesystem::Discard(Node* node) {
    node->nlink = S_ISDIR(node->mode) ? 0 : node->nlink - 1;
    node->Touch(false);
}

int MemoryFilesystem::WaitForLocks(std::unique_lock<std::mutex>& lock, const std::function<bool()>& is_free) {
    struct fuse_context* context = fuse_get_context();
    struct fuse_session* session = context && context->fuse ? fuse_get_session(context->fuse) : nullptr;
    if (is_free()) return 0;
    lock_waiters_++;
    int result = 0;
    while (!is_free()) {
        // A session that ended (unmounted, aborted) answers nobody: give up rather than block
        // the loop's end.
        if (fuse_interrupted() || (session && fuse_session_exited(session))) {
            result = -EINTR;
            break;
        }
        uint32_t seen = __atomic_load_n(&locks_changed_, __ATOMIC_RELAXED);
        lock.unlock();
        struct timespec slice = {0, kLockPollMs * 1000000L};
        long res = syscall(SYS_futex, &locks_changed_, FUTEX_WAIT_PRIVATE, seen, &slice, nullptr, 0);
        if (res == -1 && errno == EINTR) signal_wakeups_++;
        lock.lock();
    }
    lock_waiters_--;
    return result;
}

void MemoryFilesystem::LocksChanged() {
    __atomic_add_fetch(&locks_changed_, 1, __ATOMIC_RELAXED);
    syscall(SYS_futex, &locks_changed_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

std::vector<std::string> MemoryFilesystem::calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

void MemoryFilesystem::ClearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

int MemoryFilesystem::open_files() {
    std::lock_guard<std::mutex> lock(mutex_);
    return (int)open_.size();
}

int MemoryFilesystem::MakeDirectory(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    Caller root;
    NodePtr parent;
    std::string name;
    int err = PrepareEntry(path, &root, &parent, &name);
    if (err) return err;
    auto node = NewNode(S_IFDIR | 0755, root, parent.get());
    node->nlink = 2;
    parent->children[name] = node;
    parent->nlink++;
    return 0;
}

int MemoryFilesystem::WriteFile(const std::string& path, const std::string& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    Caller root;
    NodePtr parent;
    std::string name;
    int err = WalkParent(path, &root, &parent, &name);
    if (err) return err;
    auto& slot = parent->children[name];
    if (!slot) slot = NewNode(S_IFREG | 0644, root, parent.get());
    std::unique_lock<std::shared_mutex> data_lock(slot->data_lock);
    slot->Resize(0);
    for (size_t at = 0; at < data.size(); at += kChunk) {
        size_t n = std::min(kChunk, data.size() - at);
        memcpy(slot->Chunk(at / kChunk, 0, n), data.data() + at, n);
    }
    slot->size = data.size();
    return 0;
}

int MemoryFilesystem::ReadFile(const std::string& path, std::string* data) {
    std::lock_guard<std::mutex> lock(mutex_);
    NodePtr node = Resolve(path);
    if (!node) return -ENOENT;
    std::shared_lock<std::shared_mutex> data_lock(node->data_lock);
    data->assign(node->size, '\0');
    for (size_t at = 0; at < (size_t)node->size; at += kChunk) {
        memcpy(&(*data)[at], node->ChunkOrZeros(at / kChunk), std::min(kChunk, (size_t)node->size - at));
    }
    return 0;
}

int MemoryFilesystem::MakeSymlink(const std::string& target, const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    Caller root;
    NodePtr parent;
    std::string name;
    int err = WalkParent(path, &root, &parent, &name);
    if (err) return err;
    auto node = NewNode(S_IFLNK | 0777, root, parent.get());
    node->target = target;
    parent->children[name] = node;
    return 0;
}

bool MemoryFilesystem::Exists(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return Resolve(path) != nullptr;
}

std::vector<std::string> MemoryFilesystem::List(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    NodePtr node = Resolve(path);
    if (node) {
        for (auto& child : node->children) names.push_back(child.first);
    }
    return names;
}

// ---- Operations.

int MemoryFilesystem::getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    MemoryFilesystem* fs = self();
    fs->Record("getattr " + text(path) + (fi ? " fh" : ""));
    Caller caller = Caller::Current();
    std::lock_guard<std::mutex> lock(fs->mutex_);
    NodePtr node;
    int err = fs->FindNode(path, fi, &caller, &node);
    if (err) return err;
    fs->FillStat(*node, st);
    return 0;
}

int MemoryFilesystem::readlink(const char* path, char* buf, size_t size) {
    MemoryFilesystem* fs = self();
    fs->Record("readlink " + text(path));
    Caller caller = Caller::Current();
    std::lock_guard<std::mutex> lock(fs->mutex_);
    NodePtr node;
    int err = fs->Walk(path, &caller, &node);
    if (err) return err;
    if (!S_ISLNK(node->mode)) return -EINVAL;
    // Filled to the last byte when the target is that long, to see where the library cuts.
    size_t n = std::min(size, node->target.size() + 1);
    memcpy(buf, node->target.c_str(), n);
    return 0;
}

int MemoryFilesystem::mknod(const char* path, mode_t mode, dev_t rdev) {
    MemoryFilesystem* fs = self();
    fs->Record("mknod " + text(path));
    std::lock_guard<std::mutex> lock(fs->mutex_);
    bool has_device = S_ISCHR(mode) || S_ISBLK(mode);
    return fs->AddEntry(path, mode, has_device ? rdev : 0, "", nullptr);
}

int MemoryFilesystem::mkdir(const char* path, mode_t mode) {
    MemoryFilesystem* fs = self();
    fs->Record("mkdir " + text(path));
    std::lock_guard<std::mutex> lock(fs->mutex_);
    return fs->AddEntry(path, S_IFDIR | (mode & 07777), 0, "", nullptr);
}

int MemoryFilesystem::symlink(const char* target, const char* path) {
    MemoryFilesystem* fs = self();
    fs->Record("symlink " + text(target) + " " + text(path));
    std::lock_guard<std::mutex> lock(fs->mutex_);
    return fs->AddEntry(path, S_IFLNK | 0777, 0, target, nullptr);
}

int MemoryFilesystem::unlink(const char* path) {
    MemoryFilesystem* fs = self();
    fs->Record("unlink " + text(path));
    Caller caller = Caller::Current();
    std::lock_guard<std::mutex> lock(fs->mutex_);
    NodePtr parent;
    std::string name;
    int err = fs->WalkParent(path, &caller, &parent, &name);
    if (err) return err;
    auto it = parent->children.find(name);
    if (it == parent->children.end()) return -ENOENT;
    err = parent->Permission(&caller, W_OK | X_OK);
    if (err) return err;
    if (!parent->MayDelete(caller, *it->second)) return -EPERM;
    if (S_ISDIR(it->second->mode)) return -EISDIR;
    fs->Discard(it->second.get());
    parent->children.erase(it);
    parent->Touch(true);
    return 0;
}

int MemoryFilesystem::rmdir(const char* path) {
    MemoryFilesystem* fs = self();
    fs->Record("rmdir " + text(path));
    Caller caller = Caller::Current();
    std::lock_guard<std::mutex> lock(fs->mutex_);
    NodePtr parent;
    std::string name;
    int err = fs->WalkParent(path, &caller, &parent, &name);
    if (err) return err;
    auto it = parent->children.find(name);
    if (it == parent->children.end()) return -ENOENT;
    err = parent->Permission(&caller, W_OK | X_OK);
    if (err) return err;
    if (!parent->MayDelete(caller, *it->second)) return -EPERM;
    if (!S_ISDIR(it->second->mode)) return -ENOTDIR;
    if (!it->second->children.empty()) return -ENOTEMPTY;
    fs->Discard(it->second.get());
    parent->children.erase(it);
    parent->nlink--;
    parent->Touch(true);
    return 0;
}

int MemoryFilesystem::rename(const char* from, const char* to, unsigned int flags) {
    MemoryFilesystem* fs = self();
    fs->Record("rename " + text(from) + " " + text(to) + " " + std::to_string(flags));
    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE)) return -EINVAL;
    if ((flags & RENAME_NOREPLACE) && (flags & RENAME_EXCHANGE)) return -EINVAL;
    Caller caller = Caller::Current();
    std::lock_guard<std::mutex> lock(fs->mutex_);
    NodePtr from_parent;
    NodePtr to_parent;
    std::string from_name;
    std::string to_name;
    int err = fs->WalkParent(from, &caller, &from_parent, &from_name);
    if (!err) err = fs->WalkParent(to, &caller, &to_parent, &to_name);
    if (err) return err;
    auto source = from_parent->children.find(from_name);
    if (source == from_parent->children.end()) return -ENOENT;
    NodePtr node = source->second;
    auto existing = to_parent->children.find(to_name);
    NodePtr replaced = existing == to_parent->children.end() ? nullptr : existing->second;
    if (replaced == node) return 0;
    if ((flags & RENAME_EXCHANGE) && !replaced) return -ENOENT;
    if ((flags & RENAME_NOREPLACE) && replaced) return -EEXIST;

    // Neither name may be moved below itself.
    std::vector<std::string> from_parts = split(from);
    std::vector<std::string> to_parts = split(to);
    auto is_below = [](const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
        return inner.size() > outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
    };
    if (is_below(to_parts, from_parts)) return -EINVAL;
    if ((flags & RENAME_EXCHANGE) && is_below(from_parts, to_parts)) return -EINVAL;
    if (!(flags & RENAME_EXCHANGE) && replaced && is_below(from_parts, to_parts)) return -ENOTEMPTY;

    err = from_parent->Permission(&caller, W_OK | X_OK);
    if (!err) err = to_parent->Permission(&caller, W_OK | X_OK);
    if (err) return err;
    if (!from_parent->MayDelete(caller, *node) || (replaced && !to_parent->MayDelete(caller, *replaced))) return -EPERM;
    // A directory that changes parent has its ".." rewritten.
    if (from_parent != to_parent) {
        if (S_ISDIR(node->mode)) err = node->Permission(&caller, W_OK);
        if (!err && (flags & RENAME_EXCHANGE) && S_ISDIR(replaced->mode)) err = replaced->Permission(&caller, W_OK);
        if (err) return err;
    }

    if (flags & RENAME_EXCHANGE) {
        if (S_ISDIR(node->mode) != S_ISDIR(replaced->mode)) {
            int moved = S_ISDIR(node->mode) ? 1 : -1;
            from_parent->nlink -= moved;
            to_parent->nlink += moved;
        }
        std::swap(source->second, existing->second);
        replaced->Touch(false);
    } else {
        if (replaced) {
            if (S_ISDIR(replaced->mode)) {
                if (!S_ISDIR(node->mode)) return -EISDIR;
                if (!replaced->children.empty()) return -ENOTEMPTY;
                to_parent->nlink--;
            } else if (S_ISDIR(node->mode)) {
                return -ENOTDIR;
            }
            fs->Discard(replaced.get());
        }
        from_parent->children.erase(source);
        to_parent->children[to_name] = node;
        if (S_ISDIR(node->mode)) {
            from_parent->nlink--;
            to_parent->nlink++;
        }
    }
    node->Touch(false);
    from_parent->Touch(true);
    to_parent->Touch(true);
    return 0;
}

int MemoryFilesystem::link(const char* from, const char* to) {
    MemoryFilesystem* fs = self();
    fs->Record("link " + text(from) + " " + text(to));
    Caller caller = Caller::Current();
    std::lock_guard<std::mutex> lock(fs->mutex_);
    NodePtr node;
    int err = fs->Walk(from, &caller, &node);
    if (err) return err;
    NodePtr parent;
    std::string name;
    err = fs->PrepareEntry(to, &caller, &parent, &name);
    if (err) return err;
    if (S_ISDIR(node->mode)) return -EPERM;
    parent->children[name] = node;
    node->nlink++;
    node->Touch(false);
    parent->Touch(true);
    return 0;
}

int MemoryFilesystem::chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
    MemoryFilesystem* fs = self();
    fs->Record("chmod " + text(path));
    Caller caller = Caller::Current();
    std::lock_guard<std::mutex> lock(fs->mutex_);
    NodePtr node;
    int err = fs->FindNode(path, fi, &caller, &node);
    if (err) return err;
    if (!node->OwnedBy(caller)) return -EPERM;
    if (!caller.IsRoot() && !caller.InGroup(node->gid)) mode &= ~S_ISGID;
    node->mode = (node->mode & S_IFMT) | (mode & 07777);
    node->Touch(false);
    return 0;
}

int MemoryFilesystem::chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
    MemoryFilesystem* fs = self();
    fs->Record("chown " + text(path));
    Caller caller = Caller::Current();
    std::lock_guard<std::mutex> lock(fs->mutex_);
    NodePtr node;
    int err = fs->FindNode(path, fi, &caller, &node);
    if (err) return err;
    if (!caller.IsRoot()) {
        // Only root gives a file away; an owner may only move it to one of its own groups.
        if (uid != (uid_t)-1 && (uid != node->uid || caller.uid != node->uid)) return -EPERM;
        if (gid != (gid_t)-1 && (caller.uid != node->uid || (gid != node->gid && !caller.InGroup(gid)))) return -EPERM;
    }
    if (uid != (uid_t)-1) node->uid = uid;
    if (gid != (gid_t)-1) node->gid = gid;
    node->Touch(false);
    return 0;
}

int MemoryFilesystem::truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    MemoryFilesystem* fs = self();
    fs->Record("truncate " + text(path) + " " + std::to_string(size));
    Caller caller = Caller::Current();
    std::lock_guard<std::mutex> lock(fs->mutex_);
    NodePtr node;
    int err = fs->FindNode(path, fi, &caller, &node);
    // Without an open file the permission to write is checked here.
    if (!err && !fi) err = node->Permission(&caller, W_OK);
    if (err) return err;
    if (S_ISDIR(node->mode)) return -EISDIR;
    if (!S_ISREG(node->mode)) return -EINVAL;
    if (size < 0) return -EINVAL;
    std::unique_lock<std::shared_mutex> data(node->data_lock);
    node->Resize(size);
    data.unlock();
    node->Touch(true);
    return 0;
}

int MemoryFilesystem::utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
    MemoryFilesystem* fs = self();
    fs->Record("utimens " + text(path) + " " + std::to_string(tv[0].tv_nsec) + " " + std::to_string(tv[1].tv_nsec));
    Caller caller = Caller::Current();
    std::lock_guard<std::mutex> lock(fs->mutex_);
    NodePtr node;
    int err = fs->FindNode(path, fi, &caller, &node);
    if (err) return err;
    // Setting times to now needs ownership or the permission to write; any other time ownership.
    bool only_now = (tv[0].tv_nsec == UTIME_NOW || tv[0].tv_nsec == UTIME_OMIT) &&
                    (tv[1].tv_nsec == UTIME_NOW || tv[1].tv_nsec == UTIME_OMIT);
    if (!node->OwnedBy(caller)) {
        if (!only_now) return -EPERM;
        err = node->Permission(&caller, W_OK);
        if (err) return err;
    }
    struct timespec current = now();
    if (tv[0].tv_nsec != UTIME_OMIT) node->atime = tv[0].tv_nsec == UTIME_NOW ? current : tv[0];
    if (tv[1].tv_nsec != UTIME_OMIT) node->mtime = tv[1].tv_nsec == UTIME_NOW ? current : tv[1];
    node->ctime = current;
    return 0;
}

int MemoryFilesystem::access(const char* path, int mask) {
    MemoryFilesystem* fs = self();
    fs->Record("access " + text(path) + " " + std::to_string(mask));
    Caller caller = Caller::Current();
    std::lock_guard<std::mutex> lock(fs->mutex_);
    NodePtr node;
    int err = fs->Walk(path, &caller, &node);
    if (err || mask == F_OK) return err;
    return node->Permission(&caller, mask);
}

int MemoryFilesystem::open(const char* path, struct fuse_file_info* fi) {
    MemoryFilesystem* fs = self();
    fs->Record("open " + text(path));
    Caller caller = Caller::Current();
    std::lock_guard<std::mutex> lock(fs->mutex_);
    NodePtr node;
    int err = fs->Walk(path, &caller, &node);
    return err ? err : fs->AddOpenFile(node, fi, &caller);
}

int MemoryFilesystem::create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    MemoryFilesystem* fs = self();
    fs->Record("create " + text(path));
    Caller caller = Caller::Current();
    std::lock_guard<std::mutex> lock(fs->mutex_);
    NodePtr node;
    int err = fs->Walk(path, &caller, &node);
    if (err == 0) return (fi->flags & O_EXCL) ? -EEXIST : fs->AddOpenFile(node, fi, &caller);
    if (err != -ENOENT) return err;
    // Its creator may open a new file whatever its mode says.
    err = fs->AddEntry(path, mode, 0, "", &node);
    return err ? err : fs->AddOpenFile(node, fi, nullptr);
}

int MemoryFilesystem::read(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
    MemoryFilesystem* fs = self();
    NodePtr node;
    {
        std::lock_guard<std::mutex> lock(fs->mutex_);
        node = fs->OpenNode(path, fi);
    }
    if (!node) return -EBADF;
    std::shared_lock<std::shared_mutex> data(node->data_lock);
    if (off >= node->size) return 0;
    size_t len = std::min((off_t)size, node->size - off);
    for (size_t done = 0; done < len;) {
        size_t at = off + done;
        size_t start = at % kChunk;
        size_t n = std::min(kChunk - start, len - done);
        memcpy(buf + done, node->ChunkOrZeros(at / kChunk) + start, n);
        done += n;
    }
    return (int)len;
}

void MemoryFilesystem::lend_ref(struct fuse_bufvec* bufv) {
    static_cast<Lend*>(bufv->private_data)->fs->ref_calls_++;
}

void MemoryFilesystem::lend_unref(struct fuse_bufvec* bufv) {
    Lend* lend = static_cast<Lend*>(bufv->private_data);
    lend->node->data_lock.unlock_shared();
    lend->fs->unref_calls_++;
    delete lend;
    free(bufv);
}

int MemoryFilesystem::read_buf(const char* path, struct fuse_bufvec** bufp, size_t size, off_t off,
                               struct fuse_file_info* fi) {
    MemoryFilesystem* fs = self();
    fs->read_buf_calls_++;
    if (*bufp != nullptr) return -EINVAL;
    NodePtr node;
    {
        std::lock_guard<std::mutex> lock(fs->mutex_);
        node = fs->OpenNode(path, fi);
    }
    if (!node) return -EBADF;

    // Read-locked until the library releases the vector.
    node->data_lock.lock_shared();
    off_t end = std::min(node->size, off + (off_t)size);
    size_t len = end > off ? end - off : 0;
    size_t first = off / kChunk;
    size_t count = len ? (end - 1) / kChunk - first + 1 : 1;
    struct fuse_bufvec* bufv =
        (struct fuse_bufvec*)malloc(sizeof(struct fuse_bufvec) + (count - 1) * sizeof(struct fuse_buf));
    bufv->ops.ref = lend_ref;
    bufv->ops.unref = lend_unref;
    bufv->private_data = new Lend{fs, node};
    bufv->count = count;
    bufv->idx = 0;
    bufv->off = 0;
    size_t done = 0;
    for (size_t i = 0; i < count; i++) {
        size_t start = i == 0 ? off % kChunk : 0;
        size_t n = len ? std::min(kChunk - start, len - done) : 0;
        bufv->buf[i].size = n;
        bufv->buf[i].flags = (enum fuse_buf_flags)0;
        bufv->buf[i].mem = (void*)(node->ChunkOrZeros(first + i) + start);
        bufv->buf[i].fd = -1;
        bufv->buf[i].pos = 0;
        done += n;
    }
    *bufp = bufv;
    return (int)len;
}

int MemoryFilesystem::write_buf(const char* path, struct fuse_bufvec* buf, off_t off, struct fuse_file_info* fi) {
    MemoryFilesystem* fs = self();
    NodePtr node;
    {
        std::lock_guard<std::mutex> lock(fs->mutex_);
        node = fs->OpenNode(path, fi);
    }
    if (!node) return -EBADF;
    size_t size = fuse_buf_size(buf);
    if (size == 0) return 0;
    // Writes inside the file's chunks run side by side (the kernel splits one large direct write
    // into requests served at once); only a write that adds chunks or grows the file runs alone.
    std::shared_lock<std::shared_mutex> shared(node->data_lock);
    bool in_place = off + (off_t)size <= node->size && node->HasChunks(off / kChunk, (off + size - 1) / kChunk);
    std::unique_lock<std::shared_mutex> exclusive;
    if (!in_place) {
        shared.unlock();
        exclusive = std::unique_lock<std::shared_mutex>(node->data_lock);
    }
    // A write past the end leaves a hole of zeros behind the old end.
    if (!in_place && off > node->size) node->Resize(off);
    size_t done = 0;
    while (done < size) {
        size_t at = off + done;
        size_t start = at % kChunk;
        size_t n = std::min(kChunk - start, size - done);
        struct fuse_bufvec dst = FUSE_BUFVEC_INIT(n);
        dst.buf[0].mem = node->Chunk(at / kChunk, start, start + n) + start;
        ssize_t copied = fuse_buf_copy(&dst, buf, (enum fuse_buf_copy_flags)0);
        if (copied < 0) {
            if (done) break;
            return (int)copied;
        }
        if (copied == 0) break;
        done += copied;
    }
    if (!in_place && (off_t)(off + done) > node->size) node->size = off + done;
    if (shared.owns_lock()) shared.unlock();
    if (exclusive.owns_lock()) exclusive.unlock();
    std::lock_guard<std::mutex> lock(fs->mutex_);
    node->Touch(true);
    return (int)done;
}

int MemoryFilesystem::statfs(const char* path, struct statvfs* st) {
    self()->Record("statfs " + text(path));
    memset(st, 0, sizeof(*st));
    st->f_bsize = 4096;
    st->f_frsize = 4096;
    st->f_blocks = 1 << 22;
    st->f_bfree = 1 << 21;
    st->f_bavail = 1 << 21;
    st->f_files = 1 << 20;
    st->f_ffree = 1 << 19;
    st->f_namemax = kNameMax;
    return 0;
}

int MemoryFilesystem::release(const char* path, struct fuse_file_info* fi) {
    MemoryFilesystem* fs = self();
    fs->Record("release " + text(path));
    std::lock_guard<std::mutex> lock(fs->mutex_);
    auto it = fs->open_.find(fi->fh);
    if (it == fs->open_.end()) return -EBADF;
    if (fi->flock_release) {
        it->second->DropBsdLock(fi->lock_owner);
        fs->LocksChanged();
    }
    fs->open_.erase(it);
    return 0;
}

int MemoryFilesystem::fsync(const char* path, int datasync, struct fuse_file_info* fi) {
    self()->Record("fsync " + text(path));
    return 0;
}

int MemoryFilesystem::opendir(const char* path, struct fuse_file_info* fi) {
    MemoryFilesystem* fs = self();
    fs->Record("opendir " + text(path));
    Caller caller = Caller::Current();
    std::lock_guard<std::mutex> lock(fs->mutex_);
    NodePtr node;
    int err = fs->Walk(path, &caller, &node);
    if (err) return err;
    if (!S_ISDIR(node->mode)) return -ENOTDIR;
    err = fs->CheckOpen(*node, fi->flags, &caller);
    if (err) return err;
    fi->fh = 1000 + node->ino;
    return 0;
}

int MemoryFilesystem::readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t off,
                              struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
    MemoryFilesystem* fs = self();
    fs->Record("readdir " + text(path) + " " + std::to_string(off));
    std::vector<std::pair<std::string, struct stat>> entries;
    {
        std::lock_guard<std::mutex> lock(fs->mutex_);
        NodePtr node = fs->Resolve(path ? path : "");
        if (!node) return -ENOENT;
        struct stat st;
        fs->FillStat(*node, &st);
        entries.push_back({".", st});
        entries.push_back({"..", st});
        for (auto& child : node->children) {
            fs->FillStat(*child.second, &st);
            entries.push_back({child.first, st});
        }
    }
    enum fuse_fill_dir_flags fill = (flags & FUSE_READDIR_PLUS) ? FUSE_FILL_DIR_PLUS : (enum fuse_fill_dir_flags)0;
    if (!fs->options_.readdir_offsets) {
        for (auto& entry : entries) {
            if (filler(buf, entry.first.c_str(), &entry.second, 0, fill)) break;
        }
        return 0;
    }
    for (size_t i = off; i < entries.size(); i++) {
        if (filler(buf, entries[i].first.c_str(), &entries[i].second, i + 1, fill)) break;
    }
    return 0;
}

int MemoryFilesystem::releasedir(const char* path, struct fuse_file_info* fi) {
    self()->Record("releasedir " + text(path));
    return 0;
}

void* MemoryFilesystem::init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    MemoryFilesystem* fs = self();
    if (fs->options_.connection) fuse_apply_conn_info_opts(fs->options_.connection, conn);
    fs->want_after_init_ = conn->want;
    cfg->use_ino = fs->options_.use_ino;
    cfg->intr = fs->options_.forward_interrupts;
    if (fs->configure_) fs->configure_(cfg);
    return fs;
}

void MemoryFilesystem::destroy(void* private_data) {
    static_cast<MemoryFilesystem*>(private_data)->destroyed_ = true;
}

int MemoryFilesystem::lock(const char* path, struct fuse_file_info* fi, int cmd, struct flock* lock) {
    MemoryFilesystem* fs = self();
    fs->Record("lock " + text(path) + " cmd=" + std::to_string(cmd) + " type=" + std::to_string(lock->l_type) +
               " start=" + std::to_string(lock->l_start) + " len=" + std::to_string(lock->l_len));
    std::unique_lock<std::mutex> guard(fs->mutex_);
    NodePtr node = fs->OpenNode(path, fi);
    if (!node) return -ENOENT;
    // The kernel hands over absolute ranges (SEEK_SET); a length of 0 reaches to the end of file.
    if (lock->l_start < 0 || lock->l_len < 0) return -EINVAL;
    off_t from = lock->l_start;
    off_t to = lock->l_len == 0 ? kLockToEnd : from + lock->l_len - 1;
    uint64_t owner = fi->lock_owner;
    if (cmd == F_GETLK) {
        const Node::PosixLock* held = node->FindConflict(owner, lock->l_type, from, to);
        if (!held) {
            lock->l_type = F_UNLCK;
            return 0;
        }
        lock->l_type = held->type;
        lock->l_whence = SEEK_SET;
        lock->l_start = held->start;
        lock->l_len = held->end == kLockToEnd ? 0 : held->end - held->start + 1;
        lock->l_pid = held->pid;
        return 0;
    }
    if (cmd != F_SETLK && cmd != F_SETLKW) return -EINVAL;
    if (lock->l_type != F_UNLCK) {
        auto is_free = [&] { return node->FindConflict(owner, lock->l_type, from, to) == nullptr; };
        if (cmd == F_SETLK && !is_free()) return -EAGAIN;
        int err = fs->WaitForLocks(guard, is_free);
        if (err) return err;
    }
    struct fuse_context* context = fuse_get_context();
    node->SetPosixLock(owner, context ? context->pid : 0, lock->l_type, from, to);
    fs->LocksChanged();
    return 0;
}

int MemoryFilesystem::flock(const char* path, struct fuse_file_info* fi, int op) {
    MemoryFilesystem* fs = self();
    fs->Record("flock " + text(path) + " " + std::to_string(op));
    std::unique_lock<std::mutex> guard(fs->mutex_);
    NodePtr node = fs->OpenNode(path, fi);
    if (!node) return -ENOENT;
    uint64_t owner = fi->lock_owner;
    int kind = op & ~LOCK_NB;
    if (kind != LOCK_UN && kind != LOCK_SH && kind != LOCK_EX) return -EINVAL;
    // Converting a lock lets it go first, as flock(2) does.
    node->DropBsdLock(owner);
    fs->LocksChanged();
    if (kind == LOCK_UN) return 0;
    auto is_free = [&] {
        if (node->exclusive) return false;
        return kind == LOCK_SH || node->shared_owners.empty();
    };
    if ((op & LOCK_NB) && !is_free()) return -EWOULDBLOCK;
    int err = fs->WaitForLocks(guard, is_free);
    if (err) return err;
    if (kind == LOCK_EX) {
        node->exclusive = true;
        node->exclusive_owner = owner;
    } else {
        node->shared_owners.insert(owner);
    }
    return 0;
}

}  // namespace fuselib_test
