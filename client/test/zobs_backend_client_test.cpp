// The object-store backend against the fake zobs store, through the real executor: one store for
// the suite, one top-level directory of the bucket per test.

#include "client/zobs_backend_client.h"

#include <errno.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include "common/namespace_config.h"
#include "common/objectstore/zobs_man.h"
#include "common/test/objectstore_test_support.h"
#include "proto/error_codes.h"
#include "testing/cpp/zobs_store_fake.h"

namespace tovrafs {
namespace {

// The executor reads namespace configurations through this seam; in the process it is the
// namespace-configuration cache, where the backend registered namespace 0.
class CacheConfigSource : public NamespaceConfigSource {
public:
    base::Status query(uint64_t nsid, NamespaceConfigSnapshot* config) override {
        NamespaceConfigReadPtr snapshot;
        base::Status st = NamespaceConfigCache::GetInstance()->query(nsid, &snapshot);
        if (st.ok()) {
            *config = std::make_shared<const NamespaceConfig>(*snapshot);
        }
        return st;
    }
};

// A completion a test waits for, at most 60 s. Heap-made: one that never came is leaked rather
// than freed under a late completion.
class WaitDone : public raft::Closure {
public:
    void Run() override { _promise.set_value(status()); }
    bool wait(base::Status* st) {
        auto future = _promise.get_future();
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            st->set_error(ETIMEDOUT, "completion did not come");
            return false;
        }
        *st = future.get();
        return true;
    }

private:
    std::promise<base::Status> _promise;
};

class ZobsBackendTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        _store = tovra::testing::ZobsStoreFake::Start({}, &error).release();
        ASSERT_NE(nullptr, _store) << error;
        FLAGS_zobs_endpoint = "http://" + _store->endpoint();
        FLAGS_zobs_bucket_name = "bucket";
        FLAGS_zobs_access_key_id = "test-ak";
        FLAGS_zobs_access_key_secret = "test-sk";
        FLAGS_zobs_log_path = "";
        FLAGS_zobsman_high_threads = 4;
        FLAGS_zobsman_low_threads = 4;
        _backend = ZobsBackendClient::GetInstance();
        // Object clients are pooled per namespace and version: a version no other test of the
        // process used for namespace 0 makes sure this store is the one reached.
        NamespaceConfig config = ZobsBackendClient::local_namespace_config();
        config.set_version(1000000 + make_namespace(0, NAMESPACE_TYPE_ZOBS, "").version());
        NamespaceConfigCache::GetInstance()->put(config);
    }

    static void TearDownTestSuite() {
        delete _store;
        _store = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(nullptr, _store);
        set_namespace_config_source(std::make_shared<CacheConfigSource>());
        ZOBSMan::GetInstance()->thread_pool()->start();
        _store->ClearFaults();
        _store->ClearRequests();
    }

    void TearDown() override {
        _store->ClearFaults();
        set_namespace_config_source(nullptr);
    }

    static TovraRequestKey key(const std::string& rpath) {
        TovraRequestKey k;
        k.rpath = rpath;
        k.apath = "/ns" + (rpath == "/" ? std::string() : rpath);
        k.log_id = 7;
        return k;
    }

    template <typename Op>
    static base::Status call(Op op) {
        auto* done = new WaitDone;
        op(done);
        base::Status st;
        if (done->wait(&st)) {
            delete done;
        }
        return st;
    }

    base::Status lookup(const std::string& rpath, ObjectType hint, Attribute* attr) {
        *attr = Attribute(false, hint);
        return call([&](raft::Closure* done) { _backend->get_attr(key(rpath), attr, done); });
    }

    base::Status list(const std::string& rpath, std::map<std::string, Attribute>* entries) {
        ReaddirPage page;
        base::Status st =
            call([&](raft::Closure* done) { _backend->readdir(key(rpath), &page, done); });
        EXPECT_TRUE(page.eof);
        entries->swap(page.attr_map);
        return st;
    }

    // Stores an object straight into the bucket, bypassing the backend and HTTP.
    static void put(const std::string& object_name, const std::string& data = "",
                    const std::map<std::string, std::string>& user_meta = {}) {
        std::string line = "{\"cmd\": \"put\", \"bucket\": \"bucket\", \"key\": " +
                           tovra::testing::ZobsStoreFake::Quote(object_name) +
                           ", \"data\": " + tovra::testing::ZobsStoreFake::Quote(data) +
                           ", \"user_meta\": {";
        const char* separator = "";
        for (const auto& pair : user_meta) {
            line += separator + tovra::testing::ZobsStoreFake::Quote(pair.first) + ": " +
                    tovra::testing::ZobsStoreFake::Quote(pair.second);
            separator = ", ";
        }
        line += "}}";
        std::string reply;
        ASSERT_TRUE(_store->Command(line, &reply)) << reply;
    }

    // Stores one object of the given bytes per name, in one command.
    static void put_all(const std::vector<std::string>& object_names, const std::string& data) {
        std::string line = "{\"cmd\": \"put\", \"bucket\": \"bucket\", \"data\": " +
                           tovra::testing::ZobsStoreFake::Quote(data) + ", \"keys\": [";
        for (size_t i = 0; i < object_names.size(); ++i) {
            line += (i == 0 ? "" : ", ") + tovra::testing::ZobsStoreFake::Quote(object_names[i]);
        }
        line += "]}";
        std::string reply;
        ASSERT_TRUE(_store->Command(line, &reply)) << reply;
    }

    static Json::Value objects() {
        Json::Value root;
        Json::Reader reader;
        EXPECT_TRUE(reader.parse(_store->State(), root));
        return root["state"]["buckets"]["bucket"];
    }

    static bool stored(const std::string& object_name) {
        return objects().isMember(object_name);
    }

    // The object names of the bucket that start with prefix.
    static std::set<std::string> keys_below(const std::string& prefix) {
        std::set<std::string> keys;
        for (const std::string& name : objects().getMemberNames()) {
            if (name.compare(0, prefix.size(), prefix) == 0) {
                keys.insert(name);
            }
        }
        return keys;
    }

    // The store's own listing of a directory: the first segment of every name below its prefix.
    static std::set<std::string> store_listing(const std::string& prefix) {
        std::set<std::string> names;
        for (const std::string& name : keys_below(prefix)) {
            const std::string rest = name.substr(prefix.size());
            if (!rest.empty()) {
                names.insert(rest.substr(0, rest.find('/')));
            }
        }
        return names;
    }

    static int request_count(const std::string& op) {
        Json::Value root;
        Json::Reader reader;
        EXPECT_TRUE(reader.parse(_store->Requests(), root));
        int count = 0;
        for (const Json::Value& request : root["requests"]) {
            count += request["op"].asString() == op ? 1 : 0;
        }
        return count;
    }

    static void add_fault(const std::string& op, const std::string& object_name, int status,
                          int times = -1) {
        tovra::testing::ZobsFault fault;
        fault.op = op;
        fault.key = object_name;
        fault.status = status;
        fault.code = status == 404 ? "NoSuchKey" : "AccessDenied";
        fault.times = times;
        ASSERT_TRUE(_store->AddFault(fault));
    }

    static tovra::testing::ZobsStoreFake* _store;
    static ZobsBackendClient* _backend;
};

tovra::testing::ZobsStoreFake* ZobsBackendTest::_store = nullptr;
ZobsBackendClient* ZobsBackendTest::_backend = nullptr;

std::set<std::string> names_of(const std::map<std::string, Attribute>& entries) {
    std::set<std::string> names;
    for (const auto& entry : entries) {
        names.insert(entry.first);
    }
    return names;
}

// --- set-up ---

TEST(ZobsBackendConfigTest, LocalNamespaceFollowsTheFlags) {
    const std::string saved_type = FLAGS_type;
    const std::string saved_bucket = FLAGS_zobs_bucket_name;
    FLAGS_zobs_bucket_name = "b1";
    const struct {
        const char* type;
        NamespaceType expected;
    } cases[] = {{"zobs", NAMESPACE_TYPE_ZOBS},
                 {"s3", NAMESPACE_TYPE_S3},
                 {"qelt_storage", NAMESPACE_TYPE_QELT_STORAGE},
                 {"S3", NAMESPACE_TYPE_ZOBS},  // an unknown name is logged and read as zobs
                 {"", NAMESPACE_TYPE_ZOBS}};
    for (const auto& c : cases) {
        FLAGS_type = c.type;
        const NamespaceConfig config = ZobsBackendClient::local_namespace_config();
        EXPECT_EQ(static_cast<int>(c.expected), static_cast<int>(config.type())) << c.type;
        EXPECT_EQ(0u, config.nsid());
        EXPECT_EQ(1u, config.version());
        EXPECT_EQ("namespace", config.namespace_endpoint());
        EXPECT_EQ(1u, config.group());
        EXPECT_EQ(1u, config.inode_range());
        EXPECT_EQ(NAMESPACE_STATUS_IN_SERVICE, config.status());
        EXPECT_TRUE(config.revalidation_disabled());
        EXPECT_EQ("b1", config.zobs_config().bucket_name());
        EXPECT_FALSE(config.has_source_prefix());
    }
    FLAGS_type = saved_type;
    FLAGS_zobs_bucket_name = saved_bucket;
}

TEST_F(ZobsBackendTest, InstanceRegistersNamespaceZeroAndAnswersFixedQueries) {
    NamespaceConfigReadPtr config;
    ASSERT_TRUE(NamespaceConfigCache::GetInstance()->query(0, &config).ok());
    EXPECT_EQ("bucket", config->zobs_config().bucket_name());
    EXPECT_EQ(FLAGS_zobs_endpoint, config->source_endpoint());
    EXPECT_EQ(BACKEND_CLIENT_TYPE_ZOBS, _backend->type());

    BackendFilesystemStats stats;
    base::Status st = _backend->statfs(0, stats);
    EXPECT_EQ(EOPNOTSUPP, st.error_code());
    EXPECT_STREQ("not support", st.error_cstr());

    std::vector<TovraBlock> blocks;
    ASSERT_TRUE(_backend->get_location(key("/any"), 4096, 10, &blocks).ok());
    ASSERT_EQ(1u, blocks.size());
    EXPECT_EQ(0, blocks[0].off);
    EXPECT_EQ(671088640000, blocks[0].len);
    EXPECT_EQ(std::vector<std::string>{"localhost"}, blocks[0].hosts);
    EXPECT_EQ(std::vector<std::string>{"localhost:50010"}, blocks[0].names);

    _backend->warmup(key("/any"), 5, OBJECT_TYPE_NORMAL, 0, 10, 0);
    Attribute attr;
    EXPECT_EQ(EOPNOTSUPP, call([&](raft::Closure* done) {
                              _backend->create_special_file(key("/s"), &attr, done);
                          }).error_code());
    EXPECT_EQ(EOPNOTSUPP, call([&](raft::Closure* done) {
                              _backend->delete_special_file(key("/s"), done);
                          }).error_code());
    Json::Value root;
    Json::Reader reader;
    ASSERT_TRUE(reader.parse(_store->Requests(), root));
    EXPECT_EQ(0u, root["requests"].size());
}

// --- lookups ---

TEST_F(ZobsBackendTest, RootIsADirectoryAnsweredWithoutRequest) {
    Attribute attr;
    ASSERT_TRUE(lookup("/", OBJECT_TYPE_NORMAL, &attr).ok());
    EXPECT_EQ(OBJECT_TYPE_DIR, attr.type);
    EXPECT_EQ(1, attr.ino);
    EXPECT_EQ(2, attr.nlink);
    EXPECT_EQ(0, attr.size);
    EXPECT_EQ(static_cast<uint32_t>(S_IFDIR | 0777), attr.mode);
    Json::Value root;
    Json::Reader reader;
    ASSERT_TRUE(reader.parse(_store->Requests(), root));
    EXPECT_EQ(0u, root["requests"].size());
}

TEST_F(ZobsBackendTest, LookupsWithAndWithoutDirectoryMarkers) {
    put("look/f", "12345", {{"uid", "7"}, {"mode", std::to_string(S_IFREG | 0640)}});
    put("look/d/");
    put("look/d/x", "long data that does not count");
    put("look/d/yy");
    put("look/d/s/z");
    put("look/i/q");
    const int64_t d_size = std::string("look/d/x").size() + std::string("look/d/yy").size();
    const struct {
        const char* rpath;
        ObjectType hint;
        int code;
        ObjectType type;
        int nlink;
        int64_t size;
    } cases[] = {
        {"/look/f", OBJECT_TYPE_NORMAL, 0, OBJECT_TYPE_NORMAL, 1, 5},
        {"/look/d", OBJECT_TYPE_NORMAL, 0, OBJECT_TYPE_DIR, 3, d_size},
        {"/look/d", OBJECT_TYPE_DIR, 0, OBJECT_TYPE_DIR, 3, d_size},
        {"/look/i", OBJECT_TYPE_NORMAL, ENOENT, OBJECT_TYPE_NORMAL, 0, 0},
        {"/look/i", OBJECT_TYPE_DIR, 0, OBJECT_TYPE_DIR, 2, 8},  // "look/i/q"
        {"/look/none", OBJECT_TYPE_NORMAL, ENOENT, OBJECT_TYPE_NORMAL, 0, 0},
        {"/look/none", OBJECT_TYPE_DIR, 0, OBJECT_TYPE_DIR, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.rpath) + " hint " + ObjectType_Name(c.hint));
        Attribute attr;
        base::Status st = lookup(c.rpath, c.hint, &attr);
        ASSERT_EQ(c.code, st.error_code()) << st.error_str();
        if (c.code != 0) {
            continue;
        }
        EXPECT_EQ(c.type, attr.type);
        EXPECT_EQ(c.nlink, attr.nlink);
        EXPECT_EQ(c.size, attr.size);
        EXPECT_EQ(attribute_type_to_stat_type(c.type), attr.mode & S_IFMT);
        EXPECT_EQ(ZobsBackendClient::inode_of(c.rpath), attr.ino);
    }
    Attribute file;
    ASSERT_TRUE(lookup("/look/f", OBJECT_TYPE_NORMAL, &file).ok());
    EXPECT_EQ(7u, file.uid);
    EXPECT_EQ(static_cast<uint32_t>(S_IFREG | 0640), file.mode);
    EXPECT_FALSE(file.etag.empty());

    // A file hint on a directory tries the plain name, then the marker.
    _store->ClearRequests();
    Attribute dir;
    ASSERT_TRUE(lookup("/look/d", OBJECT_TYPE_NORMAL, &dir).ok());
    EXPECT_EQ(2, request_count("head_object"));
    EXPECT_EQ(1, request_count("list_objects"));
}

TEST_F(ZobsBackendTest, LookupFailuresMapToEnoentAndEio) {
    put("fail/f");
    add_fault("head_object", "fail/f", 403);
    Attribute attr;
    base::Status st = lookup("/fail/f", OBJECT_TYPE_NORMAL, &attr);
    EXPECT_EQ(EIO, st.error_code());
    EXPECT_EQ(ENOENT, lookup("/fail/none", OBJECT_TYPE_NORMAL, &attr).error_code());
}

TEST_F(ZobsBackendTest, InodeNumbersAreStableAndDistinct) {
    // Objects written by an older client all say inode 1; a number stored in the metadata is not
    // what a lookup reports.
    put("ino/a", "", {{"inode", "1"}});
    put("ino/b", "", {{"inode", "1"}});
    put("ino/d/");
    put("ino/i/x");
    std::set<int64_t> seen;
    for (const char* rpath : {"/ino/a", "/ino/b", "/ino/d", "/ino/i/x"}) {
        Attribute first;
        Attribute second;
        ASSERT_TRUE(lookup(rpath, OBJECT_TYPE_NORMAL, &first).ok()) << rpath;
        ASSERT_TRUE(lookup(rpath, OBJECT_TYPE_NORMAL, &second).ok()) << rpath;
        EXPECT_EQ(first.ino, second.ino) << rpath;
        EXPECT_GE(first.ino, 2) << rpath;
        EXPECT_TRUE(seen.insert(first.ino).second) << rpath;
    }
    Attribute implicit;
    ASSERT_TRUE(lookup("/ino/i", OBJECT_TYPE_DIR, &implicit).ok());
    EXPECT_TRUE(seen.insert(implicit.ino).second);

    std::map<std::string, Attribute> entries;
    ASSERT_TRUE(list("/ino", &entries).ok());
    ASSERT_EQ(4u, entries.size());
    for (const auto& entry : entries) {
        EXPECT_EQ(ZobsBackendClient::inode_of("/ino/" + entry.first), entry.second.ino);
    }
}

// --- listings ---

TEST_F(ZobsBackendTest, ListingOverSeveralPagesEqualsTheStoreListing) {
    const int file_count = getenv("TOVRA_STRESS") != nullptr ? 5000 : 1100;
    put("pages/");
    int64_t file_key_bytes = 0;
    std::vector<std::string> names;
    for (int i = 0; i < file_count; ++i) {
        char name[32];
        snprintf(name, sizeof(name), "pages/f%05d", i);
        names.push_back(name);
        file_key_bytes += static_cast<int64_t>(strlen(name));
    }
    for (int i = 0; i < 30; ++i) {
        names.push_back("pages/d" + std::to_string(i) + "/x");
    }
    put_all(names, "x");
    put("pages/d0/");  // one sub-directory with a marker of its own

    std::map<std::string, Attribute> entries;
    ASSERT_TRUE(list("/pages", &entries).ok());
    EXPECT_EQ(store_listing("pages/"), names_of(entries));
    EXPECT_EQ(static_cast<size_t>(file_count + 30), entries.size());
    EXPECT_GE(request_count("list_objects"), 2);
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.first[0] == 'd' ? OBJECT_TYPE_DIR : OBJECT_TYPE_NORMAL, entry.second.type)
            << entry.first;
    }

    Attribute dir;
    ASSERT_TRUE(lookup("/pages", OBJECT_TYPE_DIR, &dir).ok());
    EXPECT_EQ(2 + 30, dir.nlink);
    EXPECT_EQ(file_key_bytes, dir.size);
}

TEST_F(ZobsBackendTest, ListingShowsTheFileOverADirectoryAndSkipsNamesThatAreNoPaths) {
    put("mix/x", "file");
    put("mix/x/y");
    put("mix/ok");
    put("mix//e");
    put("mix/../z");
    put("mix/./w");
    put("mix/..");
    std::map<std::string, Attribute> entries;
    ASSERT_TRUE(list("/mix", &entries).ok());
    EXPECT_EQ((std::set<std::string>{"ok", "x"}), names_of(entries));
    EXPECT_EQ(OBJECT_TYPE_NORMAL, entries["x"].type);
    EXPECT_EQ(4, entries["x"].size);
    // Nothing was asked of the skipped names.
    EXPECT_EQ(2, request_count("head_object"));

    Attribute dir;
    ASSERT_TRUE(lookup("/mix", OBJECT_TYPE_DIR, &dir).ok());
    EXPECT_EQ(3, dir.nlink);  // x/ counts as a sub-directory
}

TEST_F(ZobsBackendTest, ListingDropsVanishedEntriesAndFailsOnOtherLookupFailures) {
    put("van/keep");
    put("van/gone");
    add_fault("head_object", "van/gone", 404);
    add_fault("head_object", "van/gone/", 404);
    std::map<std::string, Attribute> entries;
    ASSERT_TRUE(list("/van", &entries).ok());
    EXPECT_EQ(std::set<std::string>{"keep"}, names_of(entries));

    _store->ClearFaults();
    add_fault("head_object", "van/gone", 403);
    entries.clear();
    EXPECT_EQ(EIO, list("/van", &entries).error_code());
}

TEST_F(ZobsBackendTest, RootListingEqualsTheStoreListing) {
    put("rootlist/a");
    std::map<std::string, Attribute> entries;
    ASSERT_TRUE(list("/", &entries).ok());
    std::set<std::string> expected;
    for (const std::string& name : store_listing("")) {
        if (ZobsBackendClient::is_valid_entry_name(name)) {
            expected.insert(name);
        }
    }
    EXPECT_EQ(expected, names_of(entries));
}

// --- creation ---

TEST_F(ZobsBackendTest, MkdirWritesAMarkerAndRefusesNamesInUse) {
    put("mk/file");
    put("mk/implicit/x");
    Attribute attr(true, OBJECT_TYPE_DIR);
    attr.uid = 11;
    ASSERT_TRUE(call([&](raft::Closure* done) {
                    _backend->mkdir(key("/mk/new"), &attr, false, done);
                }).ok());
    ASSERT_TRUE(stored("mk/new/"));
    EXPECT_EQ("11", objects()["mk/new/"]["user_meta"]["uid"].asString());
    EXPECT_EQ(ZobsBackendClient::inode_of("/mk/new"), attr.ino);

    _store->ClearRequests();
    for (const char* rpath : {"/mk/new", "/mk/file", "/mk/implicit"}) {
        for (bool create_parent : {false, true}) {
            Attribute again(true, OBJECT_TYPE_DIR);
            EXPECT_EQ(EEXIST, call([&](raft::Closure* done) {
                                  _backend->mkdir(key(rpath), &again, create_parent, done);
                              }).error_code())
                << rpath;
        }
    }
    EXPECT_EQ(0, request_count("put_object"));  // no marker overwritten
    EXPECT_EQ("11", objects()["mk/new/"]["user_meta"]["uid"].asString());

    Attribute root(true, OBJECT_TYPE_DIR);
    EXPECT_EQ(EACCES, call([&](raft::Closure* done) {
                          _backend->mkdir(key("/"), &root, true, done);
                      }).error_code());
}

TEST_F(ZobsBackendTest, MkdirWithParentsMarksEveryMissingAncestor) {
    put("mp/");
    put("mp/implicit/x");
    put("mp/file");
    Attribute attr(true, OBJECT_TYPE_DIR);
    ASSERT_TRUE(call([&](raft::Closure* done) {
                    _backend->mkdir(key("/mp/a/b/c"), &attr, true, done);
                }).ok());
    EXPECT_TRUE(stored("mp/a/"));
    EXPECT_TRUE(stored("mp/a/b/"));
    EXPECT_TRUE(stored("mp/a/b/c/"));

    Attribute below_implicit(true, OBJECT_TYPE_DIR);
    ASSERT_TRUE(call([&](raft::Closure* done) {
                    _backend->mkdir(key("/mp/implicit/sub"), &below_implicit, true, done);
                }).ok());
    EXPECT_TRUE(stored("mp/implicit/"));
    EXPECT_TRUE(stored("mp/implicit/sub/"));

    Attribute below_file(true, OBJECT_TYPE_DIR);
    base::Status st = call([&](raft::Closure* done) {
        _backend->mkdir(key("/mp/file/sub/deeper"), &below_file, true, done);
    });
    EXPECT_EQ(EEXIST, st.error_code());
    EXPECT_STREQ("path /mp/file exists and not dir", st.error_cstr());
    EXPECT_EQ((std::set<std::string>{"mp/file"}), keys_below("mp/file"));
}

TEST_F(ZobsBackendTest, CreateFilePutsAnEmptyObjectForANewName) {
    Attribute attr(true, OBJECT_TYPE_NORMAL);
    attr.uid = 5;
    attr.mode = S_IFREG | 0640;
    ASSERT_TRUE(call([&](raft::Closure* done) {
                    _backend->create_file(key("/new/f"), &attr, done);
                }).ok());
    EXPECT_EQ(ZobsBackendClient::inode_of("/new/f"), attr.ino);
    EXPECT_EQ(0, objects()["new/f"]["size"].asInt());
    Attribute looked;
    ASSERT_TRUE(lookup("/new/f", OBJECT_TYPE_NORMAL, &looked).ok());
    EXPECT_EQ(OBJECT_TYPE_NORMAL, looked.type);
    EXPECT_EQ(5u, looked.uid);
    EXPECT_EQ(static_cast<uint32_t>(S_IFREG | 0640), looked.mode);
    EXPECT_EQ(0, looked.size);

    // A directory owns the name whether it has a marker or only objects below it.
    put("new/implicit/x");
    put("new/marked/");
    for (const char* rpath : {"/new/implicit", "/new/marked"}) {
        Attribute file(true, OBJECT_TYPE_NORMAL);
        EXPECT_EQ(EEXIST, call([&](raft::Closure* done) {
                              _backend->create_file(key(rpath), &file, done);
                          }).error_code())
            << rpath;
    }
    EXPECT_FALSE(stored("new/implicit"));
    EXPECT_FALSE(stored("new/marked"));
}

TEST_F(ZobsBackendTest, CreateFileAndSetAttrStoreAttributesOfTheExistingObject) {
    Attribute attr(true, OBJECT_TYPE_NORMAL);
    attr.uid = 5;
    attr.gid = 6;
    put("attr/f", "abc");
    ASSERT_TRUE(call([&](raft::Closure* done) {
                    _backend->create_file(key("/attr/f"), &attr, done);
                }).ok());
    Attribute looked;
    ASSERT_TRUE(lookup("/attr/f", OBJECT_TYPE_NORMAL, &looked).ok());
    EXPECT_EQ(5u, looked.uid);
    EXPECT_EQ(6u, looked.gid);
    EXPECT_EQ(3, looked.size);

    InodeAttr info;
    info.set_mode(0600);
    info.set_uid(9);
    info.mutable_mtime()->set_tv_sec(1000);
    info.mutable_mtime()->set_tv_nsec(5);
    Attribute result(false, OBJECT_TYPE_NORMAL);
    ASSERT_TRUE(call([&](raft::Closure* done) {
                    _backend->set_attr(key("/attr/f"), info, &result, done);
                }).ok());
    EXPECT_EQ(9u, result.uid);
    ASSERT_TRUE(lookup("/attr/f", OBJECT_TYPE_NORMAL, &looked).ok());
    EXPECT_EQ(9u, looked.uid);
    EXPECT_EQ(6u, looked.gid);  // untouched by the change
    EXPECT_EQ(static_cast<uint32_t>(S_IFREG | 0600), looked.mode);
    EXPECT_EQ(1000, looked.mtime.tv_sec);
    EXPECT_EQ(5, looked.mtime.tv_nsec);
    EXPECT_EQ(3, objects()["attr/f"]["size"].asInt());  // the data stay

    EXPECT_EQ(ENOENT, call([&](raft::Closure* done) {
                          _backend->set_attr(key("/attr/none"), info, &result, done);
                      }).error_code());
    EXPECT_EQ(EACCES, call([&](raft::Closure* done) {
                          _backend->set_attr(key("/"), info, &result, done);
                      }).error_code());
    EXPECT_EQ(EACCES, call([&](raft::Closure* done) {
                          _backend->create_file(key("/"), &attr, done);
                      }).error_code());
}

// Recording attributes copies the object onto itself, and the store gives the copy an etag of its
// own (a multipart object's etag is not its bytes' MD5, the copy's is). The record must carry the
// new etag, or every read that checks it fails as if the file had changed.
TEST_F(ZobsBackendTest, RecordedAttributesCarryTheEtagOfTheRewrittenObject) {
    const std::string content = pattern(5000, 7);
    const struct {
        const char* name;
        std::function<base::Status(const TovraRequestKey&, Attribute*)> record;
    } cases[] = {
        {"create_file",
         [&](const TovraRequestKey& k, Attribute* attr) {
             return call([&](raft::Closure* done) { _backend->create_file(k, attr, done); });
         }},
        {"set_attr",
         [&](const TovraRequestKey& k, Attribute* attr) {
             InodeAttr info;
             info.set_uid(11);
             return call([&](raft::Closure* done) { _backend->set_attr(k, info, attr, done); });
         }},
    };
    for (const auto& c : cases) {
        const std::string object_name = std::string("etag/") + c.name;
        std::string reply;
        ASSERT_TRUE(_store->Command(
            "{\"cmd\": \"put\", \"bucket\": \"bucket\", \"key\": " +
                tovra::testing::ZobsStoreFake::Quote(object_name) +
                ", \"data\": " + tovra::testing::ZobsStoreFake::Quote(content) +
                ", \"etag\": \"0123456789abcdef0123456789abcdef-2\"}",
            &reply))
            << reply;
        Attribute attr;
        ASSERT_TRUE(lookup("/" + object_name, OBJECT_TYPE_NORMAL, &attr).ok()) << c.name;
        ASSERT_EQ("0123456789abcdef0123456789abcdef-2", attr.etag) << c.name;

        ASSERT_TRUE(c.record(key("/" + object_name), &attr).ok()) << c.name;
        const std::string stored_etag = objects()[object_name]["etag"].asString();
        ASSERT_NE("0123456789abcdef0123456789abcdef-2", stored_etag) << c.name;
        EXPECT_EQ(stored_etag, attr.etag) << c.name;

        base::IOBuf buf;
        std::string etag = attr.etag;
        ASSERT_TRUE(call([&](raft::Closure* done) {
                        _backend->read(key("/" + object_name), attr, 0, content.size(), 0, false,
                                       &etag, &buf, nullptr, done);
                    }).ok())
            << c.name;
        EXPECT_EQ(content, buf.to_string()) << c.name;
    }
}

TEST_F(ZobsBackendTest, SymlinkReadsBackAsALink) {
    put("sym/target", "data");
    Attribute link(true, OBJECT_TYPE_SYMLINK);
    link.set_symlink_target("sym/target");
    ASSERT_TRUE(call([&](raft::Closure* done) {
                    _backend->put_symlink(key("/sym/link"), &link, done);
                }).ok());
    EXPECT_EQ(ZobsBackendClient::inode_of("/sym/link"), link.ino);
    Attribute looked;
    ASSERT_TRUE(lookup("/sym/link", OBJECT_TYPE_NORMAL, &looked).ok());
    EXPECT_EQ(OBJECT_TYPE_SYMLINK, looked.type);
    EXPECT_EQ("sym/target", looked.symlink_target());
    EXPECT_EQ(static_cast<uint32_t>(S_IFLNK), looked.mode & S_IFMT);
}

// --- deletion ---

TEST_F(ZobsBackendTest, DeleteFileRemovesTheObjectAndAcceptsAMissingOne) {
    put("del/f");
    ASSERT_TRUE(call([&](raft::Closure* done) {
                    _backend->delete_file(key("/del/f"), done);
                }).ok());
    EXPECT_FALSE(stored("del/f"));
    EXPECT_TRUE(call([&](raft::Closure* done) {
                    _backend->delete_file(key("/del/f"), done);
                }).ok());
    add_fault("delete_object", "del/locked", 403);
    EXPECT_EQ(EIO, call([&](raft::Closure* done) {
                       _backend->delete_file(key("/del/locked"), done);
                   }).error_code());
    EXPECT_EQ(EACCES, call([&](raft::Closure* done) {
                          _backend->delete_file(key("/"), done);
                      }).error_code());
}

TEST_F(ZobsBackendTest, RmdirRefusesANonEmptyDirectoryUnlessRecursive) {
    put("rm/");
    put("rm/a/b/c");
    put("rm/a/");
    put("rm/x");
    put("rm/../outside");  // a name no request can address: left alone
    put("outside", "must survive");
    put("rmsibling/k");
    std::vector<std::string> deep;
    for (int i = 0; i < 1100; ++i) {
        deep.push_back("rm/deep/f" + std::to_string(i));
    }
    put_all(deep, "");
    const size_t before = keys_below("rm/").size();
    EXPECT_EQ(ENOTEMPTY, call([&](raft::Closure* done) {
                             _backend->rmdir(key("/rm"), false, done);
                         }).error_code());
    EXPECT_EQ(before, keys_below("rm/").size());

    ASSERT_TRUE(call([&](raft::Closure* done) {
                    _backend->rmdir(key("/rm"), true, done);
                }).ok());
    EXPECT_EQ((std::set<std::string>{"rm/../outside"}), keys_below("rm/"));
    EXPECT_TRUE(stored("outside"));
    EXPECT_TRUE(stored("rmsibling/k"));

    put("empty/");
    ASSERT_TRUE(call([&](raft::Closure* done) {
                    _backend->rmdir(key("/empty"), false, done);
                }).ok());
    EXPECT_FALSE(stored("empty/"));
    EXPECT_EQ(EACCES, call([&](raft::Closure* done) {
                          _backend->rmdir(key("/"), true, done);
                      }).error_code());
}

TEST_F(ZobsBackendTest, RecursiveRmdirStopsAtTheFirstFailedDelete) {
    put("rf/");
    put("rf/a");
    put("rf/b");
    add_fault("delete_object", "rf/b", 403);
    EXPECT_EQ(EIO, call([&](raft::Closure* done) {
                       _backend->rmdir(key("/rf"), true, done);
                   }).error_code());
    EXPECT_TRUE(stored("rf/"));
    EXPECT_TRUE(stored("rf/b"));
}

// --- renaming ---

TEST_F(ZobsBackendTest, RenameMovesFilesAndWholeDirectories) {
    put("mv/f", "data");
    Attribute file(false, OBJECT_TYPE_NORMAL);
    ASSERT_TRUE(call([&](raft::Closure* done) {
                    _backend->rename(key("/mv/f"), file, key("/mv/g"), done);
                }).ok());
    EXPECT_FALSE(stored("mv/f"));
    EXPECT_TRUE(stored("mv/g"));
    EXPECT_EQ(ENOENT, call([&](raft::Closure* done) {
                          _backend->rename(key("/mv/f"), file, key("/mv/h"), done);
                      }).error_code());

    put("mv/d/");
    put("mv/d/x", "1");
    put("mv/d/sub/");
    put("mv/d/sub/y", "2");
    put("mv/d/implicit/z", "3");  // a sub-directory without a marker moves as well
    std::map<std::string, Attribute> before;
    ASSERT_TRUE(list("/mv/d", &before).ok());
    Attribute dir(false, OBJECT_TYPE_DIR);
    ASSERT_TRUE(call([&](raft::Closure* done) {
                    _backend->rename(key("/mv/d"), dir, key("/mv/e"), done);
                }).ok());
    EXPECT_TRUE(keys_below("mv/d/").empty());
    EXPECT_EQ((std::set<std::string>{"mv/e/", "mv/e/x", "mv/e/sub/", "mv/e/sub/y",
                                     "mv/e/implicit/z"}),
              keys_below("mv/e/"));
    std::map<std::string, Attribute> after;
    ASSERT_TRUE(list("/mv/e", &after).ok());
    EXPECT_EQ(names_of(before), names_of(after));

    // A directory known only by the objects below it.
    put("mv/imp/a", "4");
    ASSERT_TRUE(call([&](raft::Closure* done) {
                    _backend->rename(key("/mv/imp"), dir, key("/mv/moved"), done);
                }).ok());
    EXPECT_EQ((std::set<std::string>{"mv/moved/a"}), keys_below("mv/moved/"));
    EXPECT_EQ(ENOENT, call([&](raft::Closure* done) {
                          _backend->rename(key("/mv/nothing"), dir, key("/mv/x"), done);
                      }).error_code());

    const struct {
        const char* from;
        const char* to;
        int code;
    } refused[] = {{"/", "/mv/r", EPERM}, {"/mv/e", "/", EPERM}, {"/mv/e", "/mv/e/in", EINVAL}};
    for (const auto& r : refused) {
        EXPECT_EQ(r.code, call([&](raft::Closure* done) {
                              _backend->rename(key(r.from), dir, key(r.to), done);
                          }).error_code())
            << r.from << " -> " << r.to;
    }
    EXPECT_TRUE(stored("mv/e/"));
}

// --- reads ---

TEST_F(ZobsBackendTest, ReadsRangesOfTheObject) {
    const std::string content = pattern(100000, 3);
    put("rd/f", content);
    Attribute attr;
    ASSERT_TRUE(lookup("/rd/f", OBJECT_TYPE_NORMAL, &attr).ok());
    const struct {
        int64_t offset;
        uint64_t size;
    } ranges[] = {{0, 10}, {99990, 10}, {500, 4096}, {0, 100000}};
    for (const auto& r : ranges) {
        base::IOBuf buf;
        DataSource source = DATA_SOURCE_LOCAL;
        std::string etag = attr.etag;
        ASSERT_TRUE(call([&](raft::Closure* done) {
                        _backend->read(key("/rd/f"), attr, r.offset, r.size, 0, false, &etag,
                                       &buf, &source, done);
                    }).ok())
            << r.offset;
        EXPECT_EQ(content.substr(r.offset, r.size), buf.to_string()) << r.offset;
        EXPECT_EQ(DATA_SOURCE_ZOBS, source);
    }

    _store->ClearRequests();
    base::IOBuf untouched;
    untouched.append("keep");
    std::string etag;
    ASSERT_TRUE(call([&](raft::Closure* done) {
                    _backend->read(key("/rd/f"), attr, 0, 0, 0, false, &etag, &untouched, nullptr,
                                   done);
                }).ok());
    EXPECT_EQ("keep", untouched.to_string());
    EXPECT_EQ(0, request_count("get_object"));

    base::IOBuf buf;
    EXPECT_EQ(EIO, call([&](raft::Closure* done) {
                       _backend->read(key("/rd/f"), attr, 200000, 10, 0, false, &etag, &buf,
                                      nullptr, done);
                   }).error_code());
    EXPECT_EQ(ENOENT, call([&](raft::Closure* done) {
                          _backend->read(key("/rd/none"), attr, 0, 10, 0, false, &etag, &buf,
                                         nullptr, done);
                      }).error_code());

    // The object changed since the caller's version was read.
    std::string old_etag = attr.etag;
    put("rd/f", "other");
    EXPECT_EQ(EEXPIRE, call([&](raft::Closure* done) {
                           _backend->read(key("/rd/f"), attr, 0, 3, 0, false, &old_etag, &buf,
                                          nullptr, done);
                       }).error_code());
}

}  // namespace
}  // namespace tovrafs
