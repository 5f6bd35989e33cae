#include "client/file_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/test/log_capture.h"
#include "client/meta_manager.h"
#include "client/path_shard.h"
#include "client/testing/memory_backend.h"
#include "client/testing/request_keys.h"
#include "common/namespace_config.h"
#include "proto/error_codes.h"

namespace tovrafs {
namespace {

const uint64_t kCacheModeNs = 501;
const uint64_t kBlockModeNs = 502;

TovraRequestKey key_of(const std::string& apath, uint64_t nsid = kCacheModeNs) {
    return make_request_key(apath, nsid, 9);
}

Attribute file_attr(int64_t size) {
    Attribute attr(false, OBJECT_TYPE_NORMAL);
    attr.mode = S_IFREG | 0644;
    attr.size = size;
    return attr;
}

// Fd numbering on a table of its own: the numbers do not depend on what other tests opened.
TEST(FileManagerFdTest, NumbersFollowShardAndMinor) {
    std::unique_ptr<FileManager> table(new FileManager);
    EXPECT_EQ(47, FileManager::get_shard("/"));
    EXPECT_EQ(178, FileManager::get_shard("/ns/a.txt"));
    EXPECT_EQ(237, FileManager::get_shard("/ns/dir/file"));
    EXPECT_EQ(10178, table->allocate_fd(178));
    EXPECT_EQ(10434, table->allocate_fd(178));
    EXPECT_EQ(10000, table->allocate_fd(0));
}

TEST(FileManagerFdTest, ReleasedMinorsAreReusedInCircularOrder) {
    FileManager::FileManagerShard shard;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(i, shard.allocate_minor_fd());
    }
    shard.release_minor_fd(0);
    EXPECT_EQ(5, shard.allocate_minor_fd());
    // Minor 0 comes back only once no free minor is left between the cursor and the end.
    shard.fd_table.set(6, FileManager::FileManagerShard::FD_TABLE_SIZE);
    EXPECT_EQ(0, shard.allocate_minor_fd());
}

TEST(FileManagerFdTest, FullShardGrows) {
    const int size = FileManager::FileManagerShard::FD_TABLE_SIZE;
    FileManager::FileManagerShard shard;
    shard.fd_table.set(0, size);
    shard.next_fd = 17;
    base::LogCapture capture;
    EXPECT_EQ(size, shard.allocate_minor_fd());
    EXPECT_TRUE(capture.contains("fd allocate used more than 32768")) << capture.text();
    EXPECT_EQ(static_cast<size_t>(2 * size), shard.fd_table.size());
    EXPECT_EQ(size + 1, shard.next_fd);
    EXPECT_EQ(size + 1, shard.allocate_minor_fd());
    // The fd of minor 32768 in shard s.
    EXPECT_EQ(8398608 + 3, FileManager::MIN_FD_VALUE + (size << 8) + 3);
}

TEST(FileManagerFdTest, ShardRefusesMinorsBeyondTheFdRange) {
    FileManager::FileManagerShard shard;
    shard.fd_table = BitArray(FileManager::MAX_MINOR_FD + 1);
    shard.fd_table.set(0, FileManager::MAX_MINOR_FD + 1);
    EXPECT_EQ(-1, shard.allocate_minor_fd());
    shard.release_minor_fd(FileManager::MAX_MINOR_FD);
    EXPECT_EQ(FileManager::MAX_MINOR_FD, shard.allocate_minor_fd());
}

TEST(FileManagerFdTest, ReleasingAFreeMinorChangesNothing) {
    FileManager::FileManagerShard shard;
    EXPECT_EQ(0, shard.allocate_minor_fd());
    base::LogCapture capture;
    shard.release_minor_fd(3);
    EXPECT_TRUE(capture.contains("fd not allocated, fd: 3")) << capture.text();
    EXPECT_TRUE(shard.fd_table.get(0));
    EXPECT_EQ(1, shard.next_fd);
}

// The process's table with an in-memory backend, two namespaces (cache and block mode) and the
// metadata manager; every test closes what it opened.
class FileManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_backend_client = &_backend;
        TovraMetaManager::GetInstance()->start();
        set_namespace_config_fetcher([](uint64_t nsid, NamespaceConfig* config) {
            if (nsid != kCacheModeNs && nsid != kBlockModeNs) {
                return base::Status(ENOENT, "No such namespace");
            }
            config->set_nsid(nsid);
            config->set_type(0);
            config->set_version(1);
            config->set_source_endpoint("127.0.0.1:80");
            config->set_namespace_endpoint("127.0.0.1:8100");
            config->set_group(1);
            config->set_inode_range(1);
            config->set_status(NAMESPACE_STATUS_CREATING);
            config->set_block_mode(nsid == kBlockModeNs);
            return base::Status();
        });
        _flags.reset(new google::FlagSaver);
        FLAGS_tovrafs_client_rename_retry_interval_ms = 10;
    }
    void TearDown() override {
        EXPECT_TRUE(table()->close_all().ok());
        set_namespace_config_fetcher(NamespaceConfigFetcher());
        TovraMetaManager::GetInstance()->stop();
        g_backend_client = nullptr;
    }

    static FileManager* table() { return FileManager::GetInstance(); }

    // Makes the file in the backend and opens it; the new fd, or -1.
    int Open(const std::string& apath, int flags = O_RDWR, uint64_t nsid = kCacheModeNs) {
        Attribute attr;
        if (!_backend.lookup(apath, &attr)) {
            attr = file_attr(10);
            _backend.put(apath, attr);
            _backend.lookup(apath, &attr);
        }
        int fd = 0;
        base::Status st = table()->open(key_of(apath, nsid), attr, flags, &fd, false);
        EXPECT_TRUE(st.ok()) << apath << ": " << st;
        return fd;
    }
    base::Status Close(const std::string& apath, int fd) { return table()->close(key_of(apath), fd); }
    bool IsOpen(const std::string& apath) { return table()->get_file_handle(apath) != nullptr; }
    std::map<int, FdInfo> Descriptors(const std::string& apath) {
        std::map<int, FdInfo> fds;
        FileHandlePtr handle = table()->get_file_handle(apath);
        if (handle != nullptr) {
            TovraRequestKey key;
            handle->get_all_fd(&key, &fds);
        }
        return fds;
    }

    MemoryBackend _backend;
    std::unique_ptr<google::FlagSaver> _flags;
};

TEST_F(FileManagerTest, OpensOfOnePathShareAHandle) {
    const int first = Open("/ns/a.txt");
    const int second = Open("/ns/a.txt", O_RDONLY);
    EXPECT_NE(first, second);
    EXPECT_EQ(178, (first - FileManager::MIN_FD_VALUE) % 256);
    EXPECT_EQ(178, (second - FileManager::MIN_FD_VALUE) % 256);
    EXPECT_EQ(2u, Descriptors("/ns/a.txt").size());

    Attribute attr;
    ASSERT_TRUE(table()->getattr(key_of("/ns/a.txt"), &attr).ok());
    EXPECT_EQ(10, attr.size);
    InodeAttr change;
    change.set_uid(7);
    ASSERT_TRUE(table()->setattr(key_of("/ns/a.txt"), change).ok());
    ASSERT_TRUE(table()->getattr(key_of("/ns/a.txt"), &attr).ok());
    EXPECT_EQ(7u, attr.uid);
    EXPECT_TRUE(table()->flush(key_of("/ns/a.txt"), first, true).ok());

    ASSERT_TRUE(Close("/ns/a.txt", first).ok());
    EXPECT_TRUE(IsOpen("/ns/a.txt"));
    ASSERT_TRUE(Close("/ns/a.txt", second).ok());
    EXPECT_FALSE(IsOpen("/ns/a.txt"));
    EXPECT_EQ(ENOENT, table()->getattr(key_of("/ns/a.txt"), &attr).error_code());
}

TEST_F(FileManagerTest, OperationsOnAPathThatIsNotOpen) {
    Attribute attr;
    base::IOBuf buf;
    DataSource source;
    const TovraRequestKey key = key_of("/ns/nothing");
    const base::Status results[] = {
        table()->read(key, 10000, 0, 1, buf, &source), table()->write(key, 10000, 0, buf),
        table()->truncate(key, 10000, 0),              table()->flush(key, 10000, false),
        table()->close(key, 10000),                    table()->getattr(key, &attr),
        table()->setattr(key, InodeAttr()),            table()->refresh_attr(key, InodeAttr()),
    };
    for (const base::Status& st : results) {
        EXPECT_EQ(ENOENT, st.error_code());
        EXPECT_EQ("file handle not found", st.error_str());
    }
}

TEST_F(FileManagerTest, OpenWithoutNamespaceConfig) {
    int fd = 12345;
    base::Status st = table()->open(key_of("/zz/f", 999), file_attr(1), O_RDWR, &fd, false);
    EXPECT_EQ(EIO, st.error_code());
    EXPECT_EQ("ns not found", st.error_str());
    EXPECT_EQ(12345, fd);
    EXPECT_FALSE(IsOpen("/zz/f"));
}

TEST_F(FileManagerTest, FailedOpenReleasesItsNumber) {
    // An append descriptor of a block-mode file cannot be had: its number goes back.
    _backend.put("/nb/f", file_attr(1));
    int fd = 0;
    base::Status st =
        table()->open(key_of("/nb/f", kBlockModeNs), file_attr(1), O_WRONLY | O_APPEND, &fd, false);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(-1, fd);
    const int next = Open("/nb/f", O_RDWR, kBlockModeNs);
    EXPECT_EQ(FileManager::get_shard("/nb/f"), (next - FileManager::MIN_FD_VALUE) % 256);
    EXPECT_TRUE(table()->get_file_handle("/nb/f")->block_mode());
    ASSERT_TRUE(Close("/nb/f", next).ok());
}

TEST_F(FileManagerTest, FailedCloseKeepsTheNumber) {
    const int fd = Open("/ns/x");
    const int other = Open("/ns/y");
    base::LogCapture capture;
    // Closing x's fd on y fails: the number stays x's.
    EXPECT_EQ(ENOENT, Close("/ns/y", fd).error_code());
    ASSERT_TRUE(Close("/ns/x", fd).ok());
    EXPECT_FALSE(capture.contains("fd not allocated")) << capture.text();
    ASSERT_TRUE(Close("/ns/y", other).ok());
}

TEST_F(FileManagerTest, IsOpenBelowADirectory) {
    const struct {
        const char* open_path;
        bool below_d;
    } cases[] = {{"/ns/d/x", true}, {"/ns/d/e/f", true}, {"/ns/d0", false}, {"/ns/dx", false}};
    for (const auto& c : cases) {
        const int fd = Open(c.open_path);
        EXPECT_EQ(c.below_d, table()->is_opend("/ns/d", OBJECT_TYPE_DIR)) << c.open_path;
        EXPECT_TRUE(table()->is_opend(c.open_path, OBJECT_TYPE_NORMAL));
        EXPECT_FALSE(table()->is_opend("/ns/d", OBJECT_TYPE_NORMAL));
        ASSERT_TRUE(Close(c.open_path, fd).ok());
    }
}

TEST_F(FileManagerTest, CloseAllAndStop) {
    EXPECT_TRUE(table()->close_all().ok());
    Open("/ns/p");
    Open("/ns/p");
    Open("/ns/q");
    EXPECT_EQ(0, table()->stop());
    EXPECT_FALSE(IsOpen("/ns/p"));
    EXPECT_FALSE(IsOpen("/ns/q"));
}

TEST_F(FileManagerTest, RenameMovesTheDescriptorsOfAFile) {
    const int first = Open("/ns/a");
    const int second = Open("/ns/a", O_RDONLY);
    Attribute attr;
    ASSERT_TRUE(TovraMetaManager::GetInstance()->getattr(key_of("/ns/a"), &attr, false).ok());
    ASSERT_TRUE(table()->rename_file(key_of("/ns/a"), attr, key_of("/ns/b")).ok());

    EXPECT_FALSE(IsOpen("/ns/a"));
    std::map<int, FdInfo> fds = Descriptors("/ns/b");
    ASSERT_EQ(2u, fds.size());
    EXPECT_EQ(O_RDWR, fds.at(first).flags);
    EXPECT_EQ(O_RDONLY, fds.at(second).flags);
    Attribute moved;
    EXPECT_TRUE(_backend.lookup("/ns/b", &moved));
    EXPECT_FALSE(_backend.lookup("/ns/a", &moved));
    ASSERT_TRUE(table()->getattr(key_of("/ns/b"), &moved).ok());
    EXPECT_EQ(attr.ino, moved.ino);
    // The old numbers close the file at its new path, and are released where they were made.
    ASSERT_TRUE(Close("/ns/b", first).ok());
    ASSERT_TRUE(Close("/ns/b", second).ok());
    EXPECT_FALSE(IsOpen("/ns/b"));
}

TEST_F(FileManagerTest, FailedRenameReopensAtTheOldPath) {
    const int fd = Open("/ns/a");
    _backend.inject_error(BackendOp::RENAME, ENOTLEADER);
    Attribute attr;
    ASSERT_TRUE(TovraMetaManager::GetInstance()->getattr(key_of("/ns/a"), &attr, false).ok());
    base::Status st = table()->rename_file(key_of("/ns/a"), attr, key_of("/ns/b"));
    EXPECT_EQ(EIO, st.error_code());
    EXPECT_FALSE(IsOpen("/ns/b"));
    ASSERT_EQ(1u, Descriptors("/ns/a").count(fd));
    ASSERT_TRUE(Close("/ns/a", fd).ok());
}

TEST_F(FileManagerTest, RenameOfAFileThatIsNotOpen) {
    _backend.put("/ns/c", file_attr(3));
    Attribute attr;
    ASSERT_TRUE(TovraMetaManager::GetInstance()->getattr(key_of("/ns/c"), &attr, false).ok());
    ASSERT_TRUE(table()->rename_file(key_of("/ns/c"), attr, key_of("/ns/c2")).ok());
    EXPECT_TRUE(_backend.lookup("/ns/c2", &attr));
}

TEST_F(FileManagerTest, RenameOfADirectoryMovesTheFilesBelowIt) {
    Attribute dir(false, OBJECT_TYPE_DIR);
    _backend.put("/ns/d", dir);
    _backend.put("/ns/d/e", dir);
    _backend.lookup("/ns/d", &dir);
    const int a = Open("/ns/d/a");
    const int f = Open("/ns/d/e/f", O_RDONLY);
    const int dx = Open("/ns/dx");
    const int f2 = Open("/ns/d/e/f", O_WRONLY);

    ASSERT_TRUE(table()->rename_dir(key_of("/ns/d"), dir, key_of("/ns/x")).ok());
    EXPECT_FALSE(table()->is_opend("/ns/d", OBJECT_TYPE_DIR));
    EXPECT_EQ(1u, Descriptors("/ns/x/a").count(a));
    std::map<int, FdInfo> fds = Descriptors("/ns/x/e/f");
    ASSERT_EQ(2u, fds.size());
    EXPECT_EQ(O_RDONLY, fds.at(f).flags);
    EXPECT_EQ(O_WRONLY, fds.at(f2).flags);
    EXPECT_EQ(1u, Descriptors("/ns/dx").count(dx));
    Attribute moved;
    EXPECT_TRUE(_backend.lookup("/ns/x/e/f", &moved));
    ASSERT_TRUE(table()->getattr(key_of("/ns/x/e/f"), &moved).ok());
    EXPECT_EQ(10, moved.size);

    // Without open files below it a directory rename is the metadata rename alone.
    _backend.lookup("/ns/x", &dir);
    ASSERT_TRUE(table()->rename_dir(key_of("/ns/q"), dir, key_of("/ns/q2")).error_code() == ENOENT);
}

TEST_F(FileManagerTest, OpenWaitsOutAClosingHandle) {
    // A table of its own, holding a stale handle at the path until the test removes it: the
    // open waits, then opens a new handle with the fd number it was given.
    std::unique_ptr<FileManager> local(new FileManager);
    FileHandlePtr stale(new FileHandle(false, false));
    ASSERT_TRUE(stale->open(key_of("/ns/s"), file_attr(1), O_RDWR, 20000, false).ok());
    ASSERT_TRUE(stale->close(key_of("/ns/s"), 20000).ok());
    FileManager::FileManagerShard& shard = local->shard(FileManager::get_shard("/ns/s"));
    {
        std::lock_guard<zthread::Mutex> guard(shard.mutex);
        shard.file_map["/ns/s"] = stale;
    }
    int fd = 30000;
    auto opened = std::async(std::launch::async, [&] {
        return local->open_core(key_of("/ns/s"), file_attr(1), O_RDWR, &fd, false, false);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard<zthread::Mutex> guard(shard.mutex);
        shard.file_map.erase("/ns/s");
    }
    ASSERT_EQ(std::future_status::ready, opened.wait_for(std::chrono::seconds(30)));
    EXPECT_TRUE(opened.get().ok());
    EXPECT_EQ(30000, fd);
    FileHandlePtr fresh = local->get_file_handle("/ns/s");
    ASSERT_TRUE(fresh != nullptr);
    EXPECT_NE(stale.get(), fresh.get());
    fresh->close(key_of("/ns/s"), 30000);
}

TEST_F(FileManagerTest, ListingsWalkValidOpenFiles) {
    std::unique_ptr<FileManager> local(new FileManager);
    const int shard_index = 9;
    std::vector<std::string> paths;
    for (int i = 0; paths.size() < 13; ++i) {
        const std::string path = "/ns/l" + std::to_string(i);
        if (FileManager::get_shard(path) == shard_index) {
            paths.push_back(path);
        }
    }
    std::sort(paths.begin(), paths.end());
    FileManager::FileManagerShard& shard = local->shard(shard_index);
    std::vector<FileHandlePtr> handles;
    for (size_t i = 0; i < paths.size(); ++i) {
        FileHandlePtr handle(new FileHandle(false, false));
        if (i != 4) {  // one handle never opened: not valid
            ASSERT_TRUE(handle->open(key_of(paths[i]), file_attr(1), O_RDONLY,
                                     40000 + static_cast<int>(i), false)
                            .ok());
        }
        std::lock_guard<zthread::Mutex> guard(shard.mutex);
        shard.file_map[paths[i]] = handle;
        handles.push_back(handle);
    }

    std::map<std::string, FileHandlePtr> files;
    local->list_files(shard_index, "", 10, &files);
    ASSERT_EQ(10u, files.size());
    EXPECT_EQ(0u, files.count(paths[4]));
    const std::string marker = files.rbegin()->first;
    EXPECT_EQ(paths[10], marker);
    std::map<std::string, FileHandlePtr> rest;
    local->list_files(shard_index, marker, 10, &rest);
    ASSERT_EQ(2u, rest.size());
    EXPECT_EQ(paths[11], rest.begin()->first);
    std::map<std::string, FileHandlePtr> none;
    local->list_files(shard_index, paths[12], 10, &none);
    EXPECT_TRUE(none.empty());

    // A range across all shards; paths already in the map are left alone.
    std::map<std::string, FileHandlePtr> opened;
    opened[paths[0]] = nullptr;
    local->list_opened_files("/ns/l", "/ns/m", opened);
    EXPECT_EQ(12u, opened.size());
    EXPECT_TRUE(opened[paths[0]] == nullptr);
    EXPECT_EQ(0u, opened.count(paths[4]));
    std::map<std::string, FileHandlePtr> narrow;
    local->list_opened_files(paths[1], paths[3], narrow);
    EXPECT_EQ(2u, narrow.size());

    for (size_t i = 0; i < handles.size(); ++i) {
        if (i != 4) {
            handles[i]->close(key_of(paths[i]), 40000 + static_cast<int>(i));
        }
    }
}

}  // namespace
}  // namespace tovrafs
