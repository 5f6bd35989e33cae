#include "client/meta_manager.h"

#include <errno.h>
#include <sys/stat.h>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/test/log_capture.h"
#include "client/testing/memory_backend.h"
#include "client/testing/request_keys.h"
#include "proto/error_codes.h"

namespace tovrafs {
namespace {

int64_t g_now_ms = 0;
int64_t fake_clock() { return g_now_ms; }

TovraRequestKey key_of(const std::string& apath) { return make_request_key(apath, 1, 77); }

Attribute file_attr(int64_t size) {
    Attribute attr(true, OBJECT_TYPE_NORMAL);
    attr.mode = S_IFREG | 0644;
    attr.size = size;
    return attr;
}

class MetaManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_backend_client = &_backend;
        _meta.start();
        g_now_ms = 1000;
        _meta.attr_cache()->set_clock(&fake_clock);
    }
    void TearDown() override { g_backend_client = nullptr; }

    // Whether the cache holds a fresh entry for apath (positive or negative).
    bool Cached(const std::string& apath, Attribute* attr = nullptr) {
        return _meta.attr_cache()->get(apath, attr) == 0;
    }
    int Calls(BackendOp op) { return _backend.call_count(op); }

    MemoryBackend _backend;
    TovraMetaManager _meta;
};

TEST_F(MetaManagerTest, GetattrCachesHitsAndMisses) {
    _backend.put("/ns/a", file_attr(10));
    Attribute attr;
    ASSERT_TRUE(_meta.getattr(key_of("/ns/a"), &attr, false).ok());
    EXPECT_EQ(10, attr.size);
    ASSERT_TRUE(_meta.getattr(key_of("/ns/a"), &attr, false).ok());
    EXPECT_EQ(1, Calls(BackendOp::GET_ATTR));

    base::Status st = _meta.getattr(key_of("/ns/missing"), &attr, false);
    EXPECT_EQ(ENOENT, st.error_code());
    EXPECT_EQ(2, Calls(BackendOp::GET_ATTR));
    st = _meta.getattr(key_of("/ns/missing"), &attr, false);
    EXPECT_EQ(ENOENT, st.error_code());
    EXPECT_EQ("not found", st.error_str());
    EXPECT_EQ(2, Calls(BackendOp::GET_ATTR));

    // Past the lifetime both are asked again.
    g_now_ms += FLAGS_tovrafs_client_attr_cache_lifecycle_ms + 1;
    _backend.put("/ns/missing", file_attr(3));
    EXPECT_TRUE(_meta.getattr(key_of("/ns/missing"), &attr, false).ok());
    EXPECT_TRUE(_meta.getattr(key_of("/ns/a"), &attr, false).ok());
    EXPECT_EQ(4, Calls(BackendOp::GET_ATTR));
}

TEST_F(MetaManagerTest, GetattrOnlyFromCacheAsksNothing) {
    Attribute attr;
    base::Status st = _meta.getattr(key_of("/ns/a"), &attr, true);
    EXPECT_EQ(ENOENT, st.error_code());
    EXPECT_EQ("not found in cache", st.error_str());
    EXPECT_EQ(0, Calls(BackendOp::GET_ATTR));
}

TEST_F(MetaManagerTest, BackendCodesAreMapped) {
    const struct {
        int backend_code;
        int expected;
    } cases[] = {
        {ENOZOBSOBJ, ENOENT}, {ENOTLEADER, EIO}, {EEXPIRE, EIO},   {ENOTSUP, ENOTSUP},
        {ENOTEMPTY, ENOTEMPTY}, {ENOSPC, ENOSPC}, {ENAMETOOLONG, ENAMETOOLONG},
        {EDQUOT, EDQUOT},     {1008, EIO},        {-20, EIO},      {EIO, EIO},
        {EPERM, EPERM},       {600, EIO},
    };
    base::LogCapture capture;
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, map_backend_error(c.backend_code)) << c.backend_code;
        _backend.inject_error(BackendOp::GET_ATTR, c.backend_code, "backend says no");
        Attribute attr;
        base::Status st = _meta.getattr(key_of("/ns/x"), &attr, false);
        EXPECT_EQ(c.expected, st.error_code()) << c.backend_code;
        EXPECT_EQ("getattr failed", st.error_str());
        EXPECT_FALSE(Cached("/ns/x"));
    }
    EXPECT_TRUE(capture.contains("getattr failed, req_key: TovraRequestKey{nsid: 1, apath: /ns/x, "
                                 "log_id: 77}, status: { errcode: 200008, errmsg: backend says no }"))
        << capture.text();
}

TEST_F(MetaManagerTest, EveryOperationReachesTheBackendAndMapsItsFailures) {
    const struct {
        BackendOp op;
        const char* message;
        std::function<base::Status(TovraMetaManager&)> call;
    } cases[] = {
        {BackendOp::SET_ATTR, "setattr failed",
         [](TovraMetaManager& m) { return m.setattr(key_of("/ns/a"), InodeAttr(), nullptr); }},
        {BackendOp::CREATE_FILE, "create entry failed",
         [](TovraMetaManager& m) {
             Attribute a = file_attr(0);
             return m.create_entry(key_of("/ns/a"), &a);
         }},
        {BackendOp::CREATE_SPECIAL_FILE, "create entry failed",
         [](TovraMetaManager& m) {
             Attribute a(false, OBJECT_TYPE_FIFO_FILE);
             return m.create_entry(key_of("/ns/a"), &a);
         }},
        {BackendOp::DELETE_FILE, "delete file failed",
         [](TovraMetaManager& m) { return m.delete_entry(key_of("/ns/a"), file_attr(0)); }},
        {BackendOp::DELETE_SPECIAL_FILE, "delete file failed",
         [](TovraMetaManager& m) {
             Attribute a;
             a.set_symlink_target("t");
             return m.delete_entry(key_of("/ns/a"), a);
         }},
        {BackendOp::MKDIR, "mkdir failed",
         [](TovraMetaManager& m) {
             Attribute a(false, OBJECT_TYPE_DIR);
             return m.mkdir(key_of("/ns/a"), &a, false);
         }},
        {BackendOp::RMDIR, "delete dir failed",
         [](TovraMetaManager& m) { return m.rmdir(key_of("/ns/a"), false); }},
        {BackendOp::READDIR, "readdir failed",
         [](TovraMetaManager& m) {
             ReaddirPage page;
             return m.readdir(key_of("/ns/a"), &page);
         }},
        {BackendOp::RENAME, "rename failed",
         [](TovraMetaManager& m) {
             return m.rename(key_of("/ns/a"), file_attr(0), key_of("/ns/b"));
         }},
    };
    for (const auto& c : cases) {
        for (int code : {int(ENOZOBSOBJ), int(ENOTLEADER), ENOSPC}) {
            _backend.inject_error(c.op, code);
            base::Status st = c.call(_meta);
            EXPECT_EQ(map_backend_error(code), st.error_code()) << c.message << " " << code;
            EXPECT_EQ(c.message, st.error_str());
        }
        _backend.clear_errors();
        EXPECT_EQ(3, Calls(c.op)) << c.message;
    }
}

TEST_F(MetaManagerTest, CreateStoresTheEntryAndDropsTheParent) {
    Attribute dir;
    ASSERT_TRUE(_meta.getattr(key_of("/ns"), &dir, false).ok());
    Attribute attr = file_attr(0);
    ASSERT_TRUE(_meta.create_entry(key_of("/ns/f"), &attr).ok());
    EXPECT_NE(0, attr.ino);
    EXPECT_FALSE(Cached("/ns"));
    Attribute cached;
    ASSERT_TRUE(Cached("/ns/f", &cached));
    EXPECT_EQ(attr, cached);
}

TEST_F(MetaManagerTest, CreateOfAnExistingPathReportsIt) {
    _backend.put("/ns/f", file_attr(100));
    Attribute dir, existing;
    ASSERT_TRUE(_meta.getattr(key_of("/ns"), &dir, false).ok());
    ASSERT_TRUE(_meta.getattr(key_of("/ns/f"), &existing, false).ok());
    Attribute attr = file_attr(0);
    base::Status st = _meta.create_entry(key_of("/ns/f"), &attr);
    EXPECT_EQ(EEXIST, st.error_code());
    EXPECT_EQ(0, attr.ino);  // not the existing file's record
    EXPECT_FALSE(Cached("/ns"));
    EXPECT_FALSE(Cached("/ns/f"));
    const int before = Calls(BackendOp::GET_ATTR);
    ASSERT_TRUE(_meta.getattr(key_of("/ns/f"), &existing, false).ok());
    EXPECT_EQ(100, existing.size);
    EXPECT_EQ(before + 1, Calls(BackendOp::GET_ATTR));
}

TEST_F(MetaManagerTest, CreateAndDeleteRefuseOtherTypes) {
    for (int type : {int(OBJECT_TYPE_DIR), int(OBJECT_NO_FILE_TYPE), 42}) {
        Attribute attr(false, static_cast<ObjectType>(type));
        base::Status st = _meta.create_entry(key_of("/ns/x"), &attr);
        EXPECT_EQ(EINVAL, st.error_code());
        EXPECT_EQ("invalid entry type", st.error_str());
        EXPECT_EQ(EINVAL, _meta.delete_entry(key_of("/ns/x"), attr).error_code());
    }
    for (int op = 0; op < static_cast<int>(BackendOp::COUNT); ++op) {
        EXPECT_EQ(0, Calls(static_cast<BackendOp>(op)));
    }
}

TEST_F(MetaManagerTest, DeleteOfAGoneFileSucceedsAndCachesItsAbsence) {
    base::Status st = _meta.delete_entry(key_of("/ns/gone"), file_attr(0));
    EXPECT_TRUE(st.ok());
    Attribute attr;
    ASSERT_TRUE(Cached("/ns/gone", &attr));
    EXPECT_EQ(0, attr.ino);

    _backend.put("/ns/f", file_attr(1));
    Attribute cached;
    ASSERT_TRUE(_meta.getattr(key_of("/ns/f"), &cached, false).ok());
    ASSERT_TRUE(_meta.delete_entry(key_of("/ns/f"), cached).ok());
    EXPECT_EQ(ENOENT, _meta.getattr(key_of("/ns/f"), &cached, false).error_code());
    Attribute gone;
    EXPECT_FALSE(_backend.lookup("/ns/f", &gone));
}

TEST_F(MetaManagerTest, MkdirOfAnExistingDirectory) {
    Attribute dir(false, OBJECT_TYPE_DIR);
    ASSERT_TRUE(_meta.mkdir(key_of("/ns/d"), &dir, false).ok());
    ASSERT_TRUE(Cached("/ns/d"));
    Attribute again(false, OBJECT_TYPE_DIR);
    EXPECT_EQ(EEXIST, _meta.mkdir(key_of("/ns/d"), &again, false).error_code());
    EXPECT_FALSE(Cached("/ns/d"));
}

TEST_F(MetaManagerTest, MkdirWithParentsDropsEveryPrefix) {
    Attribute any;
    for (const char* path : {"/ns", "/ns/a", "/ns/a/b", "/ns/a/b/c"}) {
        _meta.attr_cache()->update(path, any);
    }
    Attribute dir(false, OBJECT_TYPE_DIR);
    ASSERT_TRUE(_meta.mkdir(key_of("/ns/a/b/c"), &dir, true).ok());
    EXPECT_TRUE(Cached("/ns"));
    EXPECT_FALSE(Cached("/ns/a"));
    EXPECT_FALSE(Cached("/ns/a/b"));
    Attribute cached;
    ASSERT_TRUE(Cached("/ns/a/b/c", &cached));
    EXPECT_EQ(dir, cached);
    Attribute parent;
    EXPECT_TRUE(_backend.lookup("/ns/a/b", &parent));
}

TEST_F(MetaManagerTest, RmdirCachesAbsenceAndDropsWhatWasBelow) {
    Attribute attr;
    EXPECT_EQ(ENOENT, _meta.rmdir(key_of("/ns/none"), false).error_code());
    ASSERT_TRUE(Cached("/ns/none", &attr));
    EXPECT_EQ(0, attr.ino);

    Attribute dir(false, OBJECT_TYPE_DIR);
    ASSERT_TRUE(_meta.mkdir(key_of("/ns/d"), &dir, false).ok());
    Attribute file = file_attr(0);
    ASSERT_TRUE(_meta.create_entry(key_of("/ns/d/f"), &file).ok());
    EXPECT_EQ(ENOTEMPTY, _meta.rmdir(key_of("/ns/d"), false).error_code());
    _meta.attr_cache()->update("/ns/d/e/g", file);
    ASSERT_TRUE(_meta.rmdir(key_of("/ns/d"), true).ok());
    EXPECT_FALSE(Cached("/ns/d/f"));
    EXPECT_FALSE(Cached("/ns/d/e/g"));
    EXPECT_EQ(ENOENT, _meta.getattr(key_of("/ns/d"), &attr, false).error_code());
}

TEST_F(MetaManagerTest, ReaddirCachesTheEntries) {
    _backend.put("/ns/x", file_attr(1));
    _backend.put("/ns/y", file_attr(2));
    ReaddirPage page;
    ASSERT_TRUE(_meta.readdir(key_of("/ns"), &page).ok());
    EXPECT_EQ(2u, page.attr_map.size());
    EXPECT_TRUE(page.eof);
    Attribute attr;
    ASSERT_TRUE(_meta.getattr(key_of("/ns/y"), &attr, false).ok());
    EXPECT_EQ(2, attr.size);
    EXPECT_EQ(0, Calls(BackendOp::GET_ATTR));
}

TEST_F(MetaManagerTest, ReaddirFailureLogsThePage) {
    base::LogCapture capture;
    _backend.inject_error(BackendOp::READDIR, EIO);
    ReaddirPage page;
    page.count = 10;
    EXPECT_EQ(EIO, _meta.readdir(key_of("/ns"), &page).error_code());
    EXPECT_TRUE(capture.contains(
        "page: ReaddirPage{marker: null, count: 10, real_count: 0, eof: 0}, status: "))
        << capture.text();
}

TEST_F(MetaManagerTest, RenameOfADirectoryDropsWhatWasBelowTheOldPath) {
    Attribute dir(false, OBJECT_TYPE_DIR);
    ASSERT_TRUE(_meta.mkdir(key_of("/ns/d"), &dir, false).ok());
    Attribute file = file_attr(5);
    ASSERT_TRUE(_meta.create_entry(key_of("/ns/d/f"), &file).ok());
    Attribute any;
    _meta.attr_cache()->update("/ns/e/old", any);
    ASSERT_TRUE(_meta.rename(key_of("/ns/d"), dir, key_of("/ns/e")).ok());
    EXPECT_FALSE(Cached("/ns/d"));
    EXPECT_FALSE(Cached("/ns/d/f"));
    EXPECT_FALSE(Cached("/ns/e"));
    EXPECT_TRUE(Cached("/ns/e/old"));
    Attribute moved;
    ASSERT_TRUE(_meta.getattr(key_of("/ns/e/f"), &moved, false).ok());
    EXPECT_EQ(file.ino, moved.ino);
}

TEST_F(MetaManagerTest, SetattrStoresTheResultOrTheAbsence) {
    _backend.put("/ns/f", file_attr(1));
    InodeAttr info;
    info.set_mode(0600);
    info.set_uid(33);
    Attribute attr;
    ASSERT_TRUE(_meta.setattr(key_of("/ns/f"), info, &attr).ok());
    EXPECT_EQ(S_IFREG | 0600u, attr.mode);
    EXPECT_EQ(33u, attr.uid);
    Attribute cached;
    ASSERT_TRUE(Cached("/ns/f", &cached));
    EXPECT_EQ(attr, cached);

    Attribute untouched = file_attr(9);
    EXPECT_EQ(ENOENT, _meta.setattr(key_of("/ns/none"), info, &untouched).error_code());
    EXPECT_EQ(9, untouched.size);
    ASSERT_TRUE(Cached("/ns/none", &cached));
    EXPECT_EQ(0, cached.ino);
}

TEST_F(MetaManagerTest, StopEmptiesTheCache) {
    _backend.put("/ns/f", file_attr(1));
    Attribute attr;
    ASSERT_TRUE(_meta.getattr(key_of("/ns/f"), &attr, false).ok());
    _meta.stop();
    EXPECT_FALSE(Cached("/ns/f"));
    ASSERT_TRUE(_meta.getattr(key_of("/ns/f"), &attr, false).ok());
    EXPECT_EQ(2, Calls(BackendOp::GET_ATTR));
}

}  // namespace
}  // namespace tovrafs
