#include "client/cache_space_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "client/block_cache.h"
#include "client/cache_file_manager.h"
#include "client/cache_path.h"
#include "client/file_manager.h"
#include "client/testing/file_handle_peer.h"
#include "client/testing/memory_backend.h"
#include "client/testing/request_keys.h"
#include "common/closure_helper.h"

namespace tovrafs {
namespace {

const int64_t kMiB = 1 << 20;
const int64_t kGiB = 1LL << 30;

TEST(CacheSpaceDecisionTest, LevelsFollowTheDeviceAndTheCache) {
    google::FlagSaver saver;
    const int64_t total = 100 * kGiB;
    const struct {
        int64_t free_bytes;
        int64_t used;
        GcType type;
        bool no_space;
    } cases[] = {
        {50 * kGiB, kGiB, GC_TYPE_NONE, false},
        {15 * kGiB, kGiB, GC_TYPE_MINOR, false},  // exactly 85 % used is not below 85 %
        {5 * kGiB, kGiB, GC_TYPE_MAJOR, true},
        {50 * kGiB, 4831838209, GC_TYPE_MAJOR, true},  // one byte over 90 % of the cache limit
        {50 * kGiB, 4700000000, GC_TYPE_MINOR, false},
        {kMiB + 50 * kGiB, 4563402751, GC_TYPE_NONE, false},
    };
    for (const auto& c : cases) {
        bool no_space = !c.no_space;
        EXPECT_EQ(c.type, CacheSpaceManager::decide(total, c.free_bytes, c.used, &no_space))
            << c.free_bytes << " " << c.used;
        EXPECT_EQ(c.no_space, no_space) << c.free_bytes << " " << c.used;
    }
    EXPECT_STREQ("GC_TYPE_MINOR", gc_type_name(GC_TYPE_MINOR));
    EXPECT_STREQ("GC_TYPE_UNKNOW", gc_type_name(static_cast<GcType>(7)));
}

// A small tmpfs mounted for one test and unmounted whatever happens.
class SmallTmpfs {
public:
    explicit SmallTmpfs(int64_t size_bytes) {
        char dir[] = "/tmp/cache_space_test.XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            _reason = "mkdtemp failed";
            return;
        }
        _dir = dir;
        const std::string options = "size=" + std::to_string(size_bytes) + ",mode=0700";
        if (mount("tmpfs", _dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            _reason = std::string("cannot mount a tmpfs (root needed): ") + strerror(errno);
            return;
        }
        _mounted = true;
    }
    ~SmallTmpfs() {
        if (_mounted) {
            umount2(_dir.c_str(), MNT_DETACH);
        }
        if (!_dir.empty()) {
            rmdir(_dir.c_str());
        }
    }
    bool mounted() const { return _mounted; }
    const std::string& reason() const { return _reason; }
    const std::string& dir() const { return _dir; }

private:
    std::string _dir;
    std::string _reason;
    bool _mounted = false;
};

bool fill(const std::string& path, int64_t size) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0) {
        return false;
    }
    const std::string chunk(kMiB, 'f');
    bool ok = true;
    for (int64_t left = size; left > 0 && ok; left -= kMiB) {
        ok = write(fd, chunk.data(), std::min<int64_t>(left, kMiB)) > 0;
    }
    close(fd);
    return ok;
}

// On a 16 MiB tmpfs, with 1 MiB slices of 256 KiB blocks: an open file's evicted blocks fill
// slice cache files; the level climbs with the device usage, writers wait at GC_TYPE_MAJOR, and
// collection drops the cache files of stored slices until the usage falls back.
TEST(CacheSpaceTmpfsTest, LevelsWaitingWritersAndCollection) {
    SmallTmpfs tmpfs(16 * kMiB);
    if (!tmpfs.mounted()) {
        GTEST_SKIP() << tmpfs.reason();
    }
    google::FlagSaver saver;
    FLAGS_tovrafs_client_data_cache_path = tmpfs.dir() + "/";
    FLAGS_tovrafs_client_data_cache_path_internal =
        tmpfs.dir() + "/5a5a5a5a-0000-4000-8000-000000000001";
    FLAGS_tovrafs_client_data_min_free_size = 1;
    FLAGS_tovrafs_cmode_upload_slice_size = kMiB;
    FLAGS_tovrafs_cmode_client_block_size = 256 * 1024;
    ASSERT_EQ(0, FileHandle::validate_geometry());
    ASSERT_EQ(0, CacheFileManager::GetInstance()->start());
    MemoryBackend backend;
    g_backend_client = &backend;
    CacheSpaceManager* space = CacheSpaceManager::GetInstance();
    FileManager* table = FileManager::GetInstance();

    // The test makes every check itself: the periodic one is an hour away.
    FLAGS_tovrafs_client_data_gc_interval_ms = 3600 * 1000;
    ASSERT_EQ(0, space->start());
    EXPECT_EQ(GC_TYPE_NONE, space->gc_type());

    const std::string apath = "/ns/cached";
    const TovraRequestKey key = make_request_key(apath, 1, 1);
    Attribute attr(false, OBJECT_TYPE_NORMAL);
    attr.ino = 42;
    attr.mode = S_IFREG | 0644;
    backend.put(apath, attr);
    int fd = -1;
    ASSERT_TRUE(table->open_core(key, attr, O_RDWR, &fd, false, false).ok());
    std::string data(4 * kMiB, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7 + i / 1000);
    }
    base::IOBuf buf;
    buf.append(data);
    ASSERT_TRUE(table->write(key, fd, 0, buf).ok());
    FileHandlePtr fh = table->get_file_handle(apath);
    // Eviction: every block goes into its slice's cache file and leaves memory.
    for (int64_t off = 0; off < 4 * kMiB; off += 256 * 1024) {
        SynchronizedClosure done;
        fh->flush_block(off, &done);
        done.wait();
    }
    EXPECT_TRUE(FileHandleTestPeer::blocks(fh.get()).empty());
    for (int i = 0; i < 4; ++i) {
        const auto slice = FileHandleTestPeer::slice(fh.get(), i);
        EXPECT_GE(slice.fd, 0);
        EXPECT_EQ(0600u, [&]() {
            struct stat st;
            stat(slice.cache_path.c_str(), &st);
            return st.st_mode & 07777;
        }());
    }
    base::IOBuf back;
    DataSource source;
    ASSERT_TRUE(table->read(key, fd, 0, data.size(), back, &source).ok());
    EXPECT_TRUE(back.to_string() == data);
    EXPECT_EQ(0, backend.call_count(BackendOp::READ));
    // Collection only drops what the bucket holds.
    FileHandleTestPeer::mark_stored(fh.get());

    // About 14.5 MiB of 16 used: above 85 %, below 90 %.
    ASSERT_TRUE(fill(tmpfs.dir() + "/filler", 10 * kMiB));
    space->check_space();
    EXPECT_EQ(GC_TYPE_MINOR, space->gc_type());
    EXPECT_FALSE(space->no_space());
    for (int i = 0; i < 100 && space->gc_type() != GC_TYPE_NONE; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        space->check_space();
    }
    EXPECT_EQ(GC_TYPE_NONE, space->gc_type());
    // Slices 0 to 2 lost their cache files; slice 3, the one holding the end, kept its file.
    for (int i = 0; i < 3; ++i) {
        const auto slice = FileHandleTestPeer::slice(fh.get(), i);
        EXPECT_EQ(-1, slice.fd) << i;
        EXPECT_EQ(0u, slice.status_word) << i;
    }
    EXPECT_GE(FileHandleTestPeer::slice(fh.get(), 3).fd, 0);
    EXPECT_LT(space->cache_used_size(), 2 * kMiB);

    // Above 90 %: no space, and writers wait until a later check finds room.
    ASSERT_TRUE(fill(tmpfs.dir() + "/filler2", 4 * kMiB));
    space->check_space();
    EXPECT_EQ(GC_TYPE_MAJOR, space->gc_type());
    EXPECT_TRUE(space->no_space());
    std::atomic<bool> written{false};
    std::thread writer([&]() {
        base::IOBuf more;
        more.append("tail");
        EXPECT_TRUE(table->write(key, fd, 4 * kMiB, more).ok());
        written = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(written.load());
    unlink((tmpfs.dir() + "/filler2").c_str());
    for (int i = 0; i < 100 && space->gc_type() != GC_TYPE_NONE; ++i) {
        space->check_space();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(space->no_space());
    for (int i = 0; i < 300 && !written.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(written.load());
    writer.join();

    FileHandleTestPeer::mark_stored(fh.get());
    EXPECT_TRUE(table->close(key, fd).ok());
    EXPECT_TRUE(FileHandleTestPeer::wait_stale(fh.get()));
    fh = nullptr;
    space->set_stopping();
    EXPECT_EQ(0, CacheFileManager::GetInstance()->stop());
    g_backend_client = nullptr;
    FLAGS_tovrafs_cmode_upload_slice_size = 64 * kMiB;
    FLAGS_tovrafs_cmode_client_block_size = 4 * 1024 * 1024;
    FileHandle::validate_geometry();
}

// The open-file table starts the three cache managers: the process directory is locked, idle
// written blocks are evicted by the timer into slice cache files, and stop removes the directory.
TEST(CacheManagersStartTest, StartEvictsIdleBlocksAndStopRemovesTheDirectory) {
    SmallTmpfs tmpfs(64 * kMiB);
    if (!tmpfs.mounted()) {
        GTEST_SKIP() << tmpfs.reason();
    }
    google::FlagSaver saver;
    FLAGS_tovrafs_client_data_cache_path = tmpfs.dir();
    set_cache_paths("/");
    const std::string dir = FLAGS_tovrafs_client_data_cache_path_internal;
    MemoryBackend backend;
    g_backend_client = &backend;
    FileManager* table = FileManager::GetInstance();
    ASSERT_EQ(0, table->start());
    const std::string lock = "flock -n '" + dir + "/LOCK' true";
    EXPECT_NE(0, system(lock.c_str()));

    const std::string apath = "/ns/idle";
    const TovraRequestKey key = make_request_key(apath, 1, 1);
    Attribute attr(false, OBJECT_TYPE_NORMAL);
    attr.mode = S_IFREG | 0644;
    backend.put(apath, attr);
    backend.lookup(apath, &attr);
    int fd = -1;
    ASSERT_TRUE(table->open_core(key, attr, O_RDWR, &fd, false, false).ok());
    base::IOBuf buf;
    buf.append(std::string(kMiB, 'i'));
    ASSERT_TRUE(table->write(key, fd, 0, buf).ok());
    FileHandlePtr fh = table->get_file_handle(apath);
    for (int i = 0; i < 500 && !FileHandleTestPeer::blocks(fh.get()).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(FileHandleTestPeer::blocks(fh.get()).empty());
    EXPECT_GE(FileHandleTestPeer::slice(fh.get(), 0).fd, 0);
    base::IOBuf back;
    DataSource source;
    ASSERT_TRUE(table->read(key, fd, 0, kMiB, back, &source).ok());
    EXPECT_EQ(std::string(kMiB, 'i'), back.to_string());

    FileHandleTestPeer::mark_stored(fh.get());
    // The close of an unchanged file finishes in the background; the directory goes once it has.
    EXPECT_TRUE(table->close(key, fd).ok());
    EXPECT_TRUE(FileHandleTestPeer::wait_stale(fh.get()));
    fh = nullptr;
    EXPECT_EQ(0, table->stop());
    struct stat st;
    EXPECT_NE(0, stat(dir.c_str(), &st));
    g_backend_client = nullptr;
    // The block cache is never stopped; an hour between passes keeps its timer from evicting the
    // blocks of later tests in this process (the timer takes the new period after its next run).
    FLAGS_tovrafs_client_block_gc_interval_ms = 3600 * 1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace tovrafs
