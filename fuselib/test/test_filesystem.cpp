#include "fuselib/test/test_filesystem.h"

#include <errno.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace fuselib_test {
namespace {

const double kTimeout = 1.0;
const fuse_ino_t kFirstFile = 2;

}  // namespace

TestFilesystem::TestFilesystem(std::string content) : content_(std::move(content)) {
    ops_.init = init;
    ops_.lookup = lookup;
    ops_.forget = forget;
    ops_.forget_multi = forget_multi;
    ops_.getattr = getattr;
    ops_.open = open;
    ops_.read = read;
    ops_.readdir = readdir;
    ops_.write_buf = write_buf;
}

TestFilesystem* TestFilesystem::self(fuse_req_t req) {
    return static_cast<TestFilesystem*>(fuse_req_userdata(req));
}

void TestFilesystem::NoteThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.insert((pid_t)syscall(SYS_gettid));
}

bool TestFilesystem::Stat(fuse_ino_t ino, struct stat* st) const {
    memset(st, 0, sizeof(*st));
    st->st_ino = ino;
    if (ino == FUSE_ROOT_ID) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return true;
    }
    if (ino >= kFirstFile && ino < kFirstFile + kFileCount) {
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = content_.size();
        return true;
    }
    return false;
}

void TestFilesystem::init(void* userdata, fuse_conn_info* conn) {
    (void)conn;
    TestFilesystem* fs = static_cast<TestFilesystem*>(userdata);
    std::lock_guard<std::mutex> lock(fs->mutex_);
    fs->init_called_ = true;
}

void TestFilesystem::lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    TestFilesystem* fs = self(req);
    fs->NoteThread();
    for (int i = 0; i < kFileCount; i++) {
        if (parent == FUSE_ROOT_ID && FileName(i) == name) {
            fuse_entry_param e{};
            e.ino = kFirstFile + i;
            e.attr_timeout = kTimeout;
            e.entry_timeout = kTimeout;
            fs->Stat(e.ino, &e.attr);
            fuse_reply_entry(req, &e);
            return;
        }
    }
    fuse_reply_err(req, ENOENT);
}

void TestFilesystem::forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    (void)ino;
    TestFilesystem* fs = self(req);
    fs->NoteThread();
    {
        std::lock_guard<std::mutex> lock(fs->mutex_);
        fs->forgotten_ += nlookup;
    }
    fuse_reply_none(req);
}

void TestFilesystem::forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    TestFilesystem* fs = self(req);
    fs->NoteThread();
    {
        std::lock_guard<std::mutex> lock(fs->mutex_);
        for (size_t i = 0; i < count; i++) fs->forgotten_ += forgets[i].nlookup;
    }
    fuse_reply_none(req);
}

void TestFilesystem::getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    (void)fi;
    TestFilesystem* fs = self(req);
    fs->NoteThread();
    struct stat st;
    if (!fs->Stat(ino, &st)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_reply_attr(req, &st, kTimeout);
}

void TestFilesystem::open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    TestFilesystem* fs = self(req);
    fs->NoteThread();
    struct stat st;
    if (!fs->Stat(ino, &st)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    fi->direct_io = 1;
    fuse_reply_open(req, fi);
}

void TestFilesystem::read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    (void)ino;
    (void)fi;
    TestFilesystem* fs = self(req);
    fs->NoteThread();
    {
        std::unique_lock<std::mutex> lock(fs->mutex_);
        fs->reads_++;
        fs->read_threads_.insert((pid_t)syscall(SYS_gettid));
        if (fs->holding_) {
            fs->held_++;
            fs->changed_.notify_all();
            fs->changed_.wait_for(lock, std::chrono::seconds(30), [fs] { return !fs->holding_; });
            fs->held_--;
        }
    }
    const std::string& data = fs->content_;
    size_t start = (size_t)off < data.size() ? (size_t)off : data.size();
    size_t length = std::min(size, data.size() - start);
    fuse_reply_buf(req, data.data() + start, length);
}

void TestFilesystem::readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    (void)fi;
    TestFilesystem* fs = self(req);
    fs->NoteThread();
    if (ino != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    std::vector<std::pair<std::string, fuse_ino_t>> entries = {{".", FUSE_ROOT_ID}, {"..", FUSE_ROOT_ID}};
    for (int i = 0; i < kFileCount; i++) entries.emplace_back(FileName(i), kFirstFile + i);

    std::string page(size, '\0');
    size_t used = 0;
    for (size_t i = off; i < entries.size(); i++) {
        struct stat st;
        fs->Stat(entries[i].second, &st);
        size_t need = fuse_add_direntry(req, &page[used], size - used, entries[i].first.c_str(), &st, i + 1);
        if (need > size - used) break;
        used += need;
    }
    fuse_reply_buf(req, page.data(), used);
}

void TestFilesystem::write_buf(fuse_req_t req, fuse_ino_t ino, fuse_bufvec* bufv, off_t off, fuse_file_info* fi) {
    (void)ino;
    (void)off;
    (void)fi;
    TestFilesystem* fs = self(req);
    fs->NoteThread();
    bool spliced = (bufv->buf[0].flags & FUSE_BUF_IS_FD) != 0;
    std::string data(fuse_buf_size(bufv), '\0');
    fuse_bufvec dst = FUSE_BUFVEC_INIT(data.size());
    dst.buf[0].mem = &data[0];
    ssize_t copied = fuse_buf_copy(&dst, bufv, (fuse_buf_copy_flags)0);
    if (copied < 0) {
        fuse_reply_err(req, (int)-copied);
        return;
    }
    data.resize(copied);
    {
        std::lock_guard<std::mutex> lock(fs->mutex_);
        fs->last_write_ = data;
        fs->last_write_spliced_ = spliced;
    }
    fuse_reply_write(req, copied);
}

std::string TestFilesystem::last_write() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_write_;
}

bool TestFilesystem::last_write_spliced() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_write_spliced_;
}

void TestFilesystem::HoldReads() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
}

void TestFilesystem::ReleaseReads() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
    changed_.notify_all();
}

bool TestFilesystem::WaitForHeldReads(int count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return held_ >= count; });
}

int TestFilesystem::reads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
}

size_t TestFilesystem::serving_threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
}

std::set<pid_t> TestFilesystem::read_threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return read_threads_;
}

uint64_t TestFilesystem::forgotten_lookups() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return forgotten_;
}

bool TestFilesystem::init_called() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return init_called_;
}

}  // namespace fuselib_test
