// Files written through the open-file table and stored in the fake zobs store by the real
// executor: multipart and whole-file commits, rewrites, truncation, a small block-cache limit, a
// store that fails for a while or for good, and block-mode objects. Sizes are small by default
// and those the issue names under TOVRA_STRESS=1.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "client/block_cache.h"
#include "common/block_mode_def.h"
#include "client/cache_file_manager.h"
#include "client/cache_path.h"
#include "client/file_manager.h"
#include "client/meta_manager.h"
#include "client/testing/file_handle_peer.h"
#include "client/testing/memory_backend.h"
#include "client/testing/request_keys.h"
#include "common/closure_helper.h"
#include "common/config.h"
#include "common/objectstore/zobs_man.h"
#include "common/test/objectstore_test_support.h"
#include "proto/error_codes.h"

namespace tovrafs {
namespace {

const int64_t kMiB = 1 << 20;
const uint64_t kNs = 1;  // the namespace the store fixture points at the fake store

bool stress() {
    const char* value = getenv("TOVRA_STRESS");
    return value != nullptr && std::string(value) == "1";
}

TovraRequestKey key_of(const std::string& apath) { return make_request_key(apath, kNs, 7); }

base::IOBuf buf_of(const std::string& data, size_t off, size_t size) {
    base::IOBuf buf;
    buf.append(data.data() + off, size);
    return buf;
}

// The in-memory namespace, whose file data are read from the fake store: blocks a handle does not
// hold come from the object the last commit stored.
class StoreBackedBackend : public MemoryBackend {
public:
    void read(const TovraRequestKey& req_key, const Attribute& attr, int64_t offset, uint64_t size,
              uint64_t replica_pick_seed, bool force_read_from_zobs, std::string* etag,
              base::IOBuf* buf, DataSource* source, raft::Closure* done) override {
        (void)replica_pick_seed;
        (void)force_read_from_zobs;
        (void)etag;
        if (size == 0) {
            done->Run();
            return;
        }
        auto* options = new ZOBSController::GetOptions();
        options->object_name = req_key.rpath.substr(1);
        if (block_mode) {
            const int64_t slice = FLAGS_tovrafs_dataserver_block_size;
            options->object_name =
                BlockModeDef::generate_object_id(static_cast<uint64_t>(attr.ino), offset);
            offset %= slice;
        }
        options->offset = offset;
        options->size = size;
        auto* cntl = new ZOBSController(req_key.nsid, TaskId{0});
        cntl->options = options;
        *source = DATA_SOURCE_ZOBS;
        issue_zobs_request(cntl, create_closure([=](base::Status& st) {
            if (st.ok()) {
                buf->append(options->data);
            }
            done->status() = st;
            delete cntl;
            delete options;
            done->Run();
        }));
    }

    // Recording a file's attributes gives it a new etag, as a zobs store does when the record is
    // written by copying the object onto itself.
    void set_attr(const TovraRequestKey& req_key, const InodeAttr& info, Attribute* attr,
                  raft::Closure* done) override {
        InodeAttr changed = info;
        if (is_record_a_rewrite && info.has_etag()) {
            changed.set_etag("rewritten-" + std::to_string(++_rewrites));
        }
        MemoryBackend::set_attr(req_key, changed, attr, done);
    }

    // Reads come from the slices' block objects.
    bool block_mode = false;
    std::atomic<bool> is_record_a_rewrite{false};

private:
    std::atomic<int> _rewrites{0};
};

class FileUploadTest : public ZobsStoreTest {
protected:
    void SetUp() override {
        ZobsStoreTest::SetUp();
        _flags.reset(new google::FlagSaver);
        char dir[] = "/tmp/file_upload_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        _dir = dir;
        FLAGS_tovrafs_client_data_cache_path = _dir + "/";
        FLAGS_tovrafs_client_data_cache_path_internal = _dir + "/process";
        g_backend_client = &_backend;
        if (stress()) {
            // The fake store moves large bodies slowly on a busy machine.
            FLAGS_zobs_op_timeout_s = 120;
        }
        TovraMetaManager::GetInstance()->start();
        ASSERT_EQ(0, CacheFileManager::GetInstance()->start());
        ASSERT_EQ(0, FileHandle::validate_geometry());
    }
    void TearDown() override {
        _store->ClearFaults();
        std::vector<FileHandlePtr> handles;
        for (const std::string& apath : _opened) {
            FileHandlePtr handle = table()->get_file_handle(apath);
            if (handle != nullptr) {
                handles.push_back(handle);
            }
        }
        EXPECT_TRUE(table()->close_all().ok());
        for (const FileHandlePtr& handle : handles) {
            EXPECT_TRUE(FileHandleTestPeer::wait_stale(handle.get()));
        }
        EXPECT_TRUE(table()->wait_background_closes(60000));
        EXPECT_EQ(0, CacheFileManager::GetInstance()->stop());
        TovraMetaManager::GetInstance()->stop();
        g_backend_client = nullptr;
        base::DeleteFile(base::FilePath(_dir), true);
        _flags.reset();
        FileHandle::validate_geometry();
        ZobsStoreTest::TearDown();
    }

    static FileManager* table() { return FileManager::GetInstance(); }

    // Opens apath (an empty entry is made first when the namespace has none); the new fd.
    int Open(const std::string& apath, bool block_mode = false) {
        Attribute attr;
        if (!_backend.lookup(apath, &attr)) {
            attr = Attribute(false, OBJECT_TYPE_NORMAL);
            attr.mode = S_IFREG | 0644;
            _backend.put(apath, attr);
            _backend.lookup(apath, &attr);
        }
        int fd = -1;
        const base::Status st =
            table()->open_core(key_of(apath), attr, O_RDWR, &fd, block_mode, false);
        EXPECT_TRUE(st.ok()) << apath << ": " << st;
        _opened.push_back(apath);
        return fd;
    }
    // Writes data[from, to) at the same offsets, a MiB at a time.
    void Write(const std::string& apath, int fd, const std::string& data, size_t from, size_t to) {
        for (size_t off = from; off < to; off += kMiB) {
            const size_t n = std::min<size_t>(kMiB, to - off);
            const base::Status st = table()->write(key_of(apath), fd, off, buf_of(data, off, n));
            ASSERT_TRUE(st.ok()) << off << ": " << st;
        }
    }
    // The object's bytes, read in ranges the fake store serves well within a request's timeout.
    std::string GetObject(const std::string& name) {
        const int64_t size = stored_object(name)["size"].asInt64();
        std::string data;
        const int64_t range = 16 * kMiB;
        for (int64_t off = 0; off == 0 || off < size; off += range) {
            ZOBSController::GetOptions options;
            options.object_name = name;
            options.offset = off;
            options.size = static_cast<uint64_t>(std::min(range, size - off));
            if (size == 0) {
                break;
            }
            ZOBSController cntl(kNs, TaskId{0});
            cntl.options = &options;
            const base::Status st = run_request(&cntl, 300000);
            EXPECT_TRUE(st.ok()) << name << ": " << st;
            data += options.data.to_string();
        }
        return data;
    }
    // Sizes of the parts the store accepted, in request order.
    std::vector<int64_t> PartSizes() {
        std::vector<int64_t> sizes;
        for (const Json::Value& request : requests_of("upload_part")) {
            if (request["status"].asInt() != 200) {
                continue;
            }
            for (const std::string& name : request["headers"].getMemberNames()) {
                if (strcasecmp(name.c_str(), "content-length") == 0) {
                    sizes.push_back(std::stoll(request["headers"][name].asString()));
                }
            }
        }
        return sizes;
    }
    bool Same(const std::string& expected, const std::string& actual) {
        if (expected.size() != actual.size()) {
            ADD_FAILURE() << "size " << actual.size() << ", expected " << expected.size();
            return false;
        }
        for (size_t i = 0; i < expected.size(); ++i) {
            if (expected[i] != actual[i]) {
                ADD_FAILURE() << "first difference at " << i;
                return false;
            }
        }
        return true;
    }

    std::string _dir;
    StoreBackedBackend _backend;
    std::vector<std::string> _opened;
    std::unique_ptr<google::FlagSaver> _flags;
};

// A file of several slices goes up as a multipart upload of slice-sized parts; a rewrite in the
// middle sends one part and copies the others; cuts and growth across slice boundaries store the
// expected bytes.
TEST_F(FileUploadTest, MultipartRoundTripRewriteAndTruncate) {
    if (!stress()) {
        // Small slices keep the default run short; the store's minimum part size is 5 MiB.
        FLAGS_tovrafs_cmode_upload_slice_size = 8 * kMiB;
        FLAGS_tovrafs_cmode_client_block_size = kMiB;
        ASSERT_EQ(0, FileHandle::validate_geometry());
    }
    const int64_t slice = FLAGS_tovrafs_cmode_upload_slice_size;
    const size_t size = stress() ? 200 * kMiB : 3 * slice + 3 * kMiB + 12345;
    const std::string apath = "/ns/big";
    std::string expected = pattern(size, 11);

    int fd = Open(apath);
    Write(apath, fd, expected, 0, size);
    ASSERT_TRUE(table()->close(key_of(apath), fd).ok());
    ASSERT_TRUE(Same(expected, GetObject("big")));
    std::vector<int64_t> parts = PartSizes();
    ASSERT_FALSE(parts.empty());
    int64_t sent = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        sent += parts[i];
        EXPECT_TRUE(parts[i] == slice || static_cast<int64_t>(size) % slice == parts[i]) << i;
    }
    EXPECT_EQ(static_cast<int64_t>(size), sent) << "every byte went up exactly once";
    ASSERT_EQ(1u, requests_of("complete_multipart").size());
    Attribute stored;
    ASSERT_TRUE(_backend.lookup(apath, &stored));
    EXPECT_EQ(static_cast<int64_t>(size), stored.size);
    EXPECT_EQ(stored_object("big")["etag"].asString(), stored.etag);

    // A MiB in the middle: one part goes up, the other slices are copied from the stored object.
    _store->ClearRequests();
    const size_t middle = size / 2;
    const std::string patch = pattern(kMiB, 12);
    expected.replace(middle, kMiB, patch);
    fd = Open(apath);
    Write(apath, fd, expected, middle, middle + kMiB);
    ASSERT_TRUE(table()->close(key_of(apath), fd).ok());
    ASSERT_TRUE(Same(expected, GetObject("big")));
    EXPECT_EQ(1u, requests_of("upload_part").size());
    EXPECT_EQ((size - 1) / slice, requests_of("copy_part").size());

    // Cut inside slice 1, then grow across two slice boundaries: the growth reads as zeros.
    const size_t cut = slice + slice / 2 + 777;
    fd = Open(apath);
    ASSERT_TRUE(table()->truncate(key_of(apath), fd, cut).ok());
    ASSERT_TRUE(table()->close(key_of(apath), fd).ok());
    expected.resize(cut);
    ASSERT_TRUE(Same(expected, GetObject("big")));
    const size_t grown = 3 * slice + 5;
    fd = Open(apath);
    ASSERT_TRUE(table()->truncate(key_of(apath), fd, grown).ok());
    ASSERT_TRUE(table()->close(key_of(apath), fd).ok());
    expected.resize(grown, '\0');
    ASSERT_TRUE(Same(expected, GetObject("big")));
    // A cut to exactly one slice stores the one slice whole.
    fd = Open(apath);
    ASSERT_TRUE(table()->truncate(key_of(apath), fd, slice).ok());
    ASSERT_TRUE(table()->close(key_of(apath), fd).ok());
    expected.resize(slice);
    ASSERT_TRUE(Same(expected, GetObject("big")));
}

// Files of at most one slice are stored whole at the close, the empty one as an empty object.
TEST_F(FileUploadTest, SmallFilesAreStoredWhole) {
    const struct {
        const char* apath;
        size_t size;
    } cases[] = {{"/ns/empty", 0}, {"/ns/small", 3 * kMiB + 1}, {"/ns/one_slice", 64 * kMiB}};
    for (const auto& c : cases) {
        if (c.size > 4 * kMiB && !stress()) {
            continue;
        }
        const std::string data = pattern(c.size, 21);
        _backend.put(c.apath, Attribute(false, OBJECT_TYPE_NORMAL));
        const int fd = Open(c.apath);
        Write(c.apath, fd, data, 0, data.size());
        if (c.size == 0) {
            // Nothing written: only a new-file mark makes the close store it.
            FileHandleTestPeer::set_file_changed(table()->get_file_handle(c.apath).get(), true);
        }
        ASSERT_TRUE(table()->close(key_of(c.apath), fd).ok()) << c.apath;
        EXPECT_TRUE(Same(data, GetObject(std::string(c.apath).substr(4)))) << c.apath;
    }
    EXPECT_TRUE(requests_of("init_multipart").empty());
}

// Where storing the record rewrites the object and so changes its etag, the handle keeps the
// etag of the stored record: reads that check it, and the next open, see the file unchanged.
TEST_F(FileUploadTest, TheHandleKeepsTheEtagOfTheStoredRecord) {
    _backend.is_record_a_rewrite = true;
    if (!stress()) {
        FLAGS_tovrafs_cmode_upload_slice_size = 8 * kMiB;
        FLAGS_tovrafs_cmode_client_block_size = kMiB;
        ASSERT_EQ(0, FileHandle::validate_geometry());
    }
    const size_t slice = static_cast<size_t>(FLAGS_tovrafs_cmode_upload_slice_size);
    const struct {
        const char* apath;
        size_t size;
    } cases[] = {{"/ns/rewritten_whole", kMiB + 3}, {"/ns/rewritten_multipart", slice + 5}};
    for (const auto& c : cases) {
        const std::string data = pattern(c.size, 31);
        const int fd = Open(c.apath);
        Write(c.apath, fd, data, 0, data.size());
        const FileHandlePtr handle = table()->get_file_handle(c.apath);
        ASSERT_TRUE(handle != nullptr) << c.apath;
        ASSERT_TRUE(table()->close(key_of(c.apath), fd).ok()) << c.apath;
        Attribute stored;
        ASSERT_TRUE(_backend.lookup(c.apath, &stored)) << c.apath;
        EXPECT_EQ(0u, stored.etag.rfind("rewritten-", 0)) << c.apath << ": " << stored.etag;
        EXPECT_EQ(stored.etag, FileHandleTestPeer::etag(handle.get())) << c.apath;
    }
}

// A time set while the file is open (touch -d after writing) is the one its upload records.
TEST_F(FileUploadTest, TheUploadKeepsATimeSetWhileOpen) {
    const std::string apath = "/ns/touched";
    const int fd = Open(apath);
    Write(apath, fd, "written", 0, 7);
    InodeAttr info;
    info.mutable_mtime()->set_tv_sec(1000000000);
    info.mutable_mtime()->set_tv_nsec(7);
    ASSERT_TRUE(table()->setattr(key_of(apath), info).ok());
    ASSERT_TRUE(table()->close(key_of(apath), fd).ok());
    Attribute stored;
    ASSERT_TRUE(_backend.lookup(apath, &stored));
    EXPECT_EQ(7, stored.size);
    EXPECT_EQ(1000000000, stored.mtime.tv_sec);
    EXPECT_EQ(7, stored.mtime.tv_nsec);
}

// Memory far below the file: writers wait while blocks move into the slice cache files, and the
// stored object is the file.
TEST_F(FileUploadTest, LargeWriteUnderASmallBlockCache) {
    if (!stress()) {
        FLAGS_tovrafs_cmode_upload_slice_size = 8 * kMiB;
        FLAGS_tovrafs_cmode_client_block_size = kMiB;
        ASSERT_EQ(0, FileHandle::validate_geometry());
    }
    FLAGS_tovrafs_client_block_cache_max = stress() ? 64 * kMiB : 8 * kMiB;
    const size_t size = stress() ? 512 * kMiB : 40 * kMiB;
    const std::string apath = "/ns/huge";
    const std::string expected = pattern(size, 31);
    const int fd = Open(apath);
    Write(apath, fd, expected, 0, size);
    EXPECT_LE(BlockCacheManager::GetInstance()->total_size(),
              FLAGS_tovrafs_client_block_cache_max + 8 * kMiB);
    ASSERT_TRUE(table()->close(key_of(apath), fd).ok());
    ASSERT_TRUE(Same(expected, GetObject("huge")));
}

// The store answers 500 for a while during the upload (the executor keeps trying), then
// recovers: the close succeeds and the object is intact.
TEST_F(FileUploadTest, StoreErrorsForAWhileThenRecovers) {
    FLAGS_tovrafs_cmode_upload_slice_size = 8 * kMiB;
    FLAGS_tovrafs_cmode_client_block_size = kMiB;
    ASSERT_EQ(0, FileHandle::validate_geometry());
    const int error_seconds = stress() ? 30 : 2;
    const size_t size = 2 * 8 * kMiB + 3 * kMiB;
    const std::string apath = "/ns/flaky";
    const std::string expected = pattern(size, 41);
    const int fd = Open(apath);
    Write(apath, fd, expected, 0, size);

    tovra::testing::ZobsFault fault;
    fault.status = 500;
    fault.code = "InternalError";
    fault.times = -1;
    _store->AddFault(fault);
    std::thread recover([this, error_seconds]() {
        std::this_thread::sleep_for(std::chrono::seconds(error_seconds));
        _store->ClearFaults();
    });
    const base::Status st = table()->close(key_of(apath), fd);
    recover.join();
    ASSERT_TRUE(st.ok()) << st;
    ASSERT_TRUE(Same(expected, GetObject("flaky")));
}

// A store that refuses for good: flush and close fail, the descriptor, the memory blocks and the
// slice cache files stay; a 404 (the multipart upload is unknown) is no exception. Once the store
// accepts again, the close stores everything.
TEST_F(FileUploadTest, PermanentFailureKeepsTheLocalCopies) {
    FLAGS_tovrafs_cmode_upload_slice_size = 8 * kMiB;
    FLAGS_tovrafs_cmode_client_block_size = kMiB;
    ASSERT_EQ(0, FileHandle::validate_geometry());
    const size_t size = 2 * 8 * kMiB + 5 * kMiB;
    const std::string apath = "/ns/refused";
    const std::string expected = pattern(size, 51);
    const int fd = Open(apath);
    Write(apath, fd, expected, 0, size);
    FileHandlePtr fh = table()->get_file_handle(apath);

    const struct {
        const char* op;
        int status;
        const char* code;
    } refusals[] = {{"upload_part", 403, "AccessDenied"},
                    {"complete_multipart", 404, "NoSuchUpload"}};
    for (const auto& refusal : refusals) {
        tovra::testing::ZobsFault fault;
        fault.op = refusal.op;
        fault.status = refusal.status;
        fault.code = refusal.code;
        fault.times = -1;
        _store->AddFault(fault);
        EXPECT_EQ(EIO, table()->flush(key_of(apath), fd, true).error_code()) << refusal.op;
        EXPECT_EQ(EIO, table()->close(key_of(apath), fd).error_code()) << refusal.op;
        ASSERT_TRUE(table()->get_file_handle(apath) != nullptr) << refusal.op;
        for (int idx = 0; idx < 3; ++idx) {
            const auto view = FileHandleTestPeer::slice(fh.get(), idx);
            ASSERT_TRUE(view.present) << refusal.op << " " << idx;
            if (view.fd >= 0) {
                struct stat info;
                EXPECT_EQ(0, stat(view.cache_path.c_str(), &info)) << view.cache_path;
            }
        }
        base::IOBuf back;
        DataSource source;
        ASSERT_TRUE(table()->read(key_of(apath), fd, 0, size, back, &source).ok());
        EXPECT_TRUE(back.to_string() == expected) << refusal.op;
        _store->ClearFaults();
    }
    ASSERT_TRUE(table()->close(key_of(apath), fd).ok());
    ASSERT_TRUE(Same(expected, GetObject("refused")));
}

// Block mode: one object per slice under ".tovrafs/files/", the record carries the first slices'
// etags, and a cut deletes the block objects beyond the new end.
TEST_F(FileUploadTest, BlockModeStoresOneObjectPerSlice) {
    const int64_t slice = FLAGS_tovrafs_dataserver_block_size;
    const size_t size = 2 * slice + 3 * kMiB;
    const std::string apath = "/ns/blocks";
    const std::string expected = pattern(size, 61);
    _backend.block_mode = true;
    int fd = Open(apath, true);
    Attribute attr;
    ASSERT_TRUE(_backend.lookup(apath, &attr));
    const uint64_t ino = static_cast<uint64_t>(attr.ino);
    Write(apath, fd, expected, 0, size);
    ASSERT_TRUE(table()->close(key_of(apath), fd).ok());
    std::vector<std::string> etags;
    for (int64_t idx = 0; idx * slice < static_cast<int64_t>(size); ++idx) {
        const std::string key = BlockModeDef::generate_object_id(ino, idx * slice);
        const size_t n = std::min<size_t>(slice, size - idx * slice);
        EXPECT_TRUE(Same(expected.substr(idx * slice, n), GetObject(key))) << key;
        etags.push_back(stored_object(key)["etag"].asString());
    }
    ASSERT_TRUE(_backend.lookup(apath, &attr));
    EXPECT_EQ(static_cast<int64_t>(size), attr.size);
    EXPECT_EQ(etags[0] + "," + etags[1] + "," + etags[2], attr.etag);

    // Cut inside slice 0: slice 0 is stored again, slices 1 and 2 are deleted.
    fd = Open(apath, true);
    ASSERT_TRUE(table()->truncate(key_of(apath), fd, kMiB + 3).ok());
    ASSERT_TRUE(table()->close(key_of(apath), fd).ok());
    EXPECT_EQ(2u, requests_of("delete_object").size());
    EXPECT_TRUE(stored_object(BlockModeDef::generate_object_id(ino, slice)).isNull());
    EXPECT_TRUE(stored_object(BlockModeDef::generate_object_id(ino, 2 * slice)).isNull());
    EXPECT_TRUE(Same(expected.substr(0, kMiB + 3),
                     GetObject(BlockModeDef::generate_object_id(ino, 0))));
    ASSERT_TRUE(_backend.lookup(apath, &attr));
    EXPECT_EQ(static_cast<int64_t>(kMiB + 3), attr.size);
}

// A flush of an unchanged file sends nothing; a flush without metadata sends the slices of a
// larger file as parts but stores neither the object nor the record.
TEST_F(FileUploadTest, FlushWithAndWithoutMetadata) {
    FLAGS_tovrafs_cmode_upload_slice_size = 8 * kMiB;
    FLAGS_tovrafs_cmode_client_block_size = kMiB;
    ASSERT_EQ(0, FileHandle::validate_geometry());
    const std::string apath = "/ns/flushed";
    const std::string data = pattern(2 * 8 * kMiB + 100, 71);
    const int fd = Open(apath);
    ASSERT_TRUE(table()->flush(key_of(apath), fd, true).ok());
    EXPECT_TRUE(requests_of("").empty());

    Write(apath, fd, data, 0, data.size());
    ASSERT_TRUE(table()->flush(key_of(apath), fd, false).ok());
    EXPECT_EQ(3u, requests_of("upload_part").size());
    EXPECT_TRUE(requests_of("complete_multipart").empty());
    EXPECT_TRUE(FileHandleTestPeer::file_changed(table()->get_file_handle(apath).get()));
    ASSERT_TRUE(table()->flush(key_of(apath), fd, true).ok());
    EXPECT_EQ(3u, requests_of("upload_part").size()) << "sent parts are not sent again";
    EXPECT_FALSE(FileHandleTestPeer::file_changed(table()->get_file_handle(apath).get()));
    EXPECT_TRUE(Same(data, GetObject("flushed")));
    ASSERT_TRUE(table()->close(key_of(apath), fd).ok());
}

// Once an append descriptor's lease has expired the file is not stored under it: the commit
// fails, the file stays changed, nothing reaches the store or the namespace.
TEST_F(FileUploadTest, CommitAfterTheLeaseExpiredKeepsTheFileChanged) {
    _backend.block_mode = true;
    const std::string apath = "/ns/leased";
    const std::string data = pattern(3 * kMiB, 81);
    const int fd = Open(apath, true);
    Write(apath, fd, data, 0, data.size());
    FileHandlePtr fh = table()->get_file_handle(apath);
    FileHandleTestPeer::add_expired_append_fd(fh.get(), 424242);
    _backend.reset_counts();
    const base::Status st = table()->flush(key_of(apath), fd, true);
    EXPECT_EQ(EBUSY, st.error_code()) << st;
    EXPECT_TRUE(FileHandleTestPeer::file_changed(fh.get()));
    EXPECT_TRUE(requests_of("put_object").empty());
    EXPECT_EQ(0, _backend.call_count(BackendOp::SET_ATTR));
    EXPECT_EQ(0, _backend.call_count(BackendOp::CREATE_FILE));
    base::IOBuf back;
    DataSource source;
    ASSERT_TRUE(table()->read(key_of(apath), fd, 0, data.size(), back, &source).ok());
    EXPECT_TRUE(back.to_string() == data);
    // The expired descriptor goes; the file is then stored through the one left.
    ASSERT_TRUE(table()->close(key_of(apath), 424242).ok());
    ASSERT_TRUE(table()->close(key_of(apath), fd).ok());
    Attribute attr;
    ASSERT_TRUE(_backend.lookup(apath, &attr));
    EXPECT_TRUE(Same(data, GetObject(BlockModeDef::generate_object_id(attr.ino, 0))));
}

// An appendable file: each flush appends what lies beyond the stored length to the appendable
// object and stores the record; a cut to zero makes the object anew, empty.
TEST_F(FileUploadTest, AppendableFileGrowsByAppends) {
    FLAGS_tovrafs_cmode_upload_slice_size = 8 * kMiB;
    FLAGS_tovrafs_cmode_client_block_size = kMiB;
    ASSERT_EQ(0, FileHandle::validate_geometry());
    const std::string apath = "/ns/log";
    Attribute attr(false, OBJECT_TYPE_NORMAL_APPENDABLE);
    attr.mode = S_IFREG | 0644;
    _backend.put(apath, attr);
    const std::string data = pattern(11 * kMiB + 77, 91);
    const size_t first = 3 * kMiB + 5;
    int fd = Open(apath);
    ASSERT_TRUE(table()->get_file_handle(apath)->tail_mode());
    Write(apath, fd, data, 0, first);
    ASSERT_TRUE(table()->flush(key_of(apath), fd, true).ok());
    EXPECT_TRUE(Same(data.substr(0, first), GetObject("log")));
    // The rest crosses a slice boundary; it is appended behind what is stored.
    for (size_t off = first; off < data.size(); off += kMiB) {
        const size_t n = std::min<size_t>(kMiB, data.size() - off);
        ASSERT_TRUE(table()->write(key_of(apath), fd, off, buf_of(data, off, n)).ok()) << off;
    }
    ASSERT_TRUE(table()->close(key_of(apath), fd).ok());
    EXPECT_TRUE(Same(data, GetObject("log")));
    EXPECT_FALSE(requests_of("append_object").empty());
    EXPECT_TRUE(requests_of("put_object").empty());
    Attribute stored;
    ASSERT_TRUE(_backend.lookup(apath, &stored));
    EXPECT_EQ(static_cast<int64_t>(data.size()), stored.size);

    fd = Open(apath);
    EXPECT_EQ(EINVAL, table()->truncate(key_of(apath), fd, 5).error_code());
    ASSERT_TRUE(table()->truncate(key_of(apath), fd, 0).ok());
    ASSERT_TRUE(table()->close(key_of(apath), fd).ok());
    EXPECT_EQ(0, stored_object("log")["size"].asInt64());
    ASSERT_TRUE(_backend.lookup(apath, &stored));
    EXPECT_EQ(0, stored.size);
}

}  // namespace
}  // namespace tovrafs
