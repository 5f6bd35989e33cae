#include "client/file_handle.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "client/testing/request_keys.h"
#include "proto/error_codes.h"

namespace tovrafs {
namespace {

const int64_t kMiB = 1 << 20;

TovraRequestKey key_of(const std::string& apath) { return make_request_key(apath, 1, 5); }

Attribute stored_file(ObjectType type, int64_t size) {
    Attribute attr(false, type);
    attr.ino = 1234;
    attr.mode = S_IFREG | 0644;
    attr.size = size;
    attr.etag = "v1";
    return attr;
}

// A handle with one descriptor open, closed again at the end of the test.
class OpenHandle {
public:
    OpenHandle(bool block_mode, ObjectType type, int64_t size, int flags = O_RDWR)
        : handle(new FileHandle(block_mode, type == OBJECT_TYPE_NORMAL_APPENDABLE)) {
        status = handle->open(key_of("/ns/f"), stored_file(type, size), flags, 10001, false);
    }
    ~OpenHandle() {
        TovraRequestKey key;
        std::map<int, FdInfo> fds;
        handle->get_all_fd(&key, &fds);
        for (const auto& entry : fds) {
            handle->close(key_of("/ns/f"), entry.first);
        }
    }

    FileHandlePtr handle;
    base::Status status;
};

TEST(FileHandleTest, FirstOpenTakesTheRecordAndSizesTheSliceTable) {
    const struct {
        bool block_mode;
        int64_t size;
        size_t slices;
    } cases[] = {
        {false, 0, 0},        {false, 1, 1},          {false, 64 * kMiB, 1},
        {false, 64 * kMiB + 1, 2}, {true, 10 * kMiB, 3}, {true, 4 * kMiB, 1},
    };
    for (const auto& c : cases) {
        OpenHandle open(c.block_mode, OBJECT_TYPE_NORMAL, c.size);
        ASSERT_TRUE(open.status.ok()) << open.status;
        EXPECT_TRUE(open.handle->is_valid());
        EXPECT_EQ(c.slices, open.handle->slice_count()) << c.size;
        EXPECT_EQ(static_cast<uint64_t>(c.size), open.handle->file_size());
        EXPECT_EQ(static_cast<uint64_t>(c.size), open.handle->stable_file_size());
        Attribute attr;
        ASSERT_TRUE(open.handle->getattr(&attr).ok());
        EXPECT_EQ(stored_file(OBJECT_TYPE_NORMAL, c.size), attr);
    }
}

TEST(FileHandleTest, LaterOpensKeepWhatTheHandleHas) {
    OpenHandle open(false, OBJECT_TYPE_NORMAL, 100);
    Attribute other = stored_file(OBJECT_TYPE_NORMAL, 5);
    ASSERT_TRUE(open.handle->open(key_of("/ns/f"), other, O_RDONLY, 10257, false).ok());
    EXPECT_EQ(100u, open.handle->file_size());
    TovraRequestKey key;
    std::map<int, FdInfo> fds;
    open.handle->get_all_fd(&key, &fds);
    ASSERT_EQ(2u, fds.size());
    EXPECT_EQ(O_RDONLY, fds.at(10257).flags);
    EXPECT_EQ("/ns/f", key.apath);
    TovraRequestKey again;
    open.handle->get_all_fd(&again, &fds);
    EXPECT_NE(key.log_id, again.log_id);
}

TEST(FileHandleTest, GeometryByMode) {
    FileHandlePtr cache_mode(new FileHandle(false, false));
    EXPECT_EQ(64 * kMiB, cache_mode->slice_size());
    EXPECT_EQ(4 * kMiB, cache_mode->block_size());
    EXPECT_EQ(1, cache_mode->slice_index(64 * kMiB));
    EXPECT_EQ(15, cache_mode->block_index(64 * kMiB - 1));
    EXPECT_EQ(4 * kMiB, cache_mode->aligned_block_beg(5 * kMiB));
    EXPECT_EQ(8 * kMiB - 1, cache_mode->aligned_block_end(5 * kMiB));
    EXPECT_EQ(64 * kMiB, cache_mode->aligned_slice_beg(65 * kMiB));
    EXPECT_EQ(128 * kMiB - 1, cache_mode->aligned_slice_end(65 * kMiB));
    EXPECT_EQ(671088640000, cache_mode->max_file_size());

    FileHandlePtr block_mode(new FileHandle(true, true));
    EXPECT_EQ(4 * kMiB, block_mode->slice_size());
    EXPECT_EQ(1 * kMiB, block_mode->block_size());
    EXPECT_EQ(2, block_mode->slice_index(9 * kMiB));
    EXPECT_EQ(1, block_mode->block_index(9 * kMiB));
    EXPECT_EQ(5368709120, block_mode->max_file_size());

    // Once the geometry is fixed at start, a later change of the flags leaves existing handles
    // and new ones alone.
    google::FlagSaver saver;
    ASSERT_EQ(0, FileHandle::validate_geometry());
    FLAGS_tovrafs_cmode_upload_slice_size = 8 * kMiB;
    FileHandlePtr changed(new FileHandle(false, false));
    EXPECT_EQ(64 * kMiB, changed->slice_size());
    EXPECT_EQ(64 * kMiB, cache_mode->slice_size());
    FLAGS_tovrafs_cmode_upload_slice_size = 0;
    FileHandlePtr invalid(new FileHandle(false, false));
    EXPECT_EQ(64 * kMiB, invalid->slice_size());
}

TEST(FileHandleTest, SliceStatusBits) {
    SliceInfo slice;
    SliceInfo next;
    EXPECT_EQ(slice.id + 1, next.id);
    EXPECT_EQ(-1, slice.fd);
    EXPECT_FALSE(slice.changed);
    slice.set_status(0, BLOCK_STATUS_TYPE_CACHED);
    slice.set_status(31, BLOCK_STATUS_TYPE_MODIFED);
    slice.set_status(5, BLOCK_STATUS_TYPE_HOLE);
    EXPECT_EQ(BLOCK_STATUS_TYPE_CACHED, slice.status(0));
    EXPECT_EQ(BLOCK_STATUS_TYPE_MODIFED, slice.status(31));
    EXPECT_EQ(BLOCK_STATUS_TYPE_HOLE, slice.status(5));
    EXPECT_EQ(BLOCK_STATUS_TYPE_REMOTE, slice.status(4));
    slice.set_status(5, BLOCK_STATUS_TYPE_REMOTE);
    EXPECT_EQ(BLOCK_STATUS_TYPE_REMOTE, slice.status(5));
    slice.reset_status();
    EXPECT_EQ(BLOCK_STATUS_TYPE_REMOTE, slice.status(31));
    const uint32_t before = slice.id;
    slice.update_slice_id();
    EXPECT_GT(slice.id, before);
}

TEST(FileHandleTest, SetattrAppliesOnlyWhatIsPresent) {
    OpenHandle open(false, OBJECT_TYPE_NORMAL, 1);
    InodeAttr info;
    info.set_uid(55);
    ASSERT_TRUE(open.handle->setattr(info).ok());
    Attribute attr;
    open.handle->getattr(&attr);
    EXPECT_EQ(55u, attr.uid);
    EXPECT_EQ(0u, attr.gid);
    EXPECT_EQ(S_IFREG | 0644u, attr.mode);
    info.set_mode(S_IFREG | 0600);
    info.set_gid(66);
    ASSERT_TRUE(open.handle->setattr(info).ok());
    open.handle->getattr(&attr);
    EXPECT_EQ(66u, attr.gid);
    EXPECT_EQ(S_IFREG | 0600u, attr.mode);
}

TEST(FileHandleTest, RefreshAttrRefusals) {
    InodeAttr appendable;
    appendable.set_inode(1234);
    appendable.set_object_type(OBJECT_TYPE_NORMAL_APPENDABLE);

    const struct {
        bool block_mode;
        ObjectType type;
        InodeAttr info;
        const char* refusal;
    } cases[] = {
        {false, OBJECT_TYPE_NORMAL, InodeAttr(), "skip normal type"},
        {true, OBJECT_TYPE_NORMAL_APPENDABLE, appendable, "skip blockmode type"},
        {false, OBJECT_TYPE_NORMAL_APPENDABLE, InodeAttr(), "skip mismatched type"},
    };
    for (const auto& c : cases) {
        OpenHandle open(c.block_mode, c.type, 10);
        base::Status st = open.handle->refresh_attr(c.info);
        EXPECT_EQ(EABORT, st.error_code());
        EXPECT_EQ(c.refusal, st.error_str());
    }

    OpenHandle open(false, OBJECT_TYPE_NORMAL_APPENDABLE, 10);
    InodeAttr moved = appendable;
    moved.set_inode(99);
    EXPECT_EQ("inode changed", open.handle->refresh_attr(moved).error_str());
    InodeAttr shorter = appendable;
    shorter.set_size(9);
    EXPECT_EQ("size shorten", open.handle->refresh_attr(shorter).error_str());

    // A file created here (no inode yet) has data to store.
    FileHandlePtr fresh(new FileHandle(false, true));
    Attribute created = stored_file(OBJECT_TYPE_NORMAL_APPENDABLE, 0);
    created.ino = 0;
    ASSERT_TRUE(fresh->open(key_of("/ns/g"), created, O_RDWR, 10002, false).ok());
    EXPECT_EQ("has data need upload", fresh->refresh_attr(appendable).error_str());
    fresh->close(key_of("/ns/g"), 10002);
}

TEST(FileHandleTest, RefreshAttrTakesAnotherClientsRecord) {
    OpenHandle open(false, OBJECT_TYPE_NORMAL_APPENDABLE, 0);
    EXPECT_EQ(0u, open.handle->slice_count());
    InodeAttr info;
    info.set_inode(1234);
    info.set_object_type(OBJECT_TYPE_NORMAL_APPENDABLE);
    info.set_size(0);
    ASSERT_TRUE(open.handle->refresh_attr(info).ok());
    EXPECT_EQ(1u, open.handle->slice_count());

    info.set_size(130 * kMiB);
    info.set_etag("v2");
    info.set_mode(S_IFREG | 0600);
    info.mutable_mtime()->set_tv_sec(10);
    info.mutable_mtime()->set_tv_nsec(20);
    info.mutable_atime()->set_tv_sec(99);
    info.mutable_atime()->set_tv_nsec(0);
    ASSERT_TRUE(open.handle->refresh_attr(info).ok());
    EXPECT_EQ(3u, open.handle->slice_count());
    Attribute attr;
    open.handle->getattr(&attr);
    EXPECT_EQ(130 * kMiB, attr.size);
    EXPECT_EQ("v2", attr.etag);
    EXPECT_EQ(S_IFREG | 0600u, attr.mode);
    EXPECT_EQ(10, attr.mtime.tv_sec);
    EXPECT_EQ(0, attr.atime.tv_sec);  // access times stay local
    EXPECT_EQ(130u * kMiB, open.handle->stable_file_size());

    // A normal file too, once the flag allows it.
    google::FlagSaver saver;
    FLAGS_tovrafs_client_enable_refresh_normal_file_attr = true;
    OpenHandle normal(false, OBJECT_TYPE_NORMAL, 10);
    InodeAttr normal_info;
    normal_info.set_size(20);
    EXPECT_TRUE(normal.handle->refresh_attr(normal_info).ok());
    EXPECT_EQ(20u, normal.handle->file_size());
}

TEST(FileHandleTest, CloseForgetsDescriptorsAndTheLastMakesItStale) {
    OpenHandle open(false, OBJECT_TYPE_NORMAL, 70 * kMiB);
    ASSERT_TRUE(open.handle->open(key_of("/ns/f"), stored_file(OBJECT_TYPE_NORMAL, 0), O_RDONLY,
                                  10257, false)
                    .ok());
    base::Status st = open.handle->close(key_of("/ns/f"), 4242);
    EXPECT_EQ(ENOENT, st.error_code());
    EXPECT_EQ("fd is not found", st.error_str());
    ASSERT_TRUE(open.handle->close(key_of("/ns/f"), 10001).ok());
    EXPECT_TRUE(open.handle->open(key_of("/ns/f"), stored_file(OBJECT_TYPE_NORMAL, 0), O_RDONLY,
                                  10513, false)
                    .ok());
    ASSERT_TRUE(open.handle->close(key_of("/ns/f"), 10513).ok());
    ASSERT_TRUE(open.handle->close(key_of("/ns/f"), 10257).ok());
    EXPECT_EQ(2u, open.handle->slice_count());  // the table keeps its length, with no records
    st = open.handle->open(key_of("/ns/f"), stored_file(OBJECT_TYPE_NORMAL, 0), O_RDONLY, 10769,
                           false);
    EXPECT_EQ(ESTALED, st.error_code());
    EXPECT_EQ("handle staled", st.error_str());
}

TEST(FileHandleTest, AppendDescriptors) {
    // Cache mode: no lease, any number of append descriptors.
    OpenHandle cache_mode(false, OBJECT_TYPE_NORMAL, 1, O_RDWR | O_APPEND);
    ASSERT_TRUE(cache_mode.status.ok());
    ASSERT_TRUE(cache_mode.handle
                    ->open(key_of("/ns/f"), stored_file(OBJECT_TYPE_NORMAL, 1), O_WRONLY | O_APPEND,
                           10257, false)
                    .ok());
    cache_mode.handle->expire_lease();
    TovraRequestKey key;
    std::map<int, FdInfo> fds;
    cache_mode.handle->get_all_fd(&key, &fds);
    EXPECT_EQ(-1, fds.at(10001).flags);
    EXPECT_EQ(-1, fds.at(10257).flags);

    // Block mode: an append descriptor needs the file's write lease, which cannot be had without
    // the namespace's metadata servers; the descriptor is gone again.
    OpenHandle block_mode(true, OBJECT_TYPE_NORMAL, 1, O_RDONLY);
    ASSERT_TRUE(block_mode.status.ok());
    base::Status st = block_mode.handle->open(key_of("/ns/f"), stored_file(OBJECT_TYPE_NORMAL, 1),
                                              O_WRONLY | O_APPEND, 10257, false);
    EXPECT_EQ(EIO, st.error_code());
    EXPECT_EQ("ns not found", st.error_str());
    block_mode.handle->get_all_fd(&key, &fds);
    EXPECT_EQ(1u, fds.size());
}

}  // namespace
}  // namespace tovrafs
