// The client facade's operations over the in-memory backend: the access modes, the frame's log
// ids and end lines, the metadata operations with their permission checks, open files and
// directory listings with the sizes of open files.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/logging.h"
#include "client/cache_file_manager.h"
#include "client/cache_path.h"
#include "client/file_manager.h"
#include "client/fuse_dir_context.h"
#include "client/meta_manager.h"
#include "client/monitor_conf.h"
#include "client/testing/file_handle_peer.h"
#include "client/testing/memory_backend.h"
#include "client/tovra_client.h"
#include "client/tovra_client_metrics.h"
#include "common/namespace_config.h"
#include "common/types.h"
#include "common/zvar_monitor.h"
#include "common/zvar_reporter.h"
#include "proto/authorization.pb.h"

DECLARE_int64(tovrafs_getattr_high_latency_us);

namespace tovrafs {
namespace {

const uint64_t kObjectNs = 7001;
const uint64_t kBlockNs = 7002;
const uint32_t kOwner = 1000;
const uint32_t kOther = 2000;

// Every log statement with its severity.
class SeverityCapture : public logging::LogSink {
public:
    SeverityCapture() { _previous = logging::SetLogSink(this); }
    ~SeverityCapture() override { logging::SetLogSink(_previous); }
    bool OnLogMessage(int severity, const char*, int, const base::StringPiece& content) override {
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.emplace_back(severity, content.as_string());
        return true;
    }
    // The severity of the first line containing piece, or -100 when none does.
    int severity_of(const std::string& piece) const {
        std::lock_guard<std::mutex> lock(_mutex);
        for (const auto& line : _lines) {
            if (line.second.find(piece) != std::string::npos) {
                return line.first;
            }
        }
        return -100;
    }
    bool contains(const std::string& piece) const { return severity_of(piece) != -100; }

private:
    logging::LogSink* _previous;
    mutable std::mutex _mutex;
    std::vector<std::pair<int, std::string>> _lines;
};

// The process's facade over an in-memory backend holding namespace "ns" (kObjectNs, object mode)
// and "bs" (kBlockNs, block mode), with attribute caching off so that every lookup sees the
// backend. Files opened through Open are marked stored and closed at the end.
class TovraClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        _flags.reset(new google::FlagSaver);
        char dir[] = "/tmp/tovra_client_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        _dir = dir;
        FLAGS_tovrafs_client_data_cache_path = _dir + "/";
        FLAGS_tovrafs_client_data_cache_path_internal = _dir + "/w/process";
        FLAGS_tovrafs_client_attr_cache_lifecycle_ms = 0;
        g_backend_client = &_backend;
        ASSERT_EQ(0, CacheFileManager::GetInstance()->start());
        ASSERT_EQ(0, TovraMetaManager::GetInstance()->start());
        set_namespace_config_fetcher([](uint64_t nsid, NamespaceConfig* config) {
            if (nsid != kObjectNs && nsid != kBlockNs) {
                return base::Status(ENOENT, "No such namespace");
            }
            config->set_nsid(nsid);
            config->set_type(NAMESPACE_TYPE_ZOBS);
            config->set_version(1);
            config->set_source_endpoint("127.0.0.1:80");
            config->set_namespace_endpoint("127.0.0.1:8100");
            config->set_group(1);
            config->set_inode_range(1);
            config->set_status(NAMESPACE_STATUS_IN_SERVICE);
            config->set_block_mode(nsid == kBlockNs);
            return base::Status();
        });
        _saved_mode = g_tovrafs_client_auth_mode.load();
        g_tovrafs_client_auth_mode = AUTH_MODE_NONE;
        // Namespace roots belong to root (0755): every test works in a directory open to all.
        PutDir("/ns/w", 0777, 0);
    }
    void TearDown() override {
        for (const std::string& apath : _opened) {
            FileHandlePtr handle = FileManager::GetInstance()->get_file_handle(apath);
            if (handle != nullptr) {
                FileHandleTestPeer::mark_stored(handle.get());
            }
        }
        EXPECT_TRUE(FileManager::GetInstance()->close_all().ok());
        EXPECT_TRUE(FileManager::GetInstance()->wait_background_closes(60000));
        g_tovrafs_client_auth_mode = _saved_mode;
        set_namespace_config_fetcher(NamespaceConfigFetcher());
        TovraMetaManager::GetInstance()->stop();
        g_backend_client = nullptr;
        EXPECT_EQ(0, CacheFileManager::GetInstance()->stop());
        base::DeleteFile(base::FilePath(_dir), true);
        _flags.reset();
    }

    static TovraClient* client() { return TovraClient::GetInstance(); }

    // Backend entries by absolute path.
    void PutDir(const std::string& apath, uint32_t perm, uint32_t uid, int64_t entries = 0) {
        Attribute attr(false, OBJECT_TYPE_DIR);
        attr.mode = S_IFDIR | perm;
        attr.uid = attr.gid = uid;
        attr.size = entries;
        _backend.put(apath, attr);
    }
    void PutFile(const std::string& apath, uint32_t perm, uint32_t uid,
                 const std::string& content = "") {
        Attribute attr(false, OBJECT_TYPE_NORMAL);
        attr.mode = S_IFREG | perm;
        attr.uid = attr.gid = uid;
        attr.size = static_cast<int64_t>(content.size());
        _backend.put(apath, attr);
        _backend.set_content(apath, content, "v1");
    }
    Attribute Stored(const std::string& apath) {
        Attribute attr;
        EXPECT_TRUE(_backend.lookup(apath, &attr)) << apath;
        return attr;
    }

    // Fills the common head of a request in namespace "ns" (or "bs").
    template <typename Req>
    static Req Head(const char* path, const char* ns = "ns") {
        Req req;
        req.ns_name = ns;
        req.nsid = std::string(ns) == "ns" ? kObjectNs : kBlockNs;
        req.path = path;
        return req;
    }
    // Head, and the caller.
    template <typename Req>
    static Req Request(const char* path, uint32_t uid = kOwner, const char* ns = "ns") {
        Req req = Head<Req>(path, ns);
        req.uid = uid;
        req.gid = uid;
        return req;
    }

    // open through the facade; the fd, or the negative result.
    int Open(const char* path, int flags, uint32_t uid = kOwner, TovraOpenRes* out = nullptr) {
        TovraOpenReq req = Request<TovraOpenReq>(path, uid);
        req.flags = flags;
        req.mode = 0644;
        TovraOpenRes res;
        const int ret = client()->open(&req, &res);
        if (ret == 0) {
            _opened.push_back(res.req_key.apath);
        }
        if (out != nullptr) {
            out->fd = res.fd;
            out->force_direct_io = res.force_direct_io;
            out->st = res.st;
        }
        return ret == 0 ? res.fd : ret;
    }
    int Write(const char* path, int fd, const std::string& data) {
        TovraWriteReq req;
        req.ns_name = "ns";
        req.nsid = kObjectNs;
        req.path = path;
        req.fd = fd;
        req.buf.append(data);
        TovraWriteRes res;
        return client()->write(&req, &res);
    }
    int Close(const char* path, int fd) {
        TovraCloseReq req;
        req.ns_name = "ns";
        req.nsid = kObjectNs;
        req.path = path;
        req.fd = fd;
        TovraCloseRes res;
        return client()->close(&req, &res);
    }
    int Mkdir(const char* path, uint32_t uid = kOwner) {
        TovraMkdirReq req = Request<TovraMkdirReq>(path, uid);
        req.mode = 0755;
        TovraMkdirRes res;
        return client()->mkdir(&req, &res);
    }
    int Getattr(const char* path, Attribute* attr = nullptr, uint32_t uid = kOwner) {
        TovraGetattrReq req = Request<TovraGetattrReq>(path, uid);
        TovraGetattrRes res;
        const int ret = client()->getattr(&req, &res);
        if (attr != nullptr) {
            *attr = res.attr;
        }
        return ret;
    }
    int Rename(const char* from, const char* to, bool from_fuse, std::string* message = nullptr,
               uint32_t uid = kOwner) {
        TovraRenameReq req = Request<TovraRenameReq>(from, uid);
        req.tpath = to;
        req.from_fuse = from_fuse;
        TovraRenameRes res;
        const int ret = client()->rename(&req, &res);
        if (message != nullptr) {
            *message = res.st.error_cstr();
        }
        return ret;
    }

    std::unique_ptr<google::FlagSaver> _flags;
    std::string _dir;
    MemoryBackend _backend;
    std::vector<std::string> _opened;
    int _saved_mode = AUTH_MODE_FORBID;
};

TEST_F(TovraClientTest, AccessModeDecidesByOperationClass) {
    PutFile("/ns/w/f", 0666, kOwner);
    struct Row {
        AuthMode mode;
        int statfs, mkdir, link, open_read, open_write, close_unknown;
    };
    const Row rows[] = {
        {AUTH_MODE_NONE, 0, 0, -EOPNOTSUPP, 0, 0, -ENOENT},
        {AUTH_MODE_READ_WRITE, 0, 0, -EOPNOTSUPP, 0, 0, -ENOENT},
        {AUTH_MODE_READ_ONLY, 0, -EROFS, -EROFS, 0, -EROFS, -ENOENT},
        {AUTH_MODE_FORBID, -EACCES, -EACCES, -EACCES, -EACCES, -EACCES, -EACCES},
    };
    int dir_number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(AuthMode_Name(row.mode));
        g_tovrafs_client_auth_mode = row.mode;
        TovraStatfsReq statfs_req = Head<TovraStatfsReq>("/");
        TovraStatfsRes statfs_res;
        EXPECT_EQ(row.statfs, client()->statfs(&statfs_req, &statfs_res));
        const std::string dir = "/w/d" + std::to_string(dir_number++);
        EXPECT_EQ(row.mkdir, Mkdir(dir.c_str()));
        TovraLinkReq link_req = Request<TovraLinkReq>("/w/l");
        link_req.tpath = "/w/f";
        TovraLinkRes link_res;
        EXPECT_EQ(row.link, client()->link(&link_req, &link_res));
        const int read_fd = Open("/w/f", O_RDONLY);
        EXPECT_EQ(row.open_read, read_fd < 0 ? read_fd : 0);
        const int write_fd = Open("/w/f", O_WRONLY);
        EXPECT_EQ(row.open_write, write_fd < 0 ? write_fd : 0);
        EXPECT_EQ(row.close_unknown, Close("/w/f", 123));
        for (int fd : {read_fd, write_fd}) {
            if (fd >= 0) {
                EXPECT_EQ(0, Close("/w/f", fd));
            }
        }
    }
}

TEST_F(TovraClientTest, RefusalLinesNameBothModes) {
    SeverityCapture capture;
    g_tovrafs_client_auth_mode = AUTH_MODE_READ_ONLY;
    EXPECT_EQ(-EROFS, Write("/w/f", 1, "x"));
    EXPECT_EQ(logging::ZLOG_INFO,
              capture.severity_of("client type AUTH_MODE_READ_ONLY have no auth: "
                                  "AUTH_MODE_READ_WRITE"));
    g_tovrafs_client_auth_mode = AUTH_MODE_FORBID;
    TovraStatfsReq req = Head<TovraStatfsReq>("/");
    TovraStatfsRes res;
    EXPECT_EQ(-EACCES, client()->statfs(&req, &res));
    EXPECT_TRUE(capture.contains("client type AUTH_MODE_FORBID have no auth: AUTH_MODE_READ_ONLY"));
    // A bad path fails before the mode is looked at.
    TovraGetattrReq bad = Request<TovraGetattrReq>("a/b");
    TovraGetattrRes bad_res;
    EXPECT_EQ(-ENODEV, client()->getattr(&bad, &bad_res));
    EXPECT_EQ(0u, bad_res.req_key.nsid);
}

TEST_F(TovraClientTest, FrameGivesLogIdsAndEndLines) {
    SeverityCapture capture;
    // A first call in a fresh process may be slow: only the threshold case below is about speed.
    ASSERT_FALSE(
        google::SetCommandLineOption("tovrafs_getattr_high_latency_us", "1000000000").empty());
    TovraGetattrReq req = Request<TovraGetattrReq>("/w/missing");
    TovraGetattrRes first;
    TovraGetattrRes second;
    EXPECT_EQ(-ENOENT, client()->getattr(&req, &first));
    EXPECT_EQ(-ENOENT, client()->getattr(&req, &second));
    EXPECT_EQ(first.req_key.log_id + 1, second.req_key.log_id);
    EXPECT_EQ(kObjectNs, first.req_key.nsid);
    EXPECT_EQ("/ns/w/missing", first.req_key.apath);
    // A missing name is an everyday answer: NOTICE, with the result's message.
    EXPECT_EQ(logging::ZLOG_NOTICE,
              capture.severity_of("END[getattr], log_id: " +
                                  std::to_string(first.req_key.log_id)));
    EXPECT_TRUE(capture.contains("res: TovraGetattrRes{st: "));

    const uint64_t counter = g_next_log_id.load();
    req.log_id = 7;
    TovraGetattrRes kept;
    client()->getattr(&req, &kept);
    EXPECT_EQ(7u, kept.req_key.log_id);
    EXPECT_EQ(counter, g_next_log_id.load());

    TovraLinkReq link = Request<TovraLinkReq>("/w/l");
    link.log_id = 8;
    TovraLinkRes link_res;
    EXPECT_EQ(-EOPNOTSUPP, client()->link(&link, &link_res));
    EXPECT_EQ(logging::ZLOG_ERROR, capture.severity_of("END[link], log_id: 8"));
    EXPECT_TRUE(capture.contains("status: { errcode: 95, errmsg: not support link }"));

    // Over the threshold: WARNING.
    ASSERT_FALSE(google::SetCommandLineOption("tovrafs_getattr_high_latency_us", "0").empty());
    PutFile("/ns/w/slow", 0644, kOwner);
    TovraGetattrReq slow = Request<TovraGetattrReq>("/w/slow");
    slow.log_id = 9;
    TovraGetattrRes slow_res;
    EXPECT_EQ(0, client()->getattr(&slow, &slow_res));
    EXPECT_EQ(logging::ZLOG_WARNING, capture.severity_of("END[getattr], log_id: 9"));
    ASSERT_FALSE(google::SetCommandLineOption("tovrafs_getattr_high_latency_us", "10000").empty());
}

TEST_F(TovraClientTest, GetattrShowsTheOpenFilesSizeAndNewerTimes) {
    PutFile("/ns/w/f", 0644, kOwner, "abc");
    Attribute before;
    ASSERT_EQ(0, Getattr("/w/f", &before));
    EXPECT_EQ(3, before.size);
    const int fd = Open("/w/f", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, Write("/w/f", fd, std::string(10, 'x')));
    Attribute after;
    ASSERT_EQ(0, Getattr("/w/f", &after));
    EXPECT_EQ(10, after.size);
    EXPECT_EQ(3, Stored("/ns/w/f").size);
    // The parent must be searchable.
    PutDir("/ns/w/closed", 0700, kOwner);
    PutFile("/ns/w/closed/g", 0644, kOwner);
    EXPECT_EQ(-EACCES, Getattr("/w/closed/g", nullptr, kOther));
    EXPECT_EQ(0, Getattr("/w/closed/g", nullptr, kOwner));
    EXPECT_EQ(0, Getattr("/", nullptr, kOther));
}

TEST_F(TovraClientTest, SetattrChecksOwnershipAndSendsOnlyWhatTheMaskSelects) {
    PutFile("/ns/w/f", 0664, kOwner);
    auto setattr = [](const char* path, uint32_t uid, uint32_t mask, const Attribute& attr,
                      TovraSetattrRes* res) {
        TovraSetattrReq req = Request<TovraSetattrReq>(path, uid);
        req.mask = mask;
        req.attr = attr;
        return client()->setattr(&req, res);
    };
    Attribute values(false, OBJECT_TYPE_NORMAL);
    values.mode = S_IFREG | 0600;
    values.atime = {5, 1500000000};

    _backend.reset_counts();
    {
        TovraSetattrRes res;
        EXPECT_EQ(0, setattr("/w/f", kOwner, 0, values, &res));
        EXPECT_EQ(0, _backend.call_count(BackendOp::SET_ATTR));
    }
    {
        TovraSetattrRes res;
        EXPECT_EQ(-EACCES, setattr("/w/f", kOther, TOVRA_SET_ATTR_MODE, values, &res));
        EXPECT_EQ(-EACCES, setattr("/w/f", kOther, TOVRA_SET_ATTR_ATIME, values, &res));
        EXPECT_EQ(0, _backend.call_count(BackendOp::SET_ATTR));
    }
    {
        TovraSetattrRes res;
        const time_t now = time(nullptr);
        ASSERT_EQ(0, setattr("/w/f", kOwner, TOVRA_SET_ATTR_ATIME, values, &res));
        Attribute stored = Stored("/ns/w/f");
        EXPECT_EQ(6, stored.atime.tv_sec);
        EXPECT_EQ(500000000, stored.atime.tv_nsec);
        EXPECT_GE(stored.ctime.tv_sec, now);
        EXPECT_EQ(0664u, stored.mode & 07777);
    }
    {
        TovraSetattrRes res;
        ASSERT_EQ(0, setattr("/w/f", kOwner, TOVRA_SET_ATTR_MODE, values, &res));
        EXPECT_EQ(0600u, Stored("/ns/w/f").mode & 07777);
        EXPECT_EQ(S_IFREG | 0600u, res.attr.mode);
    }
    {
        // Touching to now needs write permission only; the file is 0600 now, then 0666.
        Attribute touch = values;
        touch.mtime = {0, UTIME_NOW};
        TovraSetattrRes res;
        EXPECT_EQ(-EACCES, setattr("/w/f", kOther, TOVRA_SET_ATTR_MTIME, touch, &res));
        values.mode = S_IFREG | 0666;
        ASSERT_EQ(0, setattr("/w/f", kOwner, TOVRA_SET_ATTR_MODE, values, &res));
        const time_t now = time(nullptr);
        EXPECT_EQ(0, setattr("/w/f", kOther, TOVRA_SET_ATTR_MTIME, touch, &res));
        EXPECT_GE(Stored("/ns/w/f").mtime.tv_sec, now);
    }
    {
        // Truncation needs write permission.
        PutFile("/ns/w/ro", 0644, kOwner);
        Attribute size(false, OBJECT_TYPE_NORMAL);
        size.size = 0;
        TovraSetattrRes res;
        EXPECT_EQ(-EACCES, setattr("/w/ro", kOther, TOVRA_SET_ATTR_SIZE, size, &res));
    }
}

// touch opens the file before it sets the time: the open file's own times must not hide it.
TEST_F(TovraClientTest, AnExplicitModificationTimeShowsWhileTheFileIsOpen) {
    PutFile("/ns/w/f", 0644, kOwner, "abc");
    const int fd = Open("/w/f", O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, Write("/w/f", fd, "written"));
    TovraSetattrReq req = Request<TovraSetattrReq>("/w/f");
    req.mask = TOVRA_SET_ATTR_MTIME;
    req.attr.mtime = {1000000000, 7};
    TovraSetattrRes res;
    ASSERT_EQ(0, client()->setattr(&req, &res));
    Attribute shown;
    ASSERT_EQ(0, Getattr("/w/f", &shown));
    EXPECT_EQ(1000000000, shown.mtime.tv_sec);
    EXPECT_EQ(7, shown.mtime.tv_nsec);
    EXPECT_EQ(7, shown.size);
}

TEST_F(TovraClientTest, SetattrOfTheSizeTruncatesThroughAnOpenFile) {
    PutFile("/ns/w/f", 0644, kOwner);
    _backend.reset_counts();
    Attribute size(false, OBJECT_TYPE_NORMAL);
    size.size = 0;
    TovraSetattrReq req = Request<TovraSetattrReq>("/w/f");
    req.mask = TOVRA_SET_ATTR_SIZE;
    req.attr = size;
    TovraSetattrRes res;
    EXPECT_EQ(0, client()->setattr(&req, &res));
    EXPECT_EQ(0, _backend.call_count(BackendOp::SET_ATTR));
    EXPECT_EQ(nullptr, FileManager::GetInstance()->get_file_handle("/ns/w/f").get());
}

TEST_F(TovraClientTest, NamesAreMadeWithTheirRecords) {
    EXPECT_EQ(0, Mkdir("/w/d"));
    Attribute dir = Stored("/ns/w/d");
    EXPECT_EQ(S_IFDIR | 0755u, dir.mode);
    EXPECT_EQ(2, dir.nlink);
    EXPECT_EQ(kOwner, dir.uid);
    TovraMkdirRes exists;
    TovraMkdirReq again = Request<TovraMkdirReq>("/w/d");
    EXPECT_EQ(-EEXIST, client()->mkdir(&again, &exists));
    EXPECT_STREQ("object exists", exists.st.error_cstr());
    again.create_parent = true;
    TovraMkdirRes path_exists;
    EXPECT_EQ(-EEXIST, client()->mkdir(&again, &path_exists));
    EXPECT_STREQ("path exists", path_exists.st.error_cstr());
    // No write permission on the parent.
    EXPECT_EQ(-EACCES, Mkdir("/w/d/sub", kOther));

    struct Node {
        const char* path;
        uint32_t mode;
        int expected;
        ObjectType type;
        uint32_t dev;
    };
    const Node nodes[] = {
        {"/w/fifo", S_IFIFO | 0644, 0, OBJECT_TYPE_FIFO_FILE, 0},
        {"/w/chr", S_IFCHR | 0644, 0, OBJECT_TYPE_CHARACTER_FILE, 77},
        {"/w/reg", S_IFREG | 0644, -EINVAL, OBJECT_NO_FILE_TYPE, 0},
    };
    for (const Node& node : nodes) {
        TovraMknodReq req = Request<TovraMknodReq>(node.path);
        req.mode = node.mode;
        req.dev = 77;
        TovraMknodRes res;
        EXPECT_EQ(node.expected, client()->mknod(&req, &res)) << node.path;
        Attribute stored;
        if (node.expected == 0 && _backend.lookup(std::string("/ns") + node.path, &stored)) {
            EXPECT_EQ(node.type, stored.type) << node.path;
            EXPECT_EQ(node.dev, stored.dev) << node.path;
        }
    }

    TovraSymlinkReq link = Request<TovraSymlinkReq>("/w/link");
    link.tpath = "../../up/there";
    TovraSymlinkRes link_res;
    ASSERT_EQ(0, client()->symlink(&link, &link_res));
    Attribute stored_link = Stored("/ns/w/link");
    EXPECT_EQ("../../up/there", stored_link.symlink_target());
    EXPECT_EQ(0120755u, stored_link.mode);
    TovraReadlinkReq readlink = Request<TovraReadlinkReq>("/w/link");
    TovraReadlinkRes readlink_res;
    EXPECT_EQ(0, client()->readlink(&readlink, &readlink_res));
    EXPECT_EQ("../../up/there", readlink_res.tpath);
    readlink.path = "/w/d";
    TovraReadlinkRes not_link;
    EXPECT_EQ(-EPERM, client()->readlink(&readlink, &not_link));

    TovraSymlinkReq bad_name = Request<TovraSymlinkReq>("/w/bad\xC0\x80");
    bad_name.tpath = "x";
    TovraSymlinkRes bad_res;
    EXPECT_EQ(-EINVAL, client()->symlink(&bad_name, &bad_res));
}

TEST_F(TovraClientTest, RemovalsCheckTypeContentsAndOpenFiles) {
    PutDir("/ns/w/full", 0755, kOwner, 3);
    PutFile("/ns/w/full/a", 0644, kOwner);
    PutDir("/ns/w/busy", 0755, kOwner);
    PutFile("/ns/w/busy/f", 0644, kOwner);
    PutFile("/ns/w/file", 0644, kOwner);
    auto rmdir = [](const char* path, bool recursive, std::string* message) {
        TovraRmdirReq req = Request<TovraRmdirReq>(path);
        req.recursive = recursive;
        TovraRmdirRes res;
        const int ret = client()->rmdir(&req, &res);
        *message = res.st.error_cstr();
        return ret;
    };
    std::string message;
    EXPECT_EQ(-ENOTEMPTY, rmdir("/w/full", false, &message));
    EXPECT_EQ("not empty", message);
    EXPECT_EQ(-EPERM, rmdir("/w/file", false, &message));
    const int fd = Open("/w/busy/f", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(-EBUSY, rmdir("/w/busy", true, &message));
    EXPECT_EQ("file in dir is opened by others", message);
    EXPECT_EQ(0, rmdir("/w/full", true, &message));

    auto unlink = [](const char* path) {
        TovraUnlinkReq req = Request<TovraUnlinkReq>(path);
        TovraUnlinkRes res;
        return client()->unlink(&req, &res);
    };
    EXPECT_EQ(-ENOENT, unlink("/w/nothing"));
    EXPECT_EQ(-EINVAL, unlink("/w/busy"));
    EXPECT_EQ(0, unlink("/w/busy/f"));
}

TEST_F(TovraClientTest, RenameCases) {
    PutFile("/ns/w/a", 0644, kOwner);
    PutFile("/ns/w/open_target", 0644, kOwner);
    PutFile("/ns/w/open_source", 0644, kOwner);
    std::string message;
    // Only root may write into the namespace root, where the root itself lives.
    EXPECT_EQ(-EACCES, Rename("/w/a", "/", true, &message));
    EXPECT_EQ(-EPERM, Rename("/w/a", "/", true, &message, 0));
    EXPECT_EQ("rename root", message);
    EXPECT_EQ(-EPERM, Rename("/", "/w/b", true, &message, 0));
    EXPECT_EQ("rename root", message);

    _backend.reset_counts();
    EXPECT_EQ(-EINVAL, Rename("/w/a", "/w/b\xFF", true, &message));
    EXPECT_EQ(0, _backend.call_count(BackendOp::GET_ATTR));

    ASSERT_GE(Open("/w/open_target", O_RDONLY), 0);
    EXPECT_EQ(-EBUSY, Rename("/w/a", "/w/open_target", true, &message));
    EXPECT_EQ("new file is opened by others", message);

    ASSERT_GE(Open("/w/open_source", O_RDONLY), 0);
    EXPECT_EQ(-EBUSY, Rename("/w/open_source", "/w/moved", false, &message));
    EXPECT_EQ("old file is opened by others", message);
    EXPECT_EQ(0, Rename("/w/open_source", "/w/moved", true, &message)) << message;
    EXPECT_NE(nullptr, FileManager::GetInstance()->get_file_handle("/ns/w/moved").get());
    EXPECT_EQ(nullptr, FileManager::GetInstance()->get_file_handle("/ns/w/open_source").get());
    _opened.push_back("/ns/w/moved");

    EXPECT_EQ(0, Rename("/w/a", "/w/b", false, &message)) << message;
    Attribute moved;
    EXPECT_TRUE(_backend.lookup("/ns/w/b", &moved));
    EXPECT_FALSE(_backend.lookup("/ns/w/a", &moved));
    EXPECT_EQ(-ENOENT, Rename("/w/a", "/w/c", false, &message));
}

TEST_F(TovraClientTest, OpenCases) {
    PutFile("/ns/w/f", 0644, kOwner, "data");
    PutDir("/ns/w/d", 0755, kOwner);
    EXPECT_EQ(-EACCES, Open("/w/f", O_RDONLY | O_TRUNC));
    EXPECT_EQ(-ENOENT, Open("/w/missing", O_RDONLY));
    EXPECT_EQ(-EPERM, Open("/w/d", O_RDONLY));
    EXPECT_EQ(-EACCES, Open("/w/f", O_WRONLY, kOther));
    EXPECT_EQ(-EEXIST, Open("/w/f", O_RDWR | O_CREAT | O_EXCL));

    _backend.reset_counts();
    const int existing = Open("/w/f", O_RDWR | O_CREAT);
    EXPECT_GE(existing, 0);
    EXPECT_EQ(0, _backend.call_count(BackendOp::CREATE_FILE));

    // Made meanwhile by another client: read again and opened, unless O_EXCL asked otherwise.
    PutFile("/ns/w/raced", 0600, kOther);
    _backend.inject_error(BackendOp::GET_ATTR, ENOENT, "not yet", 1);
    EXPECT_EQ(-EACCES, Open("/w/raced", O_RDWR | O_CREAT));
    _backend.inject_error(BackendOp::GET_ATTR, ENOENT, "not yet", 1);
    EXPECT_EQ(-EEXIST, Open("/w/raced", O_RDWR | O_CREAT | O_EXCL));
    _backend.inject_error(BackendOp::GET_ATTR, ENOENT, "not yet", 1);
    EXPECT_GE(Open("/w/raced", O_RDONLY | O_CREAT, kOther), 0);
    EXPECT_EQ(kOther, Stored("/ns/w/raced").uid);
}

TEST_F(TovraClientTest, CreatedFilesAreAppendableUnderThePrefixInObjectMode) {
    FLAGS_tovrafs_client_append_file_prefix = "/w/logs/";
    PutDir("/ns/w/logs", 0777, kOwner);
    TovraOpenRes res;
    ASSERT_GE(Open("/w/logs/new", O_RDWR | O_CREAT, kOwner, &res), 0);
    EXPECT_TRUE(res.force_direct_io);
    EXPECT_EQ(OBJECT_TYPE_NORMAL_APPENDABLE, Stored("/ns/w/logs/new").type);
    ASSERT_GE(Open("/w/plain", O_RDWR | O_CREAT, kOwner, &res), 0);
    EXPECT_FALSE(res.force_direct_io);
    FLAGS_tovrafs_client_append_file_direct_io = false;
    ASSERT_GE(Open("/w/logs/new", O_RDONLY, kOwner, &res), 0);
    EXPECT_FALSE(res.force_direct_io);
}

TEST_F(TovraClientTest, DataOperationsCountBytesReturned) {
    PutFile("/ns/w/f", 0644, kOwner, "12345");
    const int fd = Open("/w/f", O_RDONLY);
    ASSERT_GE(fd, 0);
    const int64_t before = read_bytes_count();
    TovraReadReq req = Head<TovraReadReq>("/w/f");
    req.fd = fd;
    req.off = 0;
    req.size = 4096;
    TovraReadRes res;
    ASSERT_EQ(0, client()->read(&req, &res));
    EXPECT_EQ("12345", res.buf.to_string());
    EXPECT_EQ(before + 5, read_bytes_count());
    TovraFlushReq flush = Head<TovraFlushReq>("/w/f");
    flush.fd = fd;
    TovraFlushRes flush_res;
    EXPECT_EQ(0, client()->flush(&flush, &flush_res));
    EXPECT_EQ(0, Close("/w/f", fd));
    EXPECT_EQ(-ENOENT, Close("/w/f", fd));
}

TEST_F(TovraClientTest, DataOperationsRecordIntoLabelledFamiliesEvenWhenRefused) {
    client::init_zvar_monitor_variables();
    ZvarMonitor* monitor = Singleton<ZvarMonitor>::get();
    zvar::LatencyRecorder* refused_reads =
        monitor->GetMultiLatencyRecorder(tovrafs_client_read_latency, {"13", "local"});
    zvar::LatencyRecorder* unknown_flushes =
        monitor->GetMultiLatencyRecorder(tovrafs_client_flush_latency, {"2"});
    const int64_t reads_before = refused_reads->count();
    const int64_t flushes_before = unknown_flushes->count();
    g_tovrafs_client_auth_mode = AUTH_MODE_FORBID;
    TovraReadReq read = Head<TovraReadReq>("/w/f");
    read.size = 10;
    TovraReadRes read_res;
    EXPECT_EQ(-EACCES, client()->read(&read, &read_res));
    EXPECT_EQ(reads_before + 1, refused_reads->count());
    g_tovrafs_client_auth_mode = AUTH_MODE_NONE;
    TovraFlushReq flush = Head<TovraFlushReq>("/w/f");
    TovraFlushRes flush_res;
    EXPECT_EQ(-ENOENT, client()->flush(&flush, &flush_res));
    EXPECT_EQ(flushes_before + 1, unknown_flushes->count());
    set_report_metrics_dump_options(nullptr, nullptr);
}

TEST_F(TovraClientTest, AsyncCloseAnswersAtOnceAndCountsFailures) {
    FLAGS_tovrafs_enable_async_upload = true;
    const int64_t before = async_close_failure_count();
    EXPECT_EQ(0, Close("/w/never_opened", 10001));
    for (int i = 0; i < 500 && async_close_failure_count() == before; ++i) {
        usleep(10000);
    }
    EXPECT_EQ(before + 1, async_close_failure_count());
}

TEST_F(TovraClientTest, StatfsFigures) {
    TovraStatfsReq req = Head<TovraStatfsReq>("/");
    TovraStatfsRes res;
    ASSERT_EQ(0, client()->statfs(&req, &res));
    EXPECT_EQ(4194304u, res.bsize);
    EXPECT_EQ(4398046511103u, res.blocks);
    EXPECT_EQ(4398046511103u, res.bavail);
    EXPECT_EQ(255u, res.namemax);
    EXPECT_EQ(0u, res.files);
    // A backend without statistics leaves the figures.
    FLAGS_tovrafs_enable_stat_bucket_info = true;
    TovraStatfsRes with_bucket;
    ASSERT_EQ(0, client()->statfs(&req, &with_bucket));
    EXPECT_EQ(4398046511103u, with_bucket.blocks);
}

TEST_F(TovraClientTest, OpendirAndReaddirCheckTypeAndPermission) {
    PutDir("/ns/w/secret", 0700, kOwner);
    PutFile("/ns/w/file", 0644, kOwner);
    auto opendir = [](const char* path, uint32_t uid, int flags) {
        TovraOpendirReq req = Request<TovraOpendirReq>(path, uid);
        req.flags = flags;
        TovraOpendirRes res;
        return client()->opendir(&req, &res);
    };
    EXPECT_EQ(-EPERM, opendir("/w/file", kOwner, 0));
    EXPECT_EQ(-EACCES, opendir("/w/secret", kOther, 0));
    EXPECT_EQ(0, opendir("/w/secret", kOwner, 0));
    PutDir("/ns/w/readonly", 0555, kOwner);
    EXPECT_EQ(0, opendir("/w/readonly", kOwner, O_RDONLY));
    EXPECT_EQ(-EACCES, opendir("/w/readonly", kOwner, O_WRONLY));
    TovraReaddirReq req = Request<TovraReaddirReq>("/w/missing");
    TovraReaddirRes res;
    EXPECT_EQ(-ENOENT, client()->readdir(&req, &res));
    req.path = "/w/file";
    TovraReaddirRes file_res;
    EXPECT_EQ(-EPERM, client()->readdir(&req, &file_res));
}

TEST_F(TovraClientTest, ReaddirPagesTakeTheSizesOfDirectChildrenOpenHere) {
    PutDir("/ns/w/d", 0755, kOwner);
    PutDir("/ns/w/d/sub", 0755, kOwner);
    for (const char* name : {"a", "b", "c", "e"}) {
        PutFile(std::string("/ns/w/d/") + name, 0644, kOwner, "1");
    }
    PutFile("/ns/w/d/sub/e", 0644, kOwner, "1");
    const int fd_b = Open("/w/d/b", O_RDWR);
    const int fd_e = Open("/w/d/sub/e", O_RDWR);
    ASSERT_GE(fd_b, 0);
    ASSERT_GE(fd_e, 0);
    ASSERT_EQ(0, Write("/w/d/b", fd_b, "written-b"));
    ASSERT_EQ(0, Write("/w/d/sub/e", fd_e, "a deeper file of the same name"));

    auto page = [](const char* marker, uint32_t count, TovraReaddirRes* res) {
        TovraReaddirReq req = Request<TovraReaddirReq>("/w/d");
        req.marker = marker;
        req.count = count;
        return client()->readdir(&req, res);
    };
    TovraReaddirRes first;
    ASSERT_EQ(0, page(nullptr, 2, &first));
    ASSERT_EQ(2u, first.attr_map.size());
    EXPECT_FALSE(first.eof);
    // The page's last entry is open: it takes the open file's size.
    EXPECT_EQ(9, first.attr_map["b"].size);
    EXPECT_EQ(1, first.attr_map["a"].size);
    TovraReaddirRes second;
    ASSERT_EQ(0, page(first.next_marker.c_str(), 2, &second));
    TovraReaddirRes third;
    ASSERT_EQ(0, page(second.next_marker.c_str(), 2, &third));
    EXPECT_TRUE(third.eof || third.attr_map.empty());
    std::map<std::string, Attribute> all = second.attr_map;
    all.insert(third.attr_map.begin(), third.attr_map.end());
    ASSERT_EQ(1u, all.count("e"));
    // /d/sub/e is open, /d/e is not: the direct child keeps the metadata's size.
    EXPECT_EQ(1, all["e"].size);

    FLAGS_tovrafs_enable_readdir_writing_size = false;
    TovraReaddirRes plain;
    ASSERT_EQ(0, page(nullptr, 0, &plain));
    EXPECT_EQ(1, plain.attr_map["b"].size);
}

TEST_F(TovraClientTest, DirContextHandsOutEntriesAndRewinds) {
    PutDir("/ns/w/big", 0755, kOwner);
    char name[16];
    for (int i = 0; i < 150; ++i) {
        snprintf(name, sizeof(name), "f%03d", i);
        PutFile(std::string("/ns/w/big/") + name, 0644, kOwner);
    }
    FLAGS_tovrafs_fuse_readdir_rewind_size = 100;
    DirContext context("/w/big", kOwner, kOwner, kObjectNs, "ns");
    const char* entry = nullptr;
    struct stat st = {};
    for (int i = 0; i < 150; ++i) {
        ASSERT_EQ(0, context.top(&entry, &st));
        ASSERT_NE(nullptr, entry);
        snprintf(name, sizeof(name), "f%03d", i);
        EXPECT_STREQ(name, entry);
        context.pop();
    }
    ASSERT_EQ(0, context.top(&entry, &st));
    EXPECT_EQ(nullptr, entry);
    EXPECT_EQ(1150, context.offset());
    EXPECT_FALSE(context.try_rewind_attr_map(1049));
    EXPECT_FALSE(context.try_rewind_attr_map(999));
    EXPECT_TRUE(context.try_rewind_attr_map(1100));
    EXPECT_EQ(1100, context.offset());
    ASSERT_EQ(0, context.top(&entry, &st));
    EXPECT_STREQ("f100", entry);

    DirContext fresh("/w/big", kOwner, kOwner, kObjectNs, "ns");
    EXPECT_FALSE(fresh.try_forward_attr_map("/w/big", 1010));
    FLAGS_tovrafs_fuse_readdir_enable_forward = true;
    EXPECT_TRUE(fresh.try_forward_attr_map("/w/big", 1010));
    EXPECT_EQ(1010, fresh.offset());
    ASSERT_EQ(0, fresh.top(&entry, &st));
    EXPECT_STREQ("f010", entry);
    EXPECT_TRUE(fresh.try_rewind_attr_map(1010));

    DirContext missing("/w/nothing", kOwner, kOwner, kObjectNs, "ns");
    EXPECT_EQ(-ENOENT, missing.top(&entry, &st));

    PutDir("/ns/w/empty", 0755, kOwner);
    DirContext empty("/w/empty", kOwner, kOwner, kObjectNs, "ns");
    ASSERT_EQ(0, empty.top(&entry, &st));
    EXPECT_EQ(nullptr, entry);
    EXPECT_EQ(1000, empty.offset());
}

TEST(FillAttrStatTest, ByFileType) {
    struct stat st = {};
    Attribute file(false, OBJECT_TYPE_NORMAL);
    file.mode = S_IFREG | 0644;
    file.size = 1;
    file.ino = 42;
    file.mtime = {10, 1500000000};
    fill_attr_stat(file, &st);
    EXPECT_EQ(1, st.st_size);
    EXPECT_EQ(1, st.st_blocks);
    EXPECT_EQ(42u, st.st_ino);
    EXPECT_EQ(11, st.st_mtim.tv_sec);
    EXPECT_EQ(4194304, st.st_blksize);
    file.size = 0;
    fill_attr_stat(file, &st);
    EXPECT_EQ(0, st.st_blocks);

    Attribute link(false, OBJECT_TYPE_NORMAL);
    link.set_symlink_target("abcde");
    link.mode = S_IFLNK | 0755;
    fill_attr_stat(link, &st);
    EXPECT_EQ(5, st.st_size);
    EXPECT_EQ(1, st.st_blocks);

    Attribute device(false, OBJECT_TYPE_BLOCK_FILE);
    device.mode = S_IFBLK | 0600;
    device.dev = 0x0801;
    fill_attr_stat(device, &st);
    EXPECT_EQ(0x0801u, st.st_rdev);
    EXPECT_EQ(0, st.st_size);

    Attribute dir(false, OBJECT_TYPE_DIR);
    dir.mode = S_IFDIR | 0755;
    for (const auto& c : {std::make_pair(0, 4096), std::make_pair(10, 4096),
                          std::make_pair(4097, 8192)}) {
        dir.size = c.first;
        fill_attr_stat(dir, &st);
        EXPECT_EQ(c.second, st.st_size) << c.first;
        EXPECT_EQ(c.second / 512, st.st_blocks) << c.first;
    }
}

}  // namespace
}  // namespace tovrafs
