// The cluster backend against a fake master, a fake metadata server, a fake data server and the
// fake zobs store, through the real cluster calls, data client and object-store executor.

#include "client/cluster_backend.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "client/backend_start.h"
#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "common/block_mode_def.h"
#include "client/cache_file_manager.h"
#include "client/cache_path.h"
#include "client/file_manager.h"
#include "client/cluster_backend_call.h"
#include "client/testing/request_keys.h"
#include "client/zobs_backend_client.h"
#include "common/config.h"
#include "common/data_client.h"
#include "common/master_tracker.h"
#include "common/namespace_config.h"
#include "common/objectstore/zobs_man.h"
#include "common/raft_tracker.h"
#include "common/rpc_call.h"
#include "common/test/objectstore_test_support.h"
#include "proto/error_codes.h"
#include "testing/cpp/cluster_server_fake.h"
#include "testing/cpp/zobs_store_fake.h"

namespace tovrafs {
namespace {

using tovra::testing::ClusterServerFake;
using tovra::testing::ZobsStoreFake;

// A completion a test waits for, at most 60 s; one that never came is leaked, not freed under a
// late run.
class WaitDone : public raft::Closure {
public:
    void Run() override { _promise.set_value(status()); }
    base::Status wait() {
        auto future = _promise.get_future();
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            return base::Status(ETIMEDOUT, "completion did not come");
        }
        return future.get();
    }

private:
    std::promise<base::Status> _promise;
};

template <typename Op>
base::Status Call(Op op) {
    auto* done = new WaitDone;
    op(done);
    base::Status st = done->wait();
    if (st.error_code() != ETIMEDOUT) {
        delete done;
    }
    return st;
}

// Byte i of the fakes' pattern objects.
std::string Pattern(int64_t offset, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((offset + static_cast<int64_t>(i)) % 251);
    }
    return bytes;
}

std::unique_ptr<ClusterServerFake> Start(const std::string& kind) {
    std::string error;
    std::unique_ptr<ClusterServerFake> fake = ClusterServerFake::Start(kind, &error);
    EXPECT_NE(nullptr, fake) << error;
    return fake;
}

class ClusterBackendTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        FLAGS_retry_interval_ms = 20;
        // The tests' namespaces come from a fetcher; the fake master would call them deleted.
        FLAGS_tovrafs_enable_namespace_config_revalidation = false;
        _master = Start("master").release();
        _metadata = Start("metadata").release();
        _data = Start("data").release();
        std::string error;
        _store = ZobsStoreFake::Start({}, &error).release();
        ASSERT_TRUE(_master && _metadata && _data && _store) << error;
        ASSERT_TRUE(_master->Ok(R"({"cmd": "set_pool", "name": "default", "bg_num": 4})"));
        FLAGS_tovrafs_master = _master->address();
        FLAGS_zobs_log_path = "";
        FLAGS_zobsman_high_threads = 4;
        FLAGS_zobsman_low_threads = 4;
        ZOBSMan::GetInstance()->thread_pool()->start();
        FLAGS_tovrafs_client_backend_mode = "tovra";
        ASSERT_EQ(0, init_backend_client());
        _backend = TovraBackendClient::GetInstance();
        ASSERT_EQ(_backend, g_backend_client);
        PointBlockGroupsAt(_data->address());
    }

    static void TearDownTestSuite() {
        stop_data_client();
        g_backend_client = nullptr;
        for (ClusterServerFake* fake : {_master, _metadata, _data}) {
            delete fake;
        }
        delete _store;
    }

    void SetUp() override {
        _flags.reset(new google::FlagSaver);
        ASSERT_TRUE(_master && _metadata && _data && _store);
        // A namespace of its own per test: the cache keeps what it fetched.
        _nsid = _next_nsid++;
        UseConfig(false);
        set_namespace_config_source(namespace_config_cache_source());
        ASSERT_TRUE(RaftTrackerManager::GetInstance()
                        ->start_tracker(std::to_string(_nsid), FLAGS_tovrafs_namespace_rg_id,
                                        _metadata->address())
                        .ok());
        ASSERT_TRUE(_metadata->Ok(R"({"cmd": "unscript"})"));
        ASSERT_TRUE(_metadata->Ok(R"({"cmd": "clear_seen"})"));
        ASSERT_TRUE(_data->Ok(R"({"cmd": "clear_seen"})"));
    }

    void TearDown() override {
        RaftTrackerManager::GetInstance()->stop_tracker(std::to_string(_nsid),
                                                        FLAGS_tovrafs_namespace_rg_id);
        set_namespace_config_fetcher(NamespaceConfigFetcher());
        set_namespace_config_source(nullptr);
    }

    // The test's namespace: a bucket on the fake store, the metadata group of the fake server,
    // a replica count of 0 (counts as one).
    void UseConfig(bool block_mode) {
        const uint64_t nsid = _nsid;
        const std::string endpoint = "http://" + _store->endpoint();
        const std::string members = _metadata->address();
        set_namespace_config_fetcher([nsid, endpoint, members, block_mode](
                                         uint64_t asked, NamespaceConfig* config) {
            if (asked != nsid) {
                return base::Status(ENOENT, "No such namespace");
            }
            *config = make_namespace(nsid, NAMESPACE_TYPE_ZOBS, endpoint);
            config->set_group(nsid);
            config->set_namespace_endpoint(members);
            config->set_replica_size(0);
            config->set_block_mode(block_mode);
            return base::Status();
        });
    }

    TovraRequestKey Key(const std::string& rpath) const {
        return make_request_key("/ns" + (rpath == "/" ? std::string() : rpath), _nsid, 1);
    }

    base::Status GetAttr(const std::string& rpath, Attribute* attr) {
        const TovraRequestKey key = Key(rpath);
        return Call([&](raft::Closure* done) { _backend->get_attr(key, attr, done); });
    }

    base::Status Create(const std::string& rpath, ObjectType type = OBJECT_TYPE_NORMAL) {
        const TovraRequestKey key = Key(rpath);
        Attribute attr(true, type);
        if (type == OBJECT_TYPE_DIR) {
            return Call([&](raft::Closure* done) { _backend->mkdir(key, &attr, false, done); });
        }
        return Call([&](raft::Closure* done) { _backend->create_file(key, &attr, done); });
    }

    base::Status Read(const std::string& rpath, int64_t offset, uint64_t size, std::string* etag,
                      std::string* bytes, bool force_zobs = false) {
        const TovraRequestKey key = Key(rpath);
        Attribute attr(false, OBJECT_TYPE_NORMAL);
        attr.ino = 42;
        base::IOBuf buf;
        DataSource source = DATA_SOURCE_LOCAL;
        base::Status st = Call([&](raft::Closure* done) {
            _backend->read(key, attr, offset, size, 7, force_zobs, etag, &buf, &source, done);
        });
        *bytes = buf.to_string();
        return st;
    }

    void PutPatternObject(const std::string& name, int64_t size) {
        std::string reply;
        ASSERT_TRUE(_store->Command("{\"cmd\": \"put\", \"bucket\": \"bucket\", \"key\": " +
                                        ZobsStoreFake::Quote(name) +
                                        ", \"pattern_size\": " + std::to_string(size) + "}",
                                    &reply));
        ASSERT_NE(std::string::npos, reply.find("\"ok\": true")) << reply;
    }

    // Points every block group at address, and makes the router forget the old routes.
    static void PointBlockGroupsAt(const std::string& address) {
        for (int bg = 1; bg <= 4; ++bg) {
            ASSERT_TRUE(_master->Ok("{\"cmd\": \"set_bg\", \"id\": " + std::to_string(bg) +
                                    ", \"node\": \"" + address + "\", \"node_status\": 2}"));
            scoped_router_t router;
            SynchronizedClosure done;
            BgRouterCache::GetInstance()->query(bg, true, &router, &done);
            done.wait();
            ASSERT_TRUE(done.status().ok()) << done.status().error_str();
        }
    }

    // The requests of method the metadata server saw, as the fake printed them.
    std::string Seen(ClusterServerFake* fake, const std::string& method) {
        return fake->Command(R"({"cmd": "seen", "method": ")" + method + R"("})");
    }

    static ClusterServerFake* _master;
    static ClusterServerFake* _metadata;
    static ClusterServerFake* _data;
    static ZobsStoreFake* _store;
    static TovraBackendClient* _backend;
    static uint64_t _next_nsid;
    std::unique_ptr<google::FlagSaver> _flags;
    uint64_t _nsid = 0;
};

ClusterServerFake* ClusterBackendTest::_master = nullptr;
ClusterServerFake* ClusterBackendTest::_metadata = nullptr;
ClusterServerFake* ClusterBackendTest::_data = nullptr;
ZobsStoreFake* ClusterBackendTest::_store = nullptr;
TovraBackendClient* ClusterBackendTest::_backend = nullptr;
uint64_t ClusterBackendTest::_next_nsid = 7000;

TEST(BackendStartTest, ModeIsExactAndZobsStartsNoDataClient) {
    gflags::FlagSaver saver;
    BackendClient* const before = g_backend_client;
    FLAGS_tovrafs_client_backend_mode = "Tovra";
    EXPECT_EQ(-1, init_backend_client());
    EXPECT_EQ(before, g_backend_client);
    FLAGS_tovrafs_client_backend_mode = "zobs";
    ASSERT_EQ(0, init_backend_client());
    ASSERT_NE(nullptr, g_backend_client);
    EXPECT_EQ(BACKEND_CLIENT_TYPE_ZOBS, g_backend_client->type());
    EXPECT_FALSE(MasterTracker::GetInstance()->is_started());
    BackendFilesystemStats stats;
    EXPECT_EQ(EOPNOTSUPP, g_backend_client->statfs(0, stats).error_code());
    g_backend_client = before;
}

TEST_F(ClusterBackendTest, MetadataOperationsReachTheGroup) {
    EXPECT_EQ(BACKEND_CLIENT_TYPE_TOVRA, _backend->type());
    ASSERT_TRUE(Create("/d", OBJECT_TYPE_DIR).ok());
    ASSERT_TRUE(Create("/d/f").ok());
    EXPECT_EQ(EEXIST, Create("/d/f").error_code());

    Attribute attr;
    ASSERT_TRUE(GetAttr("/d/f", &attr).ok());
    EXPECT_NE(0, attr.ino);
    EXPECT_EQ(OBJECT_TYPE_NORMAL, attr.type);

    // A missing entry is an answer: the empty record, code 2.
    EXPECT_EQ(ENOENT, GetAttr("/d/missing", &attr).error_code());
    EXPECT_EQ(0, attr.ino);

    InodeAttr change;
    change.set_uid(77);
    const TovraRequestKey f = Key("/d/f");
    ASSERT_TRUE(Call([&](raft::Closure* done) { _backend->set_attr(f, change, &attr, done); })
                    .ok());
    EXPECT_EQ(77u, attr.uid);

    const TovraRequestKey d = Key("/d");
    const TovraRequestKey g = Key("/d/g");
    EXPECT_EQ(ENOTEMPTY,
              Call([&](raft::Closure* done) { _backend->rmdir(d, false, done); }).error_code());
    ASSERT_TRUE(Call([&](raft::Closure* done) { _backend->rename(f, attr, g, done); }).ok());
    ASSERT_TRUE(GetAttr("/d/g", &attr).ok());
    ASSERT_TRUE(Call([&](raft::Closure* done) { _backend->delete_file(g, done); }).ok());
    ASSERT_TRUE(Call([&](raft::Closure* done) { _backend->rmdir(d, false, done); }).ok());

    // Only a recursive rmdir says so; the plain deletes send the same request.
    const std::string deletes = Seen(_metadata, "delete_path");
    EXPECT_EQ(std::string::npos, deletes.find("\"recursive\": true")) << deletes;
    const std::string renames = Seen(_metadata, "rename");
    EXPECT_NE(std::string::npos, renames.find("\"new_path\": \"/d/g\"")) << renames;
}

TEST_F(ClusterBackendTest, ReplyCodesReachCallersMapped) {
    FLAGS_call_total_timeout_ms = 600;
    struct Case {
        int reply_code;
        bool rpc_error;
        int expected;
    } cases[] = {
        {ENOZOBSOBJ, false, ENOENT}, {ENOTEMPTY, false, ENOTEMPTY}, {34, false, 34},
        {36, false, EIO},            {EINVAL, false, EINVAL},       {1008, true, EIO},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(_metadata->Ok("{\"cmd\": \"script\", \"method\": \"getattr\", \"errcode\": " +
                                  std::to_string(c.reply_code) +
                                  ", \"errmsg\": \"server says\", \"times\": -1, \"rpc_error\": " +
                                  (c.rpc_error ? "true" : "false") + "}"));
        Attribute attr;
        attr.ino = 9;
        const base::Status st = GetAttr("/x", &attr);
        EXPECT_EQ(c.expected, st.error_code()) << c.reply_code;
        if (!c.rpc_error) {
            EXPECT_EQ("server says", st.error_str()) << c.reply_code;
        }
        EXPECT_EQ(9, attr.ino) << "a failure leaves the record alone";
        ASSERT_TRUE(_metadata->Ok(R"({"cmd": "unscript"})"));
    }
}

TEST_F(ClusterBackendTest, UnservedNamespaceFailsBeforeReturning) {
    TovraRequestKey key = Key("/f");
    key.nsid = 1;  // no configuration
    Attribute attr;
    raft::SynchronizedClosure done;
    _backend->get_attr(key, &attr, &done);
    EXPECT_EQ(0, done.timed_wait(base::milliseconds_from_now(0)));
    EXPECT_EQ(EIO, done.status().error_code());
    EXPECT_EQ("ns not found", done.status().error_str());
}

TEST_F(ClusterBackendTest, LargeDirectoryListsInBatchesAndPages) {
    ASSERT_TRUE(Create("/big", OBJECT_TYPE_DIR).ok());
    ASSERT_TRUE(_metadata->Ok(R"({"cmd": "add_entries", "dir": "/big", "prefix": "f", "count": 10000})"));
    ASSERT_TRUE(_metadata->Ok(R"({"cmd": "clear_seen"})"));
    const TovraRequestKey key = Key("/big");

    ReaddirPage all;
    all.next_marker = "untouched";
    ASSERT_TRUE(Call([&](raft::Closure* done) { _backend->readdir(key, &all, done); }).ok());
    EXPECT_TRUE(all.eof);
    EXPECT_EQ("untouched", all.next_marker);
    ASSERT_EQ(10000u, all.attr_map.size());
    EXPECT_EQ("f0", all.attr_map.begin()->first);
    EXPECT_EQ("f9999", all.attr_map.rbegin()->first);
    EXPECT_EQ(3, _metadata->SeenCount("readdir"));

    // Page after page, each continuing from the previous page's marker, in byte order.
    std::vector<std::string> names;
    std::string marker;
    for (int pages = 0; pages < 200; ++pages) {
        ReaddirPage page;
        page.count = 100;
        page.marker = marker.empty() ? nullptr : marker.c_str();
        ASSERT_TRUE(Call([&](raft::Closure* done) { _backend->readdir(key, &page, done); }).ok());
        ASSERT_LE(page.attr_map.size(), 100u);
        for (const auto& entry : page.attr_map) {
            names.push_back(entry.first);
        }
        if (page.eof) {
            break;
        }
        marker = page.next_marker;
    }
    ASSERT_EQ(10000u, names.size());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST_F(ClusterBackendTest, ListingWithoutProgressEndsWithEio) {
    ASSERT_TRUE(Create("/stuck", OBJECT_TYPE_DIR).ok());
    ASSERT_TRUE(Create("/stuck/a").ok());
    const TovraRequestKey key = Key("/stuck");
    for (uint32_t count : {0u, 10u}) {
        ASSERT_TRUE(_metadata->Ok(R"({"cmd": "readdir_stuck", "times": 1})"));
        ReaddirPage page;
        page.count = count;
        EXPECT_EQ(EIO, Call([&](raft::Closure* done) {
                           _backend->readdir(key, &page, done);
                       }).error_code())
            << count;
    }
}

TEST_F(ClusterBackendTest, ReadsAreByteIdenticalAndFallBackToTheBucket) {
    // 100 MB under TOVRA_STRESS=1; a few blocks otherwise.
    const char* stress = getenv("TOVRA_STRESS");
    const int64_t file_size =
        stress != nullptr && stress[0] == '1' ? 100 << 20 : 3 * FLAGS_tovrafs_client_chunk_size;
    PutPatternObject("big.bin", file_size);
    const int64_t segment = 1 << 20;
    auto read_whole_file = [&](const char* road) {
        for (int64_t offset = 0; offset < file_size; offset += segment) {
            std::string etag;
            std::string bytes;
            const uint64_t size = static_cast<uint64_t>(std::min(segment, file_size - offset));
            ASSERT_TRUE(Read("/big.bin", offset, size, &etag, &bytes).ok()) << road << offset;
            ASSERT_EQ(Pattern(offset, size), bytes) << road << " at " << offset;
        }
    };
    read_whole_file("data server");
    EXPECT_GT(_data->SeenCount("read"), 0);

    // A read across a block boundary is split, and still comes out whole.
    std::string etag;
    std::string bytes;
    const int64_t across = FLAGS_tovrafs_client_chunk_size - 100;
    ASSERT_TRUE(Read("/big.bin", across, 300, &etag, &bytes).ok());
    EXPECT_EQ(Pattern(across, 300), bytes);
    EXPECT_NE(std::string::npos, Seen(_data, "read").find("\"offset\": \"" +
                                                           std::to_string(across + 100) + "\""));

    // Without the data server every read falls back to the bucket.
    FLAGS_tovrafs_client_data_total_timeout_ms = 300;
    delete _data;
    _data = nullptr;
    read_whole_file("bucket");
    _data = Start("data").release();
    ASSERT_NE(nullptr, _data);
    PointBlockGroupsAt(_data->address());
}

TEST_F(ClusterBackendTest, DataServerNewerVersionCountsOnlyAgainstAnExpectation) {
    ASSERT_TRUE(_data->Ok(R"({"cmd": "script", "method": "read", "errcode": 100005,)"
                          R"( "errmsg": "newer version", "times": 2})"));
    std::string etag;
    std::string bytes;
    EXPECT_TRUE(Read("/f", 0, 10, &etag, &bytes).ok());
    etag = "v1";
    const base::Status st = Read("/f", 0, 10, &etag, &bytes);
    EXPECT_EQ(EEXPIRE, st.error_code());
    EXPECT_EQ("newer version", st.error_str());
    EXPECT_EQ("", etag) << "the server's version (none here) replaces the expected one";
}

TEST_F(ClusterBackendTest, BucketReadsCheckTheVersion) {
    PutPatternObject("v.bin", 1000);
    std::string etag;
    std::string bytes;
    ASSERT_TRUE(Read("/v.bin", 10, 20, &etag, &bytes, true).ok());
    EXPECT_EQ(Pattern(10, 20), bytes);
    EXPECT_TRUE(etag.empty()) << "a successful read without expectation leaves it empty";

    etag = "stale";
    const base::Status st = Read("/v.bin", 10, 20, &etag, &bytes, true);
    EXPECT_EQ(EEXPIRE, st.error_code());
    EXPECT_EQ("etag not match", st.error_str());
    EXPECT_FALSE(etag.empty());
    EXPECT_NE("stale", etag);
    EXPECT_EQ(Pattern(10, 20), bytes) << "the current bytes are handed over";

    etag.clear();
    EXPECT_EQ(ENOENT, Read("/missing.bin", 0, 10, &etag, &bytes, true).error_code());

    FLAGS_tovrafs_client_enable_read_zobs = false;
    const base::Status off = Read("/v.bin", 0, 10, &etag, &bytes, true);
    EXPECT_EQ(EIO, off.error_code());
    EXPECT_EQ("not enable to read from zobs", off.error_str());

    // A zero-length read completes at once, untouched.
    EXPECT_TRUE(Read("/v.bin", 0, 0, &etag, &bytes).ok());
}

TEST_F(ClusterBackendTest, BlockModeReadsTheBlockObject) {
    UseConfig(true);
    const int64_t block = FLAGS_tovrafs_dataserver_block_size;
    PutPatternObject(BlockModeDef::generate_object_id(42, block + 904), 1000);
    std::string etag;
    std::string bytes;
    ASSERT_TRUE(Read("/b.bin", block + 900, 50, &etag, &bytes, true).ok());
    EXPECT_EQ(Pattern(900, 50), bytes);
}

TEST_F(ClusterBackendTest, StatfsFailsAsTheObjectClientsDoNotOfferIt) {
    BackendFilesystemStats stats;
    stats.name = "untouched";
    const base::Status st = _backend->statfs(static_cast<int64_t>(_nsid), stats);
    EXPECT_EQ(200010, st.error_code());
    EXPECT_EQ("request zobs failed", st.error_str());
    EXPECT_EQ("untouched", stats.name);
}

TEST_F(ClusterBackendTest, LocationsCoverWholeChunks) {
    const int64_t chunk = FLAGS_tovrafs_client_chunk_size;
    const TovraRequestKey key = Key("/f");
    struct Case {
        int64_t off;
        uint64_t len;
        std::vector<int64_t> offsets;
    } cases[] = {
        {0, 1, {0}},
        {chunk - 1, 2, {0, chunk}},
        {3221225472LL, 1, {3221225472LL / chunk * chunk}},
    };
    for (const Case& c : cases) {
        std::vector<TovraBlock> blocks;
        ASSERT_TRUE(_backend->get_location(key, c.off, c.len, &blocks).ok()) << c.off;
        ASSERT_EQ(c.offsets.size(), blocks.size()) << c.off;
        for (size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(c.offsets[i], blocks[i].off);
            EXPECT_EQ(chunk, blocks[i].len);
            ASSERT_EQ(1u, blocks[i].names.size());
            EXPECT_EQ("127.0.0.1:" + std::to_string(FLAGS_tovrafs_data_transfer_port),
                      blocks[i].names[0]);
            ASSERT_EQ(1u, blocks[i].hosts.size());
            EXPECT_EQ(std::string::npos, blocks[i].hosts[0].find(':'));
        }
    }
    std::vector<TovraBlock> blocks;
    EXPECT_EQ(EINVAL, _backend->get_location(key, 0, 0, &blocks).error_code());
    EXPECT_EQ(EINVAL, _backend->get_location(key, INT64_MAX, 2, &blocks).error_code());
    EXPECT_EQ(EINVAL, _backend->get_location(key, -1, 2, &blocks).error_code());
    EXPECT_TRUE(blocks.empty());
}

TEST_F(ClusterBackendTest, WarmupSendsOneUrgentRequestPerBlock) {
    const TovraRequestKey key = Key("/dir/a b.txt");
    _backend->warmup(key, 42, OBJECT_TYPE_NORMAL, 3, 3, 0);
    FLAGS_tovrafs_client_read_zobs_fraction = 1;
    _backend->warmup(key, 42, OBJECT_TYPE_NORMAL, 3, 5, 0);
    FLAGS_tovrafs_client_read_zobs_fraction = 0;
    _backend->warmup(key, 42, OBJECT_TYPE_NORMAL, 3, 5, 0);
    std::string seen;
    for (int i = 0; i < 500; ++i) {
        if (_data->SeenCount("warm") >= 2) {
            break;
        }
        usleep(10000);
    }
    seen = Seen(_data, "warm");
    EXPECT_EQ(2, _data->SeenCount("warm")) << seen;
    EXPECT_NE(std::string::npos, seen.find("dir%2Fa%20b.txt:3:42")) << seen;
    EXPECT_NE(std::string::npos, seen.find("dir%2Fa%20b.txt:4:42")) << seen;
    EXPECT_NE(std::string::npos, seen.find("\"urgent\": true")) << seen;
}

TEST_F(ClusterBackendTest, SequentialFileReadsWarmTheDataServers) {
    FLAGS_tovrafs_dataserver_block_size = 64 * 1024;  // warm-up indexes of 64 KiB
    char dir[] = "/tmp/cluster_backend_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    FLAGS_tovrafs_client_data_cache_path = std::string(dir) + "/";
    FLAGS_tovrafs_client_data_cache_path_internal = std::string(dir) + "/process";
    ASSERT_EQ(0, CacheFileManager::GetInstance()->start());
    ASSERT_TRUE(Create("/seq").ok());
    Attribute attr;
    ASSERT_TRUE(GetAttr("/seq", &attr).ok());
    attr.size = 4 << 20;
    const TovraRequestKey key = Key("/seq");
    FileManager* table = FileManager::GetInstance();
    int fd = -1;
    ASSERT_TRUE(table->open_core(key, attr, O_RDONLY, &fd, false, false).ok());
    for (int64_t off = 0; off <= 4 * 64 * 1024; off += 16 * 1024) {
        base::IOBuf buf;
        DataSource source = DATA_SOURCE_LOCAL;
        ASSERT_TRUE(table->read(key, fd, off, 16 * 1024, buf, &source).ok()) << off;
        ASSERT_EQ(Pattern(off, 16 * 1024), buf.to_string()) << off;
    }
    // Warm-ups go out in the background, one batch after another: wait for the one wanted.
    const std::string wanted = "seq:5:" + std::to_string(attr.ino);
    for (int i = 0; i < 1000 && Seen(_data, "warm").find(wanted) == std::string::npos; ++i) {
        usleep(10000);
    }
    const std::string seen = Seen(_data, "warm");
    EXPECT_NE(std::string::npos, seen.find(wanted)) << seen;
    EXPECT_TRUE(table->close_all().ok());
    EXPECT_TRUE(table->wait_background_closes(60000));
    EXPECT_EQ(0, CacheFileManager::GetInstance()->stop());
    base::DeleteFile(base::FilePath(dir), true);
    FileHandle::validate_geometry();
}

TEST(FailedBgMapTest, AllowanceRunsFromTheFirstFailure) {
    gflags::FlagSaver saver;
    FLAGS_tovrafs_client_read_fail_after_second = 10;
    FailedBgMap map;
    EXPECT_FALSE(map.as_failed(3, 100));
    EXPECT_FALSE(map.as_failed(3, 105));
    EXPECT_FALSE(map.as_failed(3, 110));
    EXPECT_TRUE(map.as_failed(3, 111));
    EXPECT_FALSE(map.as_failed(4, 111));
    map.remove(3);
    EXPECT_FALSE(map.as_failed(3, 111));
}

TEST(ReadRoadTest, ShareOfFilesFollowsThePathHash) {
    gflags::FlagSaver saver;
    const std::string paths[] = {"/a", "/b/c", "/d/e/f", "/long/path/name.bin"};
    FLAGS_tovrafs_client_read_zobs_fraction = 0;
    for (const std::string& p : paths) {
        EXPECT_FALSE(TovraBackendClient::reads_from_zobs(p));
    }
    FLAGS_tovrafs_client_read_zobs_fraction = 1;
    for (const std::string& p : paths) {
        EXPECT_TRUE(TovraBackendClient::reads_from_zobs(p));
    }
    FLAGS_tovrafs_client_read_zobs_fraction = 70000;
    for (const std::string& p : paths) {
        EXPECT_EQ(std::hash<std::string>()(p) >> 48 == 0, TovraBackendClient::reads_from_zobs(p));
    }
}

TEST(FilesystemStatsTest, QuotaAndDefaults) {
    ZOBSBucketStats bucket;
    bucket.used_size = 150;
    bucket.pool_free_size = 1000;
    bucket.num_objects = 12;
    BackendFilesystemStats stats;
    fill_filesystem_stats(bucket, &stats);
    EXPECT_EQ(~0ULL, stats.max_size);
    EXPECT_EQ(1000u * 1024, stats.avail_size);
    EXPECT_EQ(1000000000000000ULL, stats.max_inodes);
    EXPECT_EQ(1000000000000000ULL - 12, stats.avail_inodes);

    bucket.quota_enabled = true;
    bucket.max_size = 100;
    bucket.max_objects = 10;
    fill_filesystem_stats(bucket, &stats);
    EXPECT_EQ(102400u, stats.max_size);
    EXPECT_EQ(0u, stats.avail_size);
    EXPECT_EQ(150u * 1024, stats.used_size);
    EXPECT_EQ(10u, stats.max_inodes);
    EXPECT_EQ(0u, stats.avail_inodes);
}

TEST(ReplyCodeTest, Table) {
    const int cases[][2] = {{0, 0},     {2, 2},     {34, 34},        {-3, -3},    {35, EIO},
                            {39, 39},   {40, EIO},  {200008, ENOENT}, {110, EIO}, {100005, EIO}};
    for (const auto& c : cases) {
        EXPECT_EQ(c[1], map_cluster_reply_code(c[0])) << c[0];
    }
}

}  // namespace
}  // namespace tovrafs
