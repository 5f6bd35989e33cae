// The uploader's object-store operations against the fake zobs store, through the real executor.

#include <fcntl.h>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/block_mode_def.h"
#include "client/file_handle.h"
#include "client/testing/file_handle_peer.h"
#include "client/testing/memory_backend.h"
#include "client/uploader.h"
#include "common/objectstore/zobs_man.h"
#include "common/test/objectstore_test_support.h"
#include "proto/error_codes.h"

namespace tovrafs {

class UploaderTestPeer {
public:
    static base::Status init_multipart(Uploader* uploader) {
        // The step's completion goes on to scan slices; with no request running, stop it from
        // there by checking the id only.
        auto* options = new ZOBSController::InitMultipartOptions();
        options->object_name = uploader->object_name();
        ZOBSController cntl(uploader->_req_key.nsid, TaskId{0});
        cntl.options = options;
        const base::Status st = run_request(&cntl);
        if (st.ok()) {
            std::lock_guard<zthread::Mutex> guard(uploader->_mutex);
            uploader->_upload_id = options->upload_id;
        }
        delete options;
        return st;
    }
};

namespace {

// A completion a test waits for, at most 60 s.
class WaitDone : public raft::Closure {
public:
    void Run() override { _promise.set_value(status()); }
    base::Status wait() {
        auto future = _promise.get_future();
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            base::Status st;
            st.set_error(ETIMEDOUT, "completion did not come");
            return st;
        }
        return future.get();
    }

private:
    std::promise<base::Status> _promise;
};

class UploaderRequestsTest : public ZobsStoreTest {
protected:
    void SetUp() override {
        ZobsStoreTest::SetUp();
        _saved_slice_size = FLAGS_tovrafs_cmode_upload_slice_size;
        FLAGS_tovrafs_cmode_upload_slice_size = 8 << 20;  // parts of 8 MiB: above the store's minimum
        ASSERT_EQ(0, FileHandle::validate_geometry());
    }
    void TearDown() override {
        _uploader.reset();
        _handle = nullptr;
        FLAGS_tovrafs_cmode_upload_slice_size = _saved_slice_size;
        FileHandle::validate_geometry();
        ZobsStoreTest::TearDown();
    }

    void make(bool block_mode, bool tail_mode, const std::string& rpath) {
        _handle = new FileHandle(block_mode, tail_mode);
        TovraRequestKey key;
        key.rpath = rpath;
        key.apath = "/ns" + rpath;
        key.nsid = 1;
        _uploader.reset(new Uploader(key, _handle.get()));
    }

    std::string get_object(const std::string& name) {
        ZOBSController::GetOptions options;
        options.object_name = name;
        ZOBSController cntl(1, TaskId{0});
        cntl.options = &options;
        const base::Status st = run_request(&cntl);
        EXPECT_TRUE(st.ok()) << st;
        return options.data.to_string();
    }

    void put_object(const std::string& name, const std::string& data) {
        ZOBSController::PutOptions options;
        options.object_name = name;
        options.data.append(data);
        ZOBSController cntl(1, TaskId{0});
        cntl.options = &options;
        ASSERT_TRUE(run_request(&cntl).ok());
    }

    int64_t _saved_slice_size = 0;
    scoped_refptr<FileHandle> _handle;
    std::unique_ptr<Uploader> _uploader;
};

TEST_F(UploaderRequestsTest, PutSliceStoresTheWholeFileFromItsCacheFile) {
    make(false, false, "/dir/file");
    const std::string content = pattern(3 << 20, 1);
    TempFile file(content);
    WaitDone done;
    std::string etag;
    _uploader->put_slice(file.fd(), Segment(0, content.size() - 1), &done, &etag);
    ASSERT_TRUE(done.wait().ok());
    EXPECT_EQ(content, get_object("dir/file"));
    EXPECT_EQ(stored_object("dir/file")["etag"].asString(), etag);

    // Refusals reach the caller mapped: 404 as ENOENT, anything else as EIO, message kept.
    const struct {
        int status;
        const char* code;
        int expected;
    } refusals[] = {{404, "NoSuchBucket", ENOENT}, {403, "AccessDenied", EIO}};
    for (const auto& refusal : refusals) {
        tovra::testing::ZobsFault fault;
        fault.op = "put_object";
        fault.status = refusal.status;
        fault.code = refusal.code;
        _store->AddFault(fault);
        WaitDone failed;
        _uploader->put_slice(file.fd(), Segment(0, 99), &failed, &etag);
        const base::Status st = failed.wait();
        EXPECT_EQ(refusal.expected, st.error_code()) << st;
    }
    EXPECT_EQ(content, get_object("dir/file"));
}

TEST_F(UploaderRequestsTest, MultipartSendsChangedPartsCopiesUnchangedOnesAndCompletes) {
    make(false, false, "/big");
    const int64_t slice = 8 << 20;
    const std::string old_data = pattern(2 * slice + 1000, 2);
    put_object("big", old_data);

    WaitDone not_started;
    std::string etag;
    _uploader->upload_part(-1, Segment(0, slice - 1), &not_started, &etag);
    EXPECT_EQ(EABORT, not_started.wait().error_code());

    ASSERT_TRUE(UploaderTestPeer::init_multipart(_uploader.get()).ok());
    ASSERT_FALSE(_uploader->upload_id().empty());
    // Slice 1 is rewritten and the file grows; slices 0 and 2 keep the stored bytes.
    const std::string new_slice = pattern(slice, 3);
    TempFile cache_file(new_slice);
    std::string etags[3];
    WaitDone part0, part1, part2;
    int64_t zobs_error = 0;
    _uploader->copy_part(Segment(0, slice - 1), &part0, &etags[0], &zobs_error);
    _uploader->upload_part(cache_file.fd(), Segment(slice, 2 * slice - 1), &part1, &etags[1]);
    _uploader->copy_part(Segment(2 * slice, 2 * slice + 999), &part2, &etags[2], &zobs_error);
    ASSERT_TRUE(part0.wait().ok());
    ASSERT_TRUE(part1.wait().ok());
    ASSERT_TRUE(part2.wait().ok());
    const std::vector<Json::Value> parts = requests_of("upload_part");
    ASSERT_EQ(1u, parts.size());

    WaitDone complete;
    std::string object_etag;
    _uploader->complete_multipart({etags[0], etags[1], etags[2]}, &complete, &object_etag);
    ASSERT_TRUE(complete.wait().ok());
    EXPECT_TRUE(_uploader->upload_id().empty());
    EXPECT_FALSE(object_etag.empty());
    EXPECT_EQ(old_data.substr(0, slice) + new_slice + old_data.substr(2 * slice),
              get_object("big"));
}

// A completion whose reply was lost: the retry finds the upload gone (404). The object is
// accepted only when its etag is the one these parts make.
TEST_F(UploaderRequestsTest, CompletionAnsweredNotFoundAfterItWasApplied) {
    make(false, false, "/done");
    const int64_t slice = 8 << 20;
    ASSERT_TRUE(UploaderTestPeer::init_multipart(_uploader.get()).ok());
    const std::string data = pattern(slice + 100, 5);
    // One cache file per slice, as the handle keeps them.
    TempFile first(data.substr(0, slice));
    TempFile second(data.substr(slice));
    std::string etags[2];
    WaitDone part0, part1;
    _uploader->upload_part(first.fd(), Segment(0, slice - 1), &part0, &etags[0]);
    _uploader->upload_part(second.fd(), Segment(slice, slice + 99), &part1, &etags[1]);
    ASSERT_TRUE(part0.wait().ok());
    ASSERT_TRUE(part1.wait().ok());
    tovra::testing::ZobsFault fault;
    fault.op = "complete_multipart";
    fault.action = "error_after_apply";
    fault.status = 404;
    fault.code = "NoSuchUpload";
    _store->AddFault(fault);
    WaitDone complete;
    std::string object_etag;
    _uploader->complete_multipart({etags[0], etags[1]}, &complete, &object_etag);
    ASSERT_TRUE(complete.wait().ok());
    EXPECT_TRUE(_uploader->upload_id().empty());
    EXPECT_EQ(stored_object("done")["etag"].asString(), object_etag);
    EXPECT_TRUE(data == get_object("done"));
}

TEST_F(UploaderRequestsTest, FailedCompleteKeepsTheUploadAndTheDestructorAbortsIt) {
    make(false, false, "/kept");
    ASSERT_TRUE(UploaderTestPeer::init_multipart(_uploader.get()).ok());
    const std::string id = _uploader->upload_id();
    // The store lost the upload (a retried complete after a lost reply looks the same): 404.
    tovra::testing::ZobsFault fault;
    fault.op = "complete_multipart";
    fault.status = 404;
    fault.code = "NoSuchUpload";
    _store->AddFault(fault);
    WaitDone complete;
    std::string etag;
    _uploader->complete_multipart({"etag-1"}, &complete, &etag);
    EXPECT_EQ(ENOENT, complete.wait().error_code());
    EXPECT_EQ(id, _uploader->upload_id());

    _uploader.reset();
    bool aborted = false;
    for (int i = 0; i < 500 && !aborted; ++i) {
        aborted = !requests_of("abort_multipart").empty();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(aborted);
}

TEST_F(UploaderRequestsTest, AppendConflictsAreResolvedAgainstTheObjectsBytes) {
    make(false, true, "/log");
    const std::string content = pattern(400, 4);
    TempFile file(content);
    auto append = [&](const Segment& seg, int64_t* zobs_error) {
        WaitDone done;
        std::string etag;
        _uploader->append_slice(77, file.fd(), seg, &done, &etag, zobs_error, nullptr, nullptr);
        return done.wait();
    };
    int64_t zobs_error = 0;
    ASSERT_TRUE(append(Segment(0, 149), &zobs_error).ok());
    // The object holds the segment's beginning: the append continues at its length.
    ASSERT_TRUE(append(Segment(100, 199), &zobs_error).ok());
    EXPECT_EQ(content.substr(0, 200), get_object("log"));
    // The object already holds the segment, with this file's bytes: nothing is sent.
    EXPECT_TRUE(append(Segment(100, 199), &zobs_error).ok());
    EXPECT_EQ(0, zobs_error);
    // A gap before the segment: a conflict.
    base::Status st = append(Segment(300, 399), &zobs_error);
    EXPECT_EQ(EIO, st.error_code());
    EXPECT_EQ(EREQZOBSCONFLICT, zobs_error);

    // Another writer's bytes under this name are never taken for this file's.
    make(false, true, "/other");
    TempFile foreign(pattern(200, 5));
    {
        WaitDone done;
        std::string etag;
        _uploader->append_slice(78, foreign.fd(), Segment(0, 199), &done, &etag, nullptr,
                                nullptr, nullptr);
        ASSERT_TRUE(done.wait().ok());
    }
    zobs_error = 0;
    st = append(Segment(0, 99), &zobs_error);
    EXPECT_EQ(EIO, st.error_code());
    EXPECT_EQ(EREQZOBSCONFLICT, zobs_error);
    // An empty file's commit against a longer object is a conflict too.
    zobs_error = 0;
    WaitDone empty;
    std::string etag;
    _uploader->append_slice(78, -1, Segment(0, -1), &empty, &etag, &zobs_error, nullptr, nullptr);
    EXPECT_EQ(EIO, empty.wait().error_code());
    EXPECT_EQ(EREQZOBSCONFLICT, zobs_error);
}

TEST_F(UploaderRequestsTest, BlockObjectsArePutListedAndDeletedByTheirKeys) {
    make(true, false, "/blocks");
    const int64_t slice = _handle->slice_size();
    FileHandleTestPeer::set_inode(_handle.get(), 12345);
    const std::string content = pattern(1000, 6);
    TempFile file(content);
    std::map<int, std::string> put_etags;
    for (int idx : {0, 1, 5}) {
        WaitDone done;
        _uploader->put_slice(file.fd(), Segment(idx * slice, idx * slice + 999), &done,
                             &put_etags[idx]);
        ASSERT_TRUE(done.wait().ok());
    }
    EXPECT_EQ(content, get_object(BlockModeDef::generate_object_id(12345, 5 * slice)));

    std::vector<std::string> etags(3, "stale");
    WaitDone listed;
    _uploader->list_slices(12345, 0, &etags, &listed);
    ASSERT_TRUE(listed.wait().ok());
    ASSERT_EQ(1000u, etags.size());
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(put_etags.count(i) ? put_etags[i] : std::string(), etags[i]) << i;
    }
    EXPECT_FALSE(etags[0].empty());

    for (int round = 0; round < 2; ++round) {  // the second delete finds nothing: still success
        WaitDone deleted;
        _uploader->delete_slice(Segment(slice, 2 * slice - 1), &deleted);
        EXPECT_TRUE(deleted.wait().ok());
    }
    WaitDone relisted;
    _uploader->list_slices(12345, 0, &etags, &relisted);
    ASSERT_TRUE(relisted.wait().ok());
    EXPECT_TRUE(etags[1].empty());
    EXPECT_EQ(put_etags[5], etags[5]);

    std::vector<std::string> none;
    WaitDone empty;
    _uploader->list_slices(99, 2, &none, &empty);
    ASSERT_TRUE(empty.wait().ok());
    EXPECT_EQ(std::vector<std::string>(1000), none);
}

TEST_F(UploaderRequestsTest, RequestsRunOneAtATimeAndTheHigherWaitingTypeSurvives) {
    // The handle's own uploader: the commit stores through it.
    MemoryBackend backend;
    g_backend_client = &backend;
    make(false, false, "/queued");
    TovraRequestKey key;
    key.rpath = "/queued";
    key.apath = "/ns/queued";
    key.nsid = 1;
    ASSERT_TRUE(_handle->open(key, Attribute(false, OBJECT_TYPE_NORMAL), O_RDWR, 3, false).ok());
    Uploader* uploader = FileHandleTestPeer::uploader(_handle.get());
    const int64_t slice = _handle->slice_size();
    Attribute small;
    small.size = slice / 2;
    // A background request for a file of one slice starts nothing.
    WaitDone nothing;
    uploader->start_upload(small, UPLOAD_TYPE_CHANGED, &nothing);
    EXPECT_TRUE(nothing.wait().ok());
    EXPECT_FALSE(uploader->is_uploading());

    // A changed large file starts a multipart upload; the store holds it back for a while.
    FileHandleTestPeer::set_file_changed(_handle.get(), true);
    tovra::testing::ZobsFault delay;
    delay.op = "init_multipart";
    delay.action = "delay";
    delay.delay_ms = 1500;
    _store->AddFault(delay);
    Attribute large;
    large.size = 3 * slice;
    WaitDone running, flush_replaced, sync_refused, flush_kept;
    uploader->start_upload(large, UPLOAD_TYPE_CHANGED, &running);
    uploader->start_upload(large, UPLOAD_TYPE_FLUSH, &flush_replaced);
    uploader->start_upload(large, UPLOAD_TYPE_SYNC, &sync_refused);
    uploader->start_upload(large, UPLOAD_TYPE_FLUSH, &flush_kept);
    EXPECT_EQ(EABORT, sync_refused.wait().error_code());
    EXPECT_EQ(EABORT, flush_replaced.wait().error_code());
    EXPECT_TRUE(running.wait().ok());  // nothing written locally: no slice to send
    EXPECT_EQ(1u, requests_of("init_multipart").size());
    // The waiting flush runs next and ends in the commit: the file (empty here) is stored whole.
    EXPECT_TRUE(flush_kept.wait().ok());
    EXPECT_EQ("", get_object("queued"));
    Attribute stored;
    EXPECT_TRUE(backend.lookup("/ns/queued", &stored));

    // An unchanged file: a sync sends nothing at all.
    FileHandleTestPeer::set_file_changed(_handle.get(), false);
    const size_t seen = requests_of("").size();
    WaitDone sync;
    uploader->start_upload(large, UPLOAD_TYPE_SYNC, &sync);
    EXPECT_TRUE(sync.wait().ok());
    EXPECT_EQ(seen, requests_of("").size());
    EXPECT_TRUE(_handle->close(key, 3).ok());
    EXPECT_TRUE(FileHandleTestPeer::wait_stale(_handle.get()));
    g_backend_client = nullptr;
}

TEST_F(UploaderRequestsTest, EtagListingFillsOnlySlicesWithoutAnEtag) {
    make(true, false, "/listed");
    const int64_t slice = _handle->slice_size();
    TovraRequestKey key;
    key.rpath = "/listed";
    key.apath = "/ns/listed";
    key.nsid = 1;
    Attribute attr;
    attr.ino = 12345;
    attr.size = 3 * slice;
    attr.etag = "known-0";  // slice 0's etag comes with the record
    ASSERT_TRUE(_handle->open(key, attr, O_RDONLY, 3, false).ok());
    Uploader* uploader = FileHandleTestPeer::uploader(_handle.get());
    ASSERT_NE(nullptr, uploader);
    TempFile file(pattern(100, 7));
    std::string etags[3];
    for (int idx : {0, 2}) {
        WaitDone done;
        uploader->put_slice(file.fd(), Segment(idx * slice, idx * slice + 99), &done, &etags[idx]);
        ASSERT_TRUE(done.wait().ok());
    }

    FileHandleTestPeer::start_etag_fetch(_handle.get(), 12345, 0, attr.size);
    for (int i = 0; i < 1000 && FileHandleTestPeer::fetching_etags(_handle.get()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(FileHandleTestPeer::fetching_etags(_handle.get()));
    EXPECT_EQ("known-0", FileHandleTestPeer::slice(_handle.get(), 0).etag);
    EXPECT_EQ("", FileHandleTestPeer::slice(_handle.get(), 1).etag);
    EXPECT_EQ(etags[2], FileHandleTestPeer::slice(_handle.get(), 2).etag);
    EXPECT_TRUE(_handle->close(key, 3).ok());
    EXPECT_TRUE(FileHandleTestPeer::wait_stale(_handle.get()));
}

}  // namespace
}  // namespace tovrafs
