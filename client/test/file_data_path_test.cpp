// Reads and writes of open files through the open-file table, against the in-memory backend.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "client/block_cache.h"
#include "client/cache_file_manager.h"
#include "client/cache_path.h"
#include "client/file_manager.h"
#include "client/testing/file_handle_peer.h"
#include "client/cache_space_manager.h"
#include "client/testing/memory_backend.h"
#include "client/testing/request_keys.h"
#include "common/closure_helper.h"
#include "common/zthread_runner.h"
#include "common/config.h"
#include "proto/error_codes.h"

DECLARE_int32(tovrafs_wait_zobs_sync_ms);

namespace tovrafs {
namespace {

const int64_t kMiB = 1 << 20;
const uint64_t kNs = 601;

TovraRequestKey key_of(const std::string& apath) { return make_request_key(apath, kNs, 3); }

// A byte pattern that differs at every offset of a block and between blocks.
std::string pattern(size_t size, size_t seed = 0) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>((i + seed) * 131 + (i + seed) / 4093);
    }
    return data;
}

base::IOBuf buf_of(const std::string& data) {
    base::IOBuf buf;
    buf.append(data);
    return buf;
}

// The process's open-file table over an in-memory backend and a private cache directory; every
// test's files are marked stored and closed at the end.
class FileDataPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        _flags.reset(new google::FlagSaver);
        char dir[] = "/tmp/file_data_path_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        _dir = dir;
        FLAGS_tovrafs_client_data_cache_path = _dir + "/";
        FLAGS_tovrafs_client_data_cache_path_internal = _dir + "/process";
        g_backend_client = &_backend;
        ASSERT_EQ(0, CacheFileManager::GetInstance()->start());
    }
    void TearDown() override {
        std::vector<FileHandlePtr> handles;
        for (const auto& entry : _opened) {
            FileHandlePtr handle = table()->get_file_handle(entry.first);
            if (handle != nullptr) {
                FileHandleTestPeer::mark_stored(handle.get());
                handles.push_back(handle);
            }
        }
        EXPECT_TRUE(table()->close_all().ok());
        for (const FileHandlePtr& handle : handles) {
            EXPECT_TRUE(FileHandleTestPeer::wait_stale(handle.get()));
        }
        EXPECT_TRUE(table()->wait_background_closes(60000));
        g_backend_client = nullptr;
        EXPECT_EQ(0, CacheFileManager::GetInstance()->stop());
        base::DeleteFile(base::FilePath(_dir), true);
        _flags.reset();
        // Tests that fix a small geometry leave the default one for the next.
        FileHandle::validate_geometry();
    }

    static FileManager* table() { return FileManager::GetInstance(); }
    FileHandlePtr handle(const std::string& apath) { return table()->get_file_handle(apath); }

    // Stores a file with content in the backend (etag "v1").
    Attribute Store(const std::string& apath, const std::string& content) {
        Attribute attr(false, OBJECT_TYPE_NORMAL);
        attr.mode = S_IFREG | 0644;
        _backend.put(apath, attr);
        _backend.set_content(apath, content, "v1");
        _backend.lookup(apath, &attr);
        return attr;
    }
    // Opens apath (stored empty first when the backend has no entry); the new fd, or -1.
    int Open(const std::string& apath, int flags = O_RDWR) {
        Attribute attr;
        if (!_backend.lookup(apath, &attr)) {
            attr = Store(apath, "");
        }
        return OpenWith(apath, attr, flags);
    }
    int OpenWith(const std::string& apath, const Attribute& attr, int flags = O_RDWR) {
        int fd = -1;
        base::Status st = table()->open_core(key_of(apath), attr, flags, &fd, false, false);
        EXPECT_TRUE(st.ok()) << apath << ": " << st;
        _opened[apath] = true;
        return fd;
    }
    base::Status Write(const std::string& apath, int fd, int64_t offset, const std::string& data) {
        return table()->write(key_of(apath), fd, offset, buf_of(data));
    }
    std::string Read(const std::string& apath, int fd, int64_t offset, size_t size,
                     base::Status* status = nullptr) {
        base::IOBuf buf;
        DataSource source = DATA_SOURCE_LOCAL;
        base::Status st = table()->read(key_of(apath), fd, offset, size, buf, &source);
        if (status != nullptr) {
            *status = st;
        } else {
            EXPECT_TRUE(st.ok()) << st;
        }
        return buf.to_string();
    }
    uint64_t Size(const std::string& apath) {
        Attribute attr;
        EXPECT_TRUE(table()->getattr(key_of(apath), &attr).ok());
        return static_cast<uint64_t>(attr.size);
    }

    std::string _dir;
    MemoryBackend _backend;
    std::map<std::string, bool> _opened;
    std::unique_ptr<google::FlagSaver> _flags;
};

TEST_F(FileDataPathTest, TenMiBRoundTrip) {
    const std::string apath = "/ns/round_trip";
    const int fd = Open(apath);
    ASSERT_GE(fd, FileManager::MIN_FD_VALUE);
    EXPECT_EQ(FileManager::get_shard(apath), (fd - FileManager::MIN_FD_VALUE) % 256);

    const std::string data = pattern(10 * kMiB);
    const size_t piece = 333333;  // writes that cross client-block boundaries
    for (size_t off = 0; off < data.size(); off += piece) {
        ASSERT_TRUE(Write(apath, fd, off, data.substr(off, piece)).ok()) << off;
    }
    EXPECT_EQ(data.size(), Size(apath));
    EXPECT_TRUE(Read(apath, fd, 0, data.size()) == data);
    std::string pieces;
    for (size_t off = 0; off < data.size(); off += kMiB + 5) {
        pieces += Read(apath, fd, off, kMiB + 5);
    }
    EXPECT_TRUE(pieces == data);
    EXPECT_EQ(data.substr(10 * kMiB - 7), Read(apath, fd, 10 * kMiB - 7, 100));

    // Three client blocks of 4 MiB, all written, all in slice 0.
    const auto blocks = FileHandleTestPeer::blocks(handle(apath).get());
    ASSERT_EQ(3u, blocks.size());
    EXPECT_EQ(4 * kMiB, blocks.at(0).first);
    EXPECT_EQ(2 * kMiB, blocks.at(8 * kMiB).first);
    EXPECT_TRUE(FileHandleTestPeer::slice(handle(apath).get(), 0).changed);
    EXPECT_EQ(0, _backend.call_count(BackendOp::READ));

    // The only copy of the data is in memory and this namespace has no object store: neither a
    // flush nor the close may claim success, and both keep everything.
    EXPECT_EQ(EIO, table()->flush(key_of(apath), fd, true).error_code());
    EXPECT_EQ(EIO, table()->close(key_of(apath), fd).error_code());
    EXPECT_TRUE(Read(apath, fd, 0, data.size()) == data);
    FileHandlePtr fh = handle(apath);
    FileHandleTestPeer::mark_stored(fh.get());
    const int64_t before = BlockCacheManager::GetInstance()->total_size();
    EXPECT_TRUE(table()->close(key_of(apath), fd).ok());
    EXPECT_TRUE(handle(apath) == nullptr);
    ASSERT_TRUE(FileHandleTestPeer::wait_stale(fh.get()));
    EXPECT_EQ(before - 10 * kMiB, BlockCacheManager::GetInstance()->total_size());
}

// With a memory limit far below the data, writers wait while eviction moves blocks into the
// slice cache files, and everything reads back from there.
TEST_F(FileDataPathTest, WritesBeyondTheMemoryLimitGoThroughTheCacheFiles) {
    FLAGS_tovrafs_client_block_cache_max = 8 * kMiB;
    const std::string apath = "/ns/evicted";
    const int fd = Open(apath);
    const std::string data = pattern(32 * kMiB, 3);
    for (size_t off = 0; off < data.size(); off += kMiB) {
        ASSERT_TRUE(Write(apath, fd, off, data.substr(off, kMiB)).ok()) << off;
    }
    EXPECT_LE(BlockCacheManager::GetInstance()->total_size(), 8 * kMiB + kMiB);
    EXPECT_GE(FileHandleTestPeer::slice(handle(apath).get(), 0).fd, 0);
    EXPECT_TRUE(Read(apath, fd, 0, data.size()) == data);
    EXPECT_EQ(0, _backend.call_count(BackendOp::READ));
}

// Eviction of a block that needs no flush (past the end, or of a slice the bucket holds whole):
// its completion takes the handle's mutex to clear the block's mark, so it must not run while
// flush_block still holds that mutex. It once did, and the evicting zthread then waited on itself
// forever with the mutex held, stalling every later read, write and flush of the file.
TEST_F(FileDataPathTest, EvictionOfABlockWithNothingToFlushCompletes) {
    const std::string apath = "/ns/evicted";
    const int fd = Open(apath);
    const std::string data = pattern(kMiB, 9);
    ASSERT_TRUE(Write(apath, fd, 0, data).ok());
    FileHandlePtr fh = handle(apath);
    FileHandleTestPeer::mark_stored(fh.get());
    struct Case {
        const char* what;
        int64_t off;
    } const cases[] = {{"a block of a stored slice", 0}, {"a block past the end", 64 * kMiB}};
    for (const Case& c : cases) {
        // Evicted from a zthread, as the manager does, so that a stuck eviction fails the wait.
        SynchronizedClosure done;
        FileHandle* const evicting = fh.get();
        const int64_t off = c.off;
        run_in_zthread([evicting, off, &done]() { evicting->flush_block(off, &done); });
        timespec due;
        clock_gettime(CLOCK_REALTIME, &due);
        due.tv_sec += 10;
        if (done.timed_wait(due) != 0) {
            // The handle's mutex stays taken: closing the file at the end would wait forever.
            ADD_FAILURE() << "the eviction of " << c.what << " never completed";
            std::abort();
        }
    }
    EXPECT_TRUE(FileHandleTestPeer::blocks(fh.get()).empty()) << "the stored block was freed";
    _backend.set_content(apath, data, "v1");
    EXPECT_TRUE(Read(apath, fd, 0, data.size()) == data);
}

// Disk-space collection of one handle, with 1 MiB slices: only slices before the one holding the
// end are visited, and only cache files of slices whose data the bucket holds are dropped.
TEST_F(FileDataPathTest, CollectionDropsOnlyStoredSlices) {
    FLAGS_tovrafs_cmode_upload_slice_size = kMiB;
    FLAGS_tovrafs_cmode_client_block_size = 256 * 1024;
    ASSERT_EQ(0, FileHandle::validate_geometry());
    const std::string apath = "/ns/collected";
    const int fd = Open(apath);
    std::string data = pattern(4 * kMiB, 5);
    ASSERT_TRUE(Write(apath, fd, 0, data).ok());
    FileHandlePtr fh = handle(apath);
    for (int64_t off = 0; off < 4 * kMiB; off += 256 * 1024) {
        SynchronizedClosure done;
        fh->flush_block(off, &done);
        done.wait();
    }
    // The commit that the uploader would make: the bucket holds the file as written.
    FileHandleTestPeer::mark_stored(fh.get());
    _backend.set_content(apath, data, "v1");

    // A change anywhere makes every slice part of the next upload: nothing may go at either
    // level, and until uploads exist the heavier level only flushes the written block.
    ASSERT_TRUE(Write(apath, fd, kMiB + 5, "0123456789").ok());
    data.replace(kMiB + 5, 10, "0123456789");
    for (GcType type : {GC_TYPE_MINOR, GC_TYPE_MAJOR}) {
        SynchronizedClosure done;
        fh->gc_cache(type, &done);
        ASSERT_EQ(0, done.wait());
        for (int i = 0; i < 4; ++i) {
            EXPECT_GE(FileHandleTestPeer::slice(fh.get(), i).fd, 0) << gc_type_name(type) << i;
        }
    }
    EXPECT_TRUE(FileHandleTestPeer::slice(fh.get(), 1).changed);
    EXPECT_EQ(0u, FileHandleTestPeer::blocks(fh.get()).at(kMiB).second);  // flushed

    FileHandleTestPeer::mark_stored(fh.get());
    _backend.set_content(apath, data, "v1");
    SynchronizedClosure minor;
    fh->gc_cache(GC_TYPE_MINOR, &minor);
    ASSERT_EQ(0, minor.wait());
    for (int i = 0; i < 3; ++i) {
        const auto slice = FileHandleTestPeer::slice(fh.get(), i);
        EXPECT_EQ(-1, slice.fd) << i;
        EXPECT_EQ(0u, slice.status_word) << i;
    }
    EXPECT_GE(FileHandleTestPeer::slice(fh.get(), 3).fd, 0);  // holds the end: not visited

    // Dropped slices read from the bucket again.
    EXPECT_TRUE(Read(apath, fd, 0, data.size()) == data);
    EXPECT_GT(_backend.call_count(BackendOp::READ), 0);

    FileHandlePtr never_opened(new FileHandle(false, false));
    SynchronizedClosure at_once;
    never_opened->gc_cache(GC_TYPE_MAJOR, &at_once);
    EXPECT_EQ(0, at_once.wait());
}

TEST_F(FileDataPathTest, HolesReadAsZeros) {
    const std::string apath = "/ns/holes";
    const int fd = Open(apath);
    ASSERT_TRUE(Write(apath, fd, 100, "abc").ok());
    EXPECT_EQ(std::string(100, '\0') + "abc", Read(apath, fd, 0, 1000));

    const std::string head = pattern(5 * kMiB);
    ASSERT_TRUE(Write(apath, fd, 0, head).ok());
    ASSERT_TRUE(Write(apath, fd, 70 * kMiB - 1, "z").ok());
    EXPECT_EQ(70u * kMiB, Size(apath));
    EXPECT_EQ(head.substr(5 * kMiB - 2) + std::string(3, '\0'), Read(apath, fd, 5 * kMiB - 2, 5));
    EXPECT_EQ(std::string(kMiB, '\0'), Read(apath, fd, 30 * kMiB, kMiB));
    EXPECT_EQ(std::string(9, '\0') + "z", Read(apath, fd, 70 * kMiB - 10, 100));

    // Extending 5 MiB to 70 MiB: block 1 is zero-filled in memory, blocks 2 to 15 of slice 0 and
    // blocks 0 and 1 of slice 1 are holes, and both slices are changed.
    FileHandle* fh = handle(apath).get();
    const auto slice0 = FileHandleTestPeer::slice(fh, 0);
    const auto slice1 = FileHandleTestPeer::slice(fh, 1);
    EXPECT_EQ(0xAAAAAAAAu, slice0.status_word);
    EXPECT_EQ(0xAu, slice1.status_word);
    EXPECT_TRUE(slice0.changed && slice1.changed);
    EXPECT_EQ(2u, fh->slice_count());
    const auto blocks = FileHandleTestPeer::blocks(fh);
    EXPECT_EQ(4 * kMiB, blocks.at(4 * kMiB).first);
    EXPECT_EQ(0u, blocks.count(8 * kMiB));  // holes hold no memory
}

TEST_F(FileDataPathTest, LargestFileSize) {
    FLAGS_tovrafs_max_file_size = 8 * kMiB + 10;
    const std::string apath = "/ns/largest";
    const int fd = Open(apath);
    EXPECT_TRUE(Write(apath, fd, 8 * kMiB, std::string(10, 'x')).ok());
    base::Status st = Write(apath, fd, 8 * kMiB, std::string(11, 'x'));
    EXPECT_EQ(EFBIG, st.error_code());
    EXPECT_EQ("file too large", st.error_str());
    EXPECT_EQ(EFBIG, Write(apath, fd, 8 * kMiB + 10, "x").error_code());
    EXPECT_EQ(8u * kMiB + 10, Size(apath));
}

TEST_F(FileDataPathTest, WriteAccessFollowsTheDescriptor) {
    const std::string apath = "/ns/access";
    const struct {
        int flags;
        int code;
    } cases[] = {
        {O_RDONLY, EBADF}, {O_RDONLY | O_APPEND, EBADF}, {O_WRONLY, 0},
        {O_RDWR, 0},       {O_RDWR | O_APPEND, 0},
    };
    for (const auto& c : cases) {
        const int fd = Open(apath, c.flags);
        EXPECT_EQ(c.code, Write(apath, fd, 0, "data").error_code()) << c.flags;
        EXPECT_EQ(c.code, Write(apath, fd, 0, "").error_code()) << c.flags;
        if (c.code != 0) {
            EXPECT_EQ(c.code, table()->truncate(key_of(apath), fd, 0).error_code()) << c.flags;
        }
        TovraRequestKey key;
        std::map<int, FdInfo> fds;
        handle(apath)->get_all_fd(&key, &fds);
        EXPECT_EQ(2, fds.at(fd).write_cnt.load()) << c.flags;
    }
    base::Status st = Write(apath, 10000 + 255 * 256, 0, "x");
    EXPECT_EQ(ENOENT, st.error_code());
    EXPECT_EQ("fd is not found", st.error_str());
}

TEST_F(FileDataPathTest, StoredDataComeFromTheBackendOnceAndMergeWithWrites) {
    const std::string apath = "/ns/stored";
    const std::string content = pattern(9 * kMiB, 7);
    const int fd = OpenWith(apath, Store(apath, content));
    EXPECT_EQ(content.substr(5 * kMiB, 4096), Read(apath, fd, 5 * kMiB, 4096));
    EXPECT_EQ(1, _backend.call_count(BackendOp::READ));
    // The whole client block came in and stays in memory.
    EXPECT_EQ(4 * kMiB, FileHandleTestPeer::blocks(handle(apath).get()).at(4 * kMiB).first);
    EXPECT_EQ(content.substr(6 * kMiB, 100), Read(apath, fd, 6 * kMiB, 100));
    EXPECT_EQ(1, _backend.call_count(BackendOp::READ));
    EXPECT_TRUE(Read(apath, fd, 0, content.size()) == content);

    // Written bytes lie over stored ones, in memory and in blocks read afterwards.
    ASSERT_TRUE(Write(apath, fd, 5 * kMiB + 10, "XYZ").ok());
    ASSERT_TRUE(Write(apath, fd, 8 * kMiB + 1, "abc").ok());
    std::string expected = content;
    expected.replace(5 * kMiB + 10, 3, "XYZ");
    expected.replace(8 * kMiB + 1, 3, "abc");
    EXPECT_TRUE(Read(apath, fd, 0, expected.size()) == expected);
    EXPECT_EQ(expected.substr(8 * kMiB, 10), Read(apath, fd, 8 * kMiB, 10));

    // Zero bytes, and reads at or past the end, complete at once with nothing.
    EXPECT_EQ("", Read(apath, fd, 0, 0));
    EXPECT_EQ("", Read(apath, fd, 9 * kMiB, 10));
    EXPECT_EQ(content.substr(9 * kMiB - 3), Read(apath, fd, 9 * kMiB - 3, 10));
}

TEST_F(FileDataPathTest, ShortBackendReadIsAnError) {
    const std::string apath = "/ns/short";
    Attribute attr = Store(apath, pattern(6 * kMiB));
    attr.size = 9 * kMiB;  // the record promises more than the backend holds
    const int fd = OpenWith(apath, attr);
    EXPECT_EQ(pattern(6 * kMiB).substr(0, 10), Read(apath, fd, 0, 10));
    base::Status st;
    EXPECT_EQ("", Read(apath, fd, 7 * kMiB, 10, &st));
    EXPECT_EQ(EIO, st.error_code()) << st;
    EXPECT_EQ(0u, FileHandleTestPeer::blocks(handle(apath).get()).count(4 * kMiB));
}

TEST_F(FileDataPathTest, ChangedVersionFailsTheReadAndDropsCachedBlocks) {
    FLAGS_tovrafs_wait_zobs_sync_ms = 1;
    const std::string apath = "/ns/changed";
    const int fd = OpenWith(apath, Store(apath, pattern(9 * kMiB)));
    EXPECT_EQ(pattern(10), Read(apath, fd, 0, 10));
    ASSERT_EQ(1u, FileHandleTestPeer::blocks(handle(apath).get()).size());
    _backend.set_content(apath, pattern(9 * kMiB, 1), "v2");
    base::Status st;
    EXPECT_EQ("", Read(apath, fd, 5 * kMiB, 10, &st));
    EXPECT_EQ(ESTALE, st.error_code()) << st;
    // Nothing of the old version is left to be handed out beside the new one.
    EXPECT_TRUE(FileHandleTestPeer::blocks(handle(apath).get()).empty());
    EXPECT_EQ("", Read(apath, fd, 0, 10, &st));
    EXPECT_EQ(ESTALE, st.error_code());
}

TEST_F(FileDataPathTest, SequentialReaderStartsWarmups) {
    FLAGS_tovrafs_dataserver_block_size = 64 * 1024;  // warm-up indexes of 64 KiB
    const std::string apath = "/ns/sequential";
    const Attribute attr = Store(apath, pattern(4 * kMiB));  // indexes 0 to 64
    const int fd = OpenWith(apath, attr);
    for (int64_t off = 0; off <= 4 * 64 * 1024; off += 16 * 1024) {
        Read(apath, fd, off, 16 * 1024);
    }
    std::vector<MemoryBackend::WarmupCall> calls;
    for (int i = 0; i < 2000 && calls.size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        calls = _backend.warmups();
    }
    // Index 0, then 1 up to 64 KiB, 2, 3 and 4: the fourth forward step hints [5, 37).
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(5u, calls[0].lower_index);
    EXPECT_EQ(37u, calls[0].upper_index);
    EXPECT_EQ(static_cast<uint64_t>(attr.ino), calls[0].ino);
    // A write silences the detectors for good.
    ASSERT_TRUE(Write(apath, fd, 0, "w").ok());
    for (int64_t off = 5 * 64 * 1024; off < 12 * 64 * 1024; off += 64 * 1024) {
        Read(apath, fd, off, 10);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(1u, _backend.warmups().size());
}

TEST(WarmupHinterTest, HintsFollowASequentialReader) {
    google::FlagSaver saver;
    FileHandle::WarmupHinter hinter;
    uint64_t lower = 0;
    uint64_t upper = 0;
    const uint64_t end = 256;  // a 1 GiB file in 4 MiB indexes
    for (uint64_t index : {0, 1, 2, 3}) {
        EXPECT_FALSE(hinter.read(index, end)) << index;
    }
    EXPECT_TRUE(hinter.read(4, end));
    hinter.get_hints(&lower, &upper);
    EXPECT_EQ(5u, lower);
    EXPECT_EQ(37u, upper);
    EXPECT_TRUE(hinter.read(5, end));
    hinter.get_hints(&lower, &upper);
    EXPECT_EQ(37u, lower);
    EXPECT_EQ(38u, upper);

    // Near the end of a file of 10 indexes the range stops at 11, and then nothing more.
    FileHandle::WarmupHinter near_end;
    for (uint64_t index = 0; index <= 4; ++index) {
        near_end.read(index, 10);
    }
    near_end.get_hints(&lower, &upper);
    EXPECT_EQ(11u, upper);
    EXPECT_FALSE(near_end.read(5, 10));  // [11, 11) is empty
    EXPECT_FALSE(near_end.read(6, 10));

    // A jump forward beyond the window resets; one back within the window changes nothing.
    FileHandle::WarmupHinter jumps;
    jumps.reset(10);
    EXPECT_FALSE(jumps.read(13, 1000));
    EXPECT_FALSE(jumps.read(14, 1000));
    jumps.reset(100000);
    EXPECT_FALSE(jumps.read(0, 1000000));
    EXPECT_FALSE(jumps.read(100001, 1000000));
    for (uint64_t index = 100002; index <= 100004; ++index) {
        jumps.read(index, 1000000);
    }
    jumps.get_hints(&lower, &upper);
    EXPECT_EQ(100005u, lower);  // the backward read did not reset the count

    FileHandle::WarmupHinter written;
    written.write(0);
    for (uint64_t index = 0; index <= 8; ++index) {
        EXPECT_FALSE(written.read(index, end));
    }
}

TEST(FileHandleEtagTest, BlockModeOpenTakesTheSliceEtagsItKnows) {
    std::vector<std::string> etags;
    parse_etag_list(",e0,,e1,", &etags);
    EXPECT_EQ((std::vector<std::string>{"e0", "e1"}), etags);

    FileHandlePtr fh(new FileHandle(true, false));
    Attribute attr(false, OBJECT_TYPE_NORMAL);
    attr.ino = 77;
    attr.size = 10 * kMiB;
    attr.etag = "e0,e1";
    ASSERT_TRUE(fh->open(key_of("/ns/block"), attr, O_RDONLY, 10001, false).ok());
    EXPECT_EQ("e0", FileHandleTestPeer::slice(fh.get(), 0).etag);
    EXPECT_EQ("e1", FileHandleTestPeer::slice(fh.get(), 1).etag);
    EXPECT_FALSE(FileHandleTestPeer::slice(fh.get(), 2).present);
    EXPECT_TRUE(fh->close(key_of("/ns/block"), 10001).ok());
}

TEST(FileHandleGeometryTest, ValidatedAtStartAndFixedForNewHandles) {
    google::FlagSaver saver;
    const struct {
        int64_t slice;
        int32_t block;
        int result;
    } cases[] = {
        {64 * kMiB, 4 * 1024 * 1024, 0},
        {64 * kMiB, 1024 * 1024, -1},      // 64 blocks: more than a status word holds
        {64 * kMiB, 3 * 1024 * 1024, -1},  // not a whole number of blocks
        {0, 4 * 1024 * 1024, -1},
    };
    for (const auto& c : cases) {
        FLAGS_tovrafs_cmode_upload_slice_size = c.slice;
        FLAGS_tovrafs_cmode_client_block_size = c.block;
        EXPECT_EQ(c.result, FileHandle::validate_geometry()) << c.slice << "/" << c.block;
    }
    FLAGS_tovrafs_cmode_upload_slice_size = 8 * kMiB;
    FLAGS_tovrafs_cmode_client_block_size = 1024 * 1024;
    ASSERT_EQ(0, FileHandle::validate_geometry());
    FLAGS_tovrafs_cmode_client_block_size = 2 * 1024 * 1024;  // changed at run time
    FileHandlePtr fh(new FileHandle(false, false));
    EXPECT_EQ(8 * kMiB, fh->slice_size());
    EXPECT_EQ(kMiB, fh->block_size());
    FLAGS_tovrafs_cmode_upload_slice_size = 64 * kMiB;
    FLAGS_tovrafs_cmode_client_block_size = 4 * 1024 * 1024;
    ASSERT_EQ(0, FileHandle::validate_geometry());
}

}  // namespace
}  // namespace tovrafs
