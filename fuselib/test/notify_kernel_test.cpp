// Notifications through the real kernel: a low-level file system whose one file the kernel may
// cache for long changes what it serves and tells the kernel with inval entry and inval inode,
// pushes data into the kernel's cache with store and fetches it back with retrieve. They need root
// and /dev/fuse, and skip elsewhere; the mount is taken down even when a test fails.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "fuselib/include/fuse_lowlevel.h"
#include "fuselib/test/mounted_filesystem.h"

namespace {

using fuselib_test::MountedFilesystem;

const fuse_ino_t kFile = 2;
const char kName[] = "cached";
const double kCacheSeconds = 100.0;
const int kWaitMs = 10000;

// The root directory holding one file, "cached" (inode 2), whose name, attributes and data the
// kernel may keep for long: it learns of changes only through notifications. Thread-safe.
class CachingFilesystem {
public:
    explicit CachingFilesystem(std::string content) : content_(std::move(content)) {
        ops_.lookup = lookup;
        ops_.getattr = getattr;
        ops_.open = open;
        ops_.read = read;
        ops_.retrieve_reply = retrieve_reply;
    }
    const fuse_lowlevel_ops& ops() const { return ops_; }

    void SetPresent(bool present) {
        std::lock_guard<std::mutex> lock(mutex_);
        present_ = present;
    }
    void SetContent(const std::string& content) {
        std::lock_guard<std::mutex> lock(mutex_);
        content_ = content;
    }
    int reads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return reads_;
    }
    // Waits for the answer to the retrieve with cookie; false when none came within timeout_ms.
    bool WaitForRetrieved(void* cookie, std::string* data, off_t* offset) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!retrieved_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return retrieved_cookie_ == cookie; }))
            return false;
        *data = retrieved_data_;
        *offset = retrieved_offset_;
        return true;
    }

private:
    static CachingFilesystem* self(fuse_req_t req) { return static_cast<CachingFilesystem*>(fuse_req_userdata(req)); }

    bool Stat(fuse_ino_t ino, struct stat* st) {
        memset(st, 0, sizeof(*st));
        st->st_ino = ino;
        if (ino == FUSE_ROOT_ID) {
            st->st_mode = S_IFDIR | 0755;
            st->st_nlink = 2;
            return true;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (ino != kFile || !present_) return false;
        st->st_mode = S_IFREG | 0644;
        st->st_nlink = 1;
        st->st_size = content_.size();
        return true;
    }

    static void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
        fuse_entry_param e;
        memset(&e, 0, sizeof(e));
        if (parent != FUSE_ROOT_ID || strcmp(name, kName) != 0 || !self(req)->Stat(kFile, &e.attr)) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        e.ino = kFile;
        e.attr_timeout = kCacheSeconds;
        e.entry_timeout = kCacheSeconds;
        fuse_reply_entry(req, &e);
    }
    static void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        struct stat st;
        if (!self(req)->Stat(ino, &st)) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        fuse_reply_attr(req, &st, kCacheSeconds);
    }
    static void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        fi->keep_cache = 1;
        fuse_reply_open(req, fi);
    }
    static void read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
        CachingFilesystem* fs = self(req);
        std::string data;
        {
            std::lock_guard<std::mutex> lock(fs->mutex_);
            fs->reads_++;
            if ((size_t)off < fs->content_.size()) data = fs->content_.substr(off, size);
        }
        fuse_reply_buf(req, data.data(), data.size());
    }
    static void retrieve_reply(fuse_req_t req, void* cookie, fuse_ino_t ino, off_t offset, fuse_bufvec* bufv) {
        CachingFilesystem* fs = self(req);
        std::string data(fuse_buf_size(bufv), '\0');
        fuse_bufvec dst = FUSE_BUFVEC_INIT(data.size());
        dst.buf[0].mem = &data[0];
        ssize_t copied = fuse_buf_copy(&dst, bufv, (fuse_buf_copy_flags)0);
        data.resize(copied > 0 ? copied : 0);
        {
            std::lock_guard<std::mutex> lock(fs->mutex_);
            fs->retrieved_cookie_ = cookie;
            fs->retrieved_data_ = data;
            fs->retrieved_offset_ = offset;
        }
        fs->retrieved_.notify_all();
        fuse_reply_none(req);
    }

    fuse_lowlevel_ops ops_{};
    mutable std::mutex mutex_;
    std::condition_variable retrieved_;
    std::string content_;
    bool present_ = true;
    int reads_ = 0;
    void* retrieved_cookie_ = nullptr;
    std::string retrieved_data_;
    off_t retrieved_offset_ = 0;
};

class NotifyKernelTest : public testing::Test {
protected:
    void SetUp() override {
        std::string why = MountedFilesystem::WhyNotMountable();
        if (!why.empty()) GTEST_SKIP() << why;
        mounted_.reset(new MountedFilesystem(fs_.ops(), &fs_, MountedFilesystem::Options()));
        ASSERT_TRUE(mounted_->Start());
    }

    std::string Path() const { return mounted_->path(kName); }
    fuse_session* session() const { return mounted_->session(); }
    // What reading the file shows; "error N" when it fails.
    std::string Read() {
        int fd = ::open(Path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd == -1) return "error " + std::to_string(errno);
        char buf[256];
        ssize_t n = pread(fd, buf, sizeof(buf), 0);
        int err = errno;
        close(fd);
        return n < 0 ? "error " + std::to_string(err) : std::string(buf, n);
    }
    int StatErrno() {
        struct stat st;
        return stat(Path().c_str(), &st) == 0 ? 0 : errno;
    }

    CachingFilesystem fs_{"first words\n"};
    std::unique_ptr<MountedFilesystem> mounted_;
};

TEST_F(NotifyKernelTest, InvalEntryMakesTheKernelLookTheNameUpAgain) {
    ASSERT_EQ(0, StatErrno());
    fs_.SetPresent(false);
    EXPECT_EQ(0, StatErrno()) << "the kernel still holds the name";
    EXPECT_EQ(0, fuse_lowlevel_notify_inval_entry(session(), FUSE_ROOT_ID, kName, strlen(kName)));
    EXPECT_EQ(ENOENT, StatErrno());
}

TEST_F(NotifyKernelTest, InvalInodeDropsCachedData) {
    EXPECT_EQ("first words\n", Read());
    EXPECT_EQ(1, fs_.reads());
    fs_.SetContent("other words\n");
    EXPECT_EQ("first words\n", Read()) << "served from the kernel's cache";
    EXPECT_EQ(1, fs_.reads());
    EXPECT_EQ(0, fuse_lowlevel_notify_inval_inode(session(), kFile, 0, 0));
    EXPECT_EQ("other words\n", Read());
    EXPECT_EQ(2, fs_.reads());
}

TEST_F(NotifyKernelTest, StorePushesDataThatRetrieveFetchesBack) {
    ASSERT_EQ(0, StatErrno()) << "store needs the inode in the kernel's cache";
    std::string pushed = "pushed data\n";
    fuse_bufvec bufv = FUSE_BUFVEC_INIT(pushed.size());
    bufv.buf[0].mem = &pushed[0];
    EXPECT_EQ(0, fuse_lowlevel_notify_store(session(), kFile, 0, &bufv, (fuse_buf_copy_flags)0));
    EXPECT_EQ(pushed, Read());
    EXPECT_EQ(0, fs_.reads()) << "the kernel read nothing from the file system";

    int cookie = 0;
    EXPECT_EQ(0, fuse_lowlevel_notify_retrieve(session(), kFile, pushed.size(), 0, &cookie));
    std::string retrieved;
    off_t offset = -1;
    ASSERT_TRUE(fs_.WaitForRetrieved(&cookie, &retrieved, &offset)) << "the kernel answered the retrieve";
    EXPECT_EQ(pushed, retrieved);
    EXPECT_EQ(0, offset);
}

}  // namespace
