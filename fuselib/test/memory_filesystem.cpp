#include "fuselib/test/memory_filesystem.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <shared_mutex>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace fuselib_test {
namespace {

const size_t kChunk = 1 << 20;
const int kFlockWaitSeconds = 10;
// Stands in for chunks never written.
const char kZeros[kChunk] = {};

// Chunks are mapped populated: one call instead of a page fault per page on the write path.
struct ChunkUnmapper {
    void operator()(char* chunk) const { munmap(chunk, kChunk); }
};
using ChunkPtr = std::unique_ptr<char, ChunkUnmapper>;

ChunkPtr NewChunk() {
    void* mem = mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (mem == MAP_FAILED) abort();
    return ChunkPtr((char*)mem);
}

struct timespec now() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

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

}  // namespace

struct MemoryFilesystem::Node {
    uint64_t ino = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    nlink_t nlink = 1;
    struct timespec atime{};
    struct timespec ctime{};
    std::string target;                                      // of a symbolic link
    std::map<std::string, std::shared_ptr<Node>> children;   // of a directory
    // BSD locks, guarded by mutex_.
    uint64_t exclusive_owner = 0;
    bool exclusive = false;
    std::multiset<uint64_t> shared_owners;

    // File data; read-locked while lent to the library.
    std::shared_mutex data_lock;
    std::vector<ChunkPtr> chunks;
    off_t size = 0;
    struct timespec mtime{};

    // Grows or shrinks the data to size; data_lock held exclusively.
    void Resize(off_t new_size) {
        size_t needed = (new_size + kChunk - 1) / kChunk;
        if (new_size < size) {
            chunks.resize(std::min(chunks.size(), needed));
            size_t tail = new_size % kChunk;
            if (tail && needed <= chunks.size() && chunks[needed - 1]) {
                memset(chunks[needed - 1].get() + tail, 0, kChunk - tail);
            }
        }
        size = new_size;
    }
    char* Chunk(size_t index) {
        if (chunks.size() <= index) chunks.resize(index + 1);
        if (!chunks[index]) chunks[index] = NewChunk();
        return chunks[index].get();
    }
};

// What a lent read vector keeps alive.
struct MemoryFilesystem::Lend {
    MemoryFilesystem* fs;
    std::shared_ptr<Node> node;
};

MemoryFilesystem::MemoryFilesystem() : MemoryFilesystem(Options()) {}

MemoryFilesystem::MemoryFilesystem(Options options) : options_(options) {
    root_ = NewNode(S_IFDIR | 0755);
    root_->nlink = 2;
}

MemoryFilesystem::~MemoryFilesystem() = default;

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

std::shared_ptr<MemoryFilesystem::Node> MemoryFilesystem::NewNode(mode_t mode) {
    auto node = std::make_shared<Node>();
    node->ino = next_ino_++;
    node->mode = mode;
    node->atime = node->mtime = node->ctime = now();
    struct fuse_context* context = fuse_get_context();
    if (context) {
        node->uid = context->uid;
        node->gid = context->gid;
    }
    return node;
}

std::shared_ptr<MemoryFilesystem::Node> MemoryFilesystem::Resolve(const std::string& path) {
    std::shared_ptr<Node> node = root_;
    for (const std::string& part : split(path)) {
        if (!S_ISDIR(node->mode)) return nullptr;
        auto it = node->children.find(part);
        if (it == node->children.end()) return nullptr;
        node = it->second;
    }
    return node;
}

int MemoryFilesystem::ResolveParent(const std::string& path, std::shared_ptr<Node>* parent, std::string* name) {
    std::vector<std::string> parts = split(path);
    if (parts.empty()) return -EBUSY;
    *name = parts.back();
    std::shared_ptr<Node> node = root_;
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        auto it = node->children.find(parts[i]);
        if (it == node->children.end()) return -ENOENT;
        node = it->second;
        if (!S_ISDIR(node->mode)) return -ENOTDIR;
    }
    *parent = node;
    return 0;
}

std::shared_ptr<MemoryFilesystem::Node> MemoryFilesystem::OpenNode(const char* path, const struct fuse_file_info* fi) {
    if (fi) {
        auto it = open_.find(fi->fh);
        if (it != open_.end()) return it->second;
    }
    return path ? Resolve(path) : nullptr;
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
    st->st_atim = node.atime;
    st->st_ctim = node.ctime;
    st->st_blksize = 4096;
    if (S_ISREG(node.mode)) {
        std::shared_lock<std::shared_mutex> data(const_cast<Node&>(node).data_lock);
        st->st_size = node.size;
        st->st_mtim = node.mtime;
    } else {
        st->st_size = S_ISLNK(node.mode) ? (off_t)node.target.size() : 4096;
        st->st_mtim = node.mtime;
    }
    st->st_blocks = (st->st_size + 511) / 512;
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
    std::shared_ptr<Node> parent;
    std::string name;
    int err = ResolveParent(path, &parent, &name);
    if (err) return err;
    if (parent->children.count(name)) return -EEXIST;
    auto node = NewNode(S_IFDIR | 0755);
    node->nlink = 2;
    parent->children[name] = node;
    parent->nlink++;
    return 0;
}

int MemoryFilesystem::WriteFile(const std::string& path, const std::string& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<Node> parent;
    std::string name;
    int err = ResolveParent(path, &parent, &name);
    if (err) return err;
    auto& slot = parent->children[name];
    if (!slot) slot = NewNode(S_IFREG | 0644);
    std::unique_lock<std::shared_mutex> data_lock(slot->data_lock);
    slot->Resize(0);
    for (size_t at = 0; at < data.size(); at += kChunk) {
        memcpy(slot->Chunk(at / kChunk), data.data() + at, std::min(kChunk, data.size() - at));
    }
    slot->size = data.size();
    return 0;
}

int MemoryFilesystem::ReadFile(const std::string& path, std::string* data) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<Node> node = Resolve(path);
    if (!node) return -ENOENT;
    std::shared_lock<std::shared_mutex> data_lock(node->data_lock);
    data->assign(node->size, '\0');
    for (size_t at = 0; at < (size_t)node->size; at += kChunk) {
        size_t index = at / kChunk;
        const char* chunk = index < node->chunks.size() && node->chunks[index] ? node->chunks[index].get() : kZeros;
        memcpy(&(*data)[at], chunk, std::min(kChunk, (size_t)node->size - at));
    }
    return 0;
}

int MemoryFilesystem::MakeSymlink(const std::string& target, const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<Node> parent;
    std::string name;
    int err = ResolveParent(path, &parent, &name);
    if (err) return err;
    auto node = NewNode(S_IFLNK | 0777);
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
    std::shared_ptr<Node> node = Resolve(path);
    if (node) {
        for (auto& child : node->children) names.push_back(child.first);
    }
    return names;
}

// ---- Operations.

int MemoryFilesystem::getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    MemoryFilesystem* fs = self();
    fs->Record("getattr " + text(path) + (fi ? " fh" : ""));
    std::lock_guard<std::mutex> lock(fs->mutex_);
    std::shared_ptr<Node> node = fs->OpenNode(path, fi);
    if (!node) return -ENOENT;
    fs->FillStat(*node, st);
    return 0;
}

int MemoryFilesystem::readlink(const char* path, char* buf, size_t size) {
    MemoryFilesystem* fs = self();
    fs->Record("readlink " + text(path));
    std::lock_guard<std::mutex> lock(fs->mutex_);
    std::shared_ptr<Node> node = fs->Resolve(path);
    if (!node) return -ENOENT;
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
    std::shared_ptr<Node> parent;
    std::string name;
    int err = fs->ResolveParent(path, &parent, &name);
    if (err) return err;
    if (parent->children.count(name)) return -EEXIST;
    parent->children[name] = fs->NewNode(mode);
    return 0;
}

int MemoryFilesystem::mkdir(const char* path, mode_t mode) {
    MemoryFilesystem* fs = self();
    fs->Record("mkdir " + text(path));
    std::lock_guard<std::mutex> lock(fs->mutex_);
    std::shared_ptr<Node> parent;
    std::string name;
    int err = fs->ResolveParent(path, &parent, &name);
    if (err) return err;
    if (parent->children.count(name)) return -EEXIST;
    auto node = fs->NewNode(S_IFDIR | (mode & 07777));
    node->nlink = 2;
    parent->children[name] = node;
    parent->nlink++;
    return 0;
}

int MemoryFilesystem::unlink(const char* path) {
    MemoryFilesystem* fs = self();
    fs->Record("unlink " + text(path));
    std::lock_guard<std::mutex> lock(fs->mutex_);
    std::shared_ptr<Node> parent;
    std::string name;
    int err = fs->ResolveParent(path, &parent, &name);
    if (err) return err;
    auto it = parent->children.find(name);
    if (it == parent->children.end()) return -ENOENT;
    if (S_ISDIR(it->second->mode)) return -EISDIR;
    it->second->nlink--;
    it->second->ctime = now();
    parent->children.erase(it);
    return 0;
}

int MemoryFilesystem::rmdir(const char* path) {
    MemoryFilesystem* fs = self();
    fs->Record("rmdir " + text(path));
    std::lock_guard<std::mutex> lock(fs->mutex_);
    std::shared_ptr<Node> parent;
    std::string name;
    int err = fs->ResolveParent(path, &parent, &name);
    if (err) return err;
    auto it = parent->children.find(name);
    if (it == parent->children.end()) return -ENOENT;
    if (!S_ISDIR(it->second->mode)) return -ENOTDIR;
    if (!it->second->children.empty()) return -ENOTEMPTY;
    parent->children.erase(it);
    parent->nlink--;
    return 0;
}

int MemoryFilesystem::symlink(const char* target, const char* path) {
    MemoryFilesystem* fs = self();
    fs->Record("symlink " + text(target) + " " + text(path));
    std::lock_guard<std::mutex> lock(fs->mutex_);
    std::shared_ptr<Node> parent;
    std::string name;
    int err = fs->ResolveParent(path, &parent, &name);
    if (err) return err;
    if (parent->children.count(name)) return -EEXIST;
    auto node = fs->NewNode(S_IFLNK | 0777);
    node->target = target;
    parent->children[name] = node;
    return 0;
}

int MemoryFilesystem::rename(const char* from, const char* to, unsigned int flags) {
    MemoryFilesystem* fs = self();
    fs->Record("rename " + text(from) + " " + text(to) + " " + std::to_string(flags));
    std::lock_guard<std::mutex> lock(fs->mutex_);
    std::shared_ptr<Node> from_parent;
    std::shared_ptr<Node> to_parent;
    std::string from_name;
    std::string to_name;
    int err = fs->ResolveParent(from, &from_parent, &from_name);
    if (!err) err = fs->ResolveParent(to, &to_parent, &to_name);
    if (err) return err;
    auto source = from_parent->children.find(from_name);
    if (source == from_parent->children.end()) return -ENOENT;
    std::shared_ptr<Node> node = source->second;
    auto existing = to_parent->children.find(to_name);
    if (flags & RENAME_EXCHANGE) {
        if (existing == to_parent->children.end()) return -ENOENT;
        std::swap(source->second, existing->second);
        return 0;
    }
    if (existing != to_parent->children.end()) {
        if (existing->second == node) return 0;
        if (flags & RENAME_NOREPLACE) return -EEXIST;
        if (S_ISDIR(existing->second->mode)) {
            if (!S_ISDIR(node->mode)) return -EISDIR;
            if (!existing->second->children.empty()) return -ENOTEMPTY;
            to_parent->nlink--;
        } else if (S_ISDIR(node->mode)) {
            return -ENOTDIR;
        }
        existing->second->nlink--;
    }
    from_parent->children.erase(from_name);
    to_parent->children[to_name] = node;
    if (S_ISDIR(node->mode)) {
        from_parent->nlink--;
        to_parent->nlink++;
    }
    node->ctime = now();
    return 0;
}

int MemoryFilesystem::link(const char* from, const char* to) {
    MemoryFilesystem* fs = self();
    fs->Record("link " + text(from) + " " + text(to));
    std::lock_guard<std::mutex> lock(fs->mutex_);
    std::shared_ptr<Node> node = fs->Resolve(from);
    if (!node) return -ENOENT;
    if (S_ISDIR(node->mode)) return -EPERM;
    std::shared_ptr<Node> parent;
    std::string name;
    int err = fs->ResolveParent(to, &parent, &name);
    if (err) return err;
    if (parent->children.count(name)) return -EEXIST;
    parent->children[name] = node;
    node->nlink++;
    return 0;
}

int MemoryFilesystem::chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
    MemoryFilesystem* fs = self();
    fs->Record("chmod " + text(path));
    std::lock_guard<std::mutex> lock(fs->mutex_);
    std::shared_ptr<Node> node = fs->OpenNode(path, fi);
    if (!node) return -ENOENT;
    node->mode = (node->mode & S_IFMT) | (mode & 07777);
    node->ctime = now();
    return 0;
}

int MemoryFilesystem::chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
    MemoryFilesystem* fs = self();
    fs->Record("chown " + text(path));
    std::lock_guard<std::mutex> lock(fs->mutex_);
    std::shared_ptr<Node> node = fs->OpenNode(path, fi);
    if (!node) return -ENOENT;
    if (uid != (uid_t)-1) node->uid = uid;
    if (gid != (gid_t)-1) node->gid = gid;
    return 0;
}

int MemoryFilesystem::truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    MemoryFilesystem* fs = self();
    fs->Record("truncate " + text(path) + " " + std::to_string(size));
    std::lock_guard<std::mutex> lock(fs->mutex_);
    std::shared_ptr<Node> node = fs->OpenNode(path, fi);
    if (!node) return -ENOENT;
    if (S_ISDIR(node->mode)) return -EISDIR;
    std::unique_lock<std::shared_mutex> data(node->data_lock);
    node->Resize(size);
    node->mtime = node->ctime = now();
    return 0;
}

int MemoryFilesystem::open(const char* path, struct fuse_file_info* fi) {
    MemoryFilesystem* fs = self();
    fs->Record("open " + text(path));
    std::lock_guard<std::mutex> lock(fs->mutex_);
    std::shared_ptr<Node> node = fs->Resolve(path);
    if (!node) return -ENOENT;
    if ((fi->flags & O_TRUNC) && S_ISREG(node->mode)) {
        std::unique_lock<std::shared_mutex> data(node->data_lock);
        node->Resize(0);
        node->mtime = now();
    }
    fi->fh = fs->next_fh_++;
    fs->open_[fi->fh] = node;
    return 0;
}

int MemoryFilesystem::create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    MemoryFilesystem* fs = self();
    fs->Record("create " + text(path));
    std::lock_guard<std::mutex> lock(fs->mutex_);
    std::shared_ptr<Node> parent;
    std::string name;
    int err = fs->ResolveParent(path, &parent, &name);
    if (err) return err;
    auto& slot = parent->children[name];
    if (slot && (fi->flags & O_EXCL)) return -EEXIST;
    if (!slot) slot = fs->NewNode(mode);
    fi->fh = fs->next_fh_++;
    fs->open_[fi->fh] = slot;
    return 0;
}

int MemoryFilesystem::read(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
    MemoryFilesystem* fs = self();
    std::shared_ptr<Node> node;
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
        size_t index = at / kChunk;
        size_t start = at % kChunk;
        size_t n = std::min(kChunk - start, len - done);
        const char* chunk = index < node->chunks.size() && node->chunks[index] ? node->chunks[index].get() : kZeros;
        memcpy(buf + done, chunk + start, n);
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
    std::shared_ptr<Node> node;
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
        size_t index = first + i;
        size_t start = i == 0 ? off % kChunk : 0;
        size_t n = len ? std::min(kChunk - start, len - done) : 0;
        const char* chunk = index < node->chunks.size() && node->chunks[index] ? node->chunks[index].get() : kZeros;
        bufv->buf[i].size = n;
        bufv->buf[i].flags = (enum fuse_buf_flags)0;
        bufv->buf[i].mem = (void*)(chunk + start);
        bufv->buf[i].fd = -1;
        bufv->buf[i].pos = 0;
        done += n;
    }
    *bufp = bufv;
    return (int)len;
}

int MemoryFilesystem::write_buf(const char* path, struct fuse_bufvec* buf, off_t off, struct fuse_file_info* fi) {
    MemoryFilesystem* fs = self();
    std::shared_ptr<Node> node;
    {
        std::lock_guard<std::mutex> lock(fs->mutex_);
        node = fs->OpenNode(path, fi);
    }
    if (!node) return -EBADF;
    size_t size = fuse_buf_size(buf);
    std::unique_lock<std::shared_mutex> data(node->data_lock);
    size_t done = 0;
    while (done < size) {
        size_t at = off + done;
        size_t start = at % kChunk;
        struct fuse_bufvec dst = FUSE_BUFVEC_INIT(std::min(kChunk - start, size - done));
        dst.buf[0].mem = node->Chunk(at / kChunk) + start;
        ssize_t copied = fuse_buf_copy(&dst, buf, (enum fuse_buf_copy_flags)0);
        if (copied < 0) return done ? (int)done : (int)copied;
        if (copied == 0) break;
        done += copied;
    }
    if ((off_t)(off + done) > node->size) node->size = off + done;
    node->mtime = now();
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
    st->f_namemax = 255;
    return 0;
}

int MemoryFilesystem::release(const char* path, struct fuse_file_info* fi) {
    MemoryFilesystem* fs = self();
    fs->Record("release " + text(path));
    std::lock_guard<std::mutex> lock(fs->mutex_);
    auto it = fs->open_.find(fi->fh);
    if (it == fs->open_.end()) return -EBADF;
    if (fi->flock_release) {
        Node& node = *it->second;
        if (node.exclusive && node.exclusive_owner == fi->lock_owner) node.exclusive = false;
        node.shared_owners.erase(fi->lock_owner);
        fs->flock_changed_.notify_all();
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
    std::lock_guard<std::mutex> lock(fs->mutex_);
    std::shared_ptr<Node> node = fs->Resolve(path);
    if (!node) return -ENOENT;
    if (!S_ISDIR(node->mode)) return -ENOTDIR;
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
        std::shared_ptr<Node> node = fs->Resolve(path ? path : "");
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
    fs->want_after_init_ = conn->want;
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
    // Record locks are not enforced here; the library answers conflicts it knows itself.
    if (cmd == F_GETLK) lock->l_type = F_UNLCK;
    return 0;
}

int MemoryFilesystem::utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
    MemoryFilesystem* fs = self();
    fs->Record("utimens " + text(path) + " " + std::to_string(tv[0].tv_nsec) + " " + std::to_string(tv[1].tv_nsec));
    std::lock_guard<std::mutex> lock(fs->mutex_);
    std::shared_ptr<Node> node = fs->OpenNode(path, fi);
    if (!node) return -ENOENT;
    struct timespec current = now();
    if (tv[0].tv_nsec != UTIME_OMIT) node->atime = tv[0].tv_nsec == UTIME_NOW ? current : tv[0];
    if (tv[1].tv_nsec != UTIME_OMIT) {
        std::unique_lock<std::shared_mutex> data(node->data_lock);
        node->mtime = tv[1].tv_nsec == UTIME_NOW ? current : tv[1];
    }
    return 0;
}

int MemoryFilesystem::flock(const char* path, struct fuse_file_info* fi, int op) {
    MemoryFilesystem* fs = self();
    fs->Record("flock " + text(path) + " " + std::to_string(op));
    std::unique_lock<std::mutex> lock(fs->mutex_);
    std::shared_ptr<Node> node = fs->OpenNode(path, fi);
    if (!node) return -ENOENT;
    uint64_t owner = fi->lock_owner;
    int kind = op & ~LOCK_NB;
    auto drop = [&] {
        if (node->exclusive && node->exclusive_owner == owner) node->exclusive = false;
        node->shared_owners.erase(owner);
    };
    if (kind == LOCK_UN) {
        drop();
        fs->flock_changed_.notify_all();
        return 0;
    }
    auto conflicts = [&] {
        if (node->exclusive && node->exclusive_owner != owner) return true;
        if (kind == LOCK_EX) {
            for (uint64_t other : node->shared_owners) {
                if (other != owner) return true;
            }
        }
        return false;
    };
    if (conflicts()) {
        if (op & LOCK_NB) return -EWOULDBLOCK;
        if (!fs->flock_changed_.wait_for(lock, std::chrono::seconds(kFlockWaitSeconds), [&] { return !conflicts(); }))
            return -EINTR;
    }
    drop();
    if (kind == LOCK_EX) {
        node->exclusive = true;
        node->exclusive_owner = owner;
    } else {
        node->shared_owners.insert(owner);
    }
    return 0;
}

}  // namespace fuselib_test
