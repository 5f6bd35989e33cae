// The namespace builder against the fake zobs store and the key-value store of a one-member
// replica: the entries a bucket's keys become, keys that are skipped, batching, retried and
// abandoned listings, the symlink double check, block mode, the clean-up of an earlier attempt,
// stop and fetch_result.

#include "metaserver/namespace_builder.h"

#include <errno.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/memory/scoped_refptr.h"
#include "common/namespace_config.h"
#include "common/objectstore/zobs_man.h"
#include "common/test/objectstore_test_support.h"
#include "metaserver/dentry_node.h"
#include "metaserver/inode_allocator.h"
#include "metaserver/namespace.h"
#include "metaserver/rocksdb_kv_storage.h"
#include "metaserver/test/replica_test_util.h"
#include "raft/util.h"
#include "zthread/types.h"

namespace tovrafs {
namespace {

using testing::LocalMember;
using testing::TempFolder;

const uint64_t NSID = 1;  // the namespace ZobsStoreTest points at the fake store

// An allocator registered with a replica is never freed: the Raft node may outlive the replica by
// an RPC still in flight, and its router then calls the machine's on_destroy.
InodeAllocator* new_kept_allocator() {
    static std::vector<InodeAllocator*>* kept = new std::vector<InodeAllocator*>;
    kept->push_back(new InodeAllocator);
    return kept->back();
}

// Sets an int32 flag for one test and restores it.
class ScopedFlag {
public:
    ScopedFlag(int32_t* flag, int32_t value) : _flag(flag), _saved(*flag) { *flag = value; }
    ~ScopedFlag() { *_flag = _saved; }

private:
    int32_t* _flag;
    int32_t _saved;
};

// What one build ended with.
struct Outcome {
    base::Status status;
    scoped_refptr<DentryNode> root;
    uint64_t size_bytes = 0;
    uint64_t directories = 0;
    uint64_t files = 0;
};

class NamespaceBuilderTest : public ZobsStoreTest {
protected:
    void SetUp() override {
        ZobsStoreTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        member.reset(new LocalMember(folder.path() + "/raft", "builder_group"));
        store.reset(new RocksDBKVStorage);
        KVStorageOptions options;
        options.path = folder.path() + "/kv";
        options.tables = {DIRECTORY_ENTRY_TABLE, FILE_ENTRY_TABLE, NS_JOB_TABLE};
        options.replica = member->replica();
        ASSERT_TRUE(store->init(options).ok());
        InodeAllocator::Options allocator_options;
        allocator_options.raft_replica = member->replica();
        ASSERT_TRUE(allocator->init(allocator_options).ok());
        ASSERT_TRUE(member->start().ok());
        ASSERT_TRUE(testing::wait_until([this] { return store->is_leader(); }, 20000));
        raft::SynchronizedClosure claimed;
        allocator->init_inode_range(1, &claimed);
        claimed.wait();
        ASSERT_TRUE(claimed.status().ok()) << claimed.status();
        root_ino = allocator->allocate();
        ASSERT_NE(0u, root_ino);
        install_config();
    }
    void TearDown() override {
        member.reset();
        store.reset();
        ZobsStoreTest::TearDown();
    }

    // A new version of the namespace's configuration, for the builder (which reads the cache)
    // and the executor (which reads the fixture's table). Keys are listed under source_prefix.
    void install_config(NamespaceType type = NAMESPACE_TYPE_ZOBS,
                        const std::string& source_prefix = "",
                        const std::function<void(NamespaceConfig*)>& change = nullptr) {
        config = make_namespace(NSID, type, "http://" + _store->endpoint(), source_prefix);
        if (change) {
            change(&config);
        }
        NamespaceConfig for_executor = config;
        for_executor.set_type(NAMESPACE_TYPE_ZOBS);  // the fake store is a zobs store
        for_executor.set_status(NAMESPACE_STATUS_IN_SERVICE);
        _table->put(for_executor);
        NamespaceConfigCache::GetInstance()->put(config);
    }

    // Stores the objects directly in the store, under the namespace's source prefix.
    void put_objects(const std::vector<std::string>& keys, const std::string& data = "data") {
        if (keys.empty()) {
            return;
        }
        Json::Value command;
        command["cmd"] = "put";
        command["bucket"] = "bucket";
        for (const std::string& key : keys) {
            command["keys"].append(config.source_prefix() + key);
        }
        command["data"] = data;
        Json::FastWriter writer;
        std::string line = writer.write(command);
        line.pop_back();
        std::string reply;
        ASSERT_TRUE(_store->Command(line, &reply)) << reply;
    }
    void put_symlink(const std::string& key, const std::string& target) {
        ZOBSController::PutSymlinkOptions options;
        options.object = key;
        options.target = target;
        ZOBSController cntl(NSID, TaskId{0});
        cntl.options = &options;
        ASSERT_TRUE(run_request(&cntl).ok());
    }
    void fault(const std::string& op, const std::string& action, int times, int delay_ms = 0,
               const std::string& key = "") {
        tovra::testing::ZobsFault f;
        f.op = op;
        f.action = action;
        f.status = 403;
        f.code = "AccessDenied";
        f.times = times;
        f.delay_ms = delay_ms;
        f.key = key;
        ASSERT_TRUE(_store->AddFault(f));
    }

    scoped_refptr<NamespaceBuilder> new_builder(InodeAllocator* from = nullptr) {
        return scoped_refptr<NamespaceBuilder>(new NamespaceBuilder(
            NSID, root_ino, store.get(), from != nullptr ? from : allocator,
            member->replica()->term()));
    }
    // Waits (at most a minute) for done, then fetches the result.
    static Outcome finish(NamespaceBuilder* builder, raft::SynchronizedClosure* done) {
        Outcome outcome;
        if (done->timed_wait(base::microseconds_from_now(60 * 1000000L)) != 0) {
            ADD_FAILURE() << "the build did not end within a minute";
            outcome.status = base::Status(ETIMEDOUT, "no completion");
            return outcome;
        }
        outcome.status = done->status();
        if (outcome.status.ok()) {
            EXPECT_TRUE(builder->fetch_result(&outcome.root, &outcome.size_bytes,
                                              &outcome.directories, &outcome.files)
                            .ok());
        }
        return outcome;
    }
    Outcome build() {
        scoped_refptr<NamespaceBuilder> builder = new_builder();
        raft::SynchronizedClosure done;
        builder->start(&done);
        return finish(builder.get(), &done);
    }

    // The namespace's rows of a table, by key.
    std::map<std::string, InodeAttr> rows(const std::string& table) {
        std::map<std::string, InodeAttr> found;
        std::string begin;
        std::string end;
        Namespace::kv_storage_key_range(NSID, &begin, &end);
        std::unique_ptr<KVStorageIterator> iter(store->new_iterator(table));
        for (iter->seek(begin); iter->valid() && iter->key() < end; iter->next()) {
            InodeAttr attr;
            EXPECT_TRUE(attr.ParseFromString(iter->value().to_string())) << iter->key();
            found[iter->key()] = attr;
        }
        EXPECT_TRUE(iter->status().ok());
        return found;
    }
    // Every entry as "d:<path>" or "f:<path>", a directory with its marker flag as "d:<path>+",
    // paths resolved through the directory rows from the root's own row ("d:/").
    std::set<std::string> tree() {
        const std::map<std::string, InodeAttr> directories = rows(DIRECTORY_ENTRY_TABLE);
        const std::map<std::string, InodeAttr> files = rows(FILE_ENTRY_TABLE);
        std::map<uint64_t, std::string> paths;
        std::set<std::string> entries;
        // Parents are resolved before their children; a few passes reach any depth here.
        for (int pass = 0; pass < 16; ++pass) {
            for (const auto& row : directories) {
                uint64_t nsid = 0;
                uint64_t parent = 0;
                std::string name;
                EXPECT_TRUE(Namespace::parse_entry_key(row.first, &nsid, &parent, &name));
                if (name.empty()) {
                    paths[row.second.inode()] = "";
                } else if (paths.count(parent) != 0) {
                    paths[row.second.inode()] = paths[parent] + "/" + name;
                }
            }
        }
        for (const auto& row : directories) {
            const std::string& path = paths[row.second.inode()];
            entries.insert("d:" + (path.empty() ? "/" : path) + (row.second.flags() & 1 ? "+" : ""));
            EXPECT_EQ(040777u, row.second.mode()) << path;
        }
        for (const auto& row : files) {
            uint64_t nsid = 0;
            uint64_t parent = 0;
            std::string name;
            EXPECT_TRUE(Namespace::parse_entry_key(row.first, &nsid, &parent, &name));
            EXPECT_EQ(1u, paths.count(parent)) << row.first;
            entries.insert("f:" + paths[parent] + "/" + name);
        }
        return entries;
    }
    // The file row of a key's last component (searched by name).
    InodeAttr file_row(const std::string& name) {
        for (const auto& row : rows(FILE_ENTRY_TABLE)) {
            const std::string suffix = "//" + name;
            if (row.first.size() >= suffix.size() &&
                row.first.compare(row.first.size() - suffix.size(), suffix.size(), suffix) == 0) {
                return row.second;
            }
        }
        ADD_FAILURE() << "no file row " << name;
        return InodeAttr();
    }
    size_t requests_with_op(const std::string& op) { return requests_of(op).size(); }

    TempFolder folder;
    InodeAllocator* allocator = new_kept_allocator();
    std::unique_ptr<LocalMember> member;
    std::unique_ptr<RocksDBKVStorage> store;
    uint64_t root_ino = 0;
    NamespaceConfig config;
};

TEST_F(NamespaceBuilderTest, KeysBecomeDirectoriesAndFiles) {
    struct Case {
        std::vector<std::string> keys;
        uint64_t directories;
        uint64_t files;
        std::set<std::string> entries;
    };
    const Case cases[] = {
        {{}, 1, 0, {"d:/"}},
        {{"a/b/c"}, 3, 1, {"d:/", "d:/a", "d:/a/b", "f:/a/b/c"}},
        // A marker creates its directory once, flagged; a directory seen only through the keys
        // beneath it is not flagged.
        {{"a/b/c.txt", "a/b/d.txt", "a/e/", "a/e/f", "g"},
         4,
         4,
         {"d:/", "d:/a", "d:/a/b", "d:/a/e+", "f:/a/b/c.txt", "f:/a/b/d.txt", "f:/a/e/f",
          "f:/g"}},
        {{"a/", "a/x"}, 2, 1, {"d:/", "d:/a+", "f:/a/x"}},
        // A file and a directory of one name meet under one parent.
        {{"x", "x/y"}, 2, 2, {"d:/", "d:/x", "f:/x", "f:/x/y"}},
        // Keys that name no path are skipped; the build goes on.
        {{"/x", "a//b", "/", "c/d//", "ok"}, 1, 1, {"d:/", "f:/ok"}},
        {{"a/./b", "a/../b", ".", "..", "c/..", "./d", "e/./", "k"}, 1, 1, {"d:/", "f:/k"}},
        {{std::string("n\0ul", 4), "k"}, 1, 1, {"d:/", "f:/k"}},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.keys));
        // Each round lists its own part of the bucket; the clean-up at the start of every build
        // removes the rows of the round before.
        install_config(NAMESPACE_TYPE_ZOBS, "round" + std::to_string(++round) + "/");
        put_objects(c.keys, "12345");
        const Outcome outcome = build();
        ASSERT_TRUE(outcome.status.ok()) << outcome.status;
        EXPECT_EQ(c.directories, outcome.directories);
        EXPECT_EQ(c.files, outcome.files);
        EXPECT_EQ(5 * c.files, outcome.size_bytes);
        EXPECT_EQ(c.entries, tree());
        ASSERT_NE(nullptr, outcome.root.get());
        EXPECT_EQ(root_ino, outcome.root->inode());
    }
}

TEST_F(NamespaceBuilderTest, EntriesCarryTheListedAttributesAndFreshInodes) {
    put_objects({"a/b/c"}, "1234567");
    const Outcome outcome = build();
    ASSERT_TRUE(outcome.status.ok()) << outcome.status;
    const std::map<std::string, InodeAttr> directories = rows(DIRECTORY_ENTRY_TABLE);
    ASSERT_EQ(3u, directories.size());
    const std::string root_key = Namespace::generate_entry_key(NSID, root_ino, "");
    ASSERT_EQ(1u, directories.count(root_key));
    const InodeAttr& root = directories.at(root_key);
    EXPECT_EQ(root_ino, root.inode());
    EXPECT_FALSE(root.has_size());
    EXPECT_GT(root.ctime().tv_sec(), 0);

    const std::string a_key = Namespace::generate_entry_key(NSID, root_ino, "a");
    ASSERT_EQ(1u, directories.count(a_key));
    const InodeAttr& a = directories.at(a_key);
    const std::string b_key = Namespace::generate_entry_key(NSID, a.inode(), "b");
    ASSERT_EQ(1u, directories.count(b_key));
    const InodeAttr& b = directories.at(b_key);
    const InodeAttr c = file_row("c");
    EXPECT_EQ(1u, rows(FILE_ENTRY_TABLE).count(Namespace::generate_entry_key(NSID, b.inode(), "c")));

    EXPECT_EQ(0100777u, c.mode());
    EXPECT_EQ(7u, c.size());
    EXPECT_FALSE(c.etag().empty());
    EXPECT_EQ(0u, a.size());
    EXPECT_FALSE(a.has_flags());
    // The directories take the time of the object that made them appear.
    for (const InodeAttr* attr : {&a, &b, &c}) {
        EXPECT_EQ(c.mtime().tv_sec(), attr->ctime().tv_sec());
        EXPECT_EQ(c.mtime().tv_sec(), attr->atime().tv_sec());
        EXPECT_EQ(0, attr->mtime().tv_nsec());
        EXPECT_EQ(0u, attr->uid());
    }
    std::set<uint64_t> inodes{root_ino, a.inode(), b.inode(), c.inode()};
    EXPECT_EQ(4u, inodes.size());

    // The tree handed over holds the directories, not the files.
    scoped_refptr<DentryNode> tree_a = outcome.root->lookup_subentry("a");
    ASSERT_NE(nullptr, tree_a.get());
    EXPECT_EQ(a.inode(), tree_a->inode());
    scoped_refptr<DentryNode> tree_b = tree_a->lookup_subentry("b");
    ASSERT_NE(nullptr, tree_b.get());
    EXPECT_EQ(nullptr, tree_b->lookup_subentry("c").get());
}

TEST_F(NamespaceBuilderTest, ListsInPagesAndWritesInSmallBatches) {
    ScopedFlag page(&FLAGS_tovrafs_namespace_builder_batch_size, 3);
    ScopedFlag buffer(&FLAGS_tovrafs_namespace_builder_buffer_size_bytes, 200);
    std::vector<std::string> keys;
    std::set<std::string> entries{"d:/"};
    for (int d = 0; d < 4; ++d) {
        const std::string directory = "dir" + std::to_string(d);
        entries.insert("d:/" + directory);
        entries.insert("d:/" + directory + "/sub");
        for (int f = 0; f < 5; ++f) {
            keys.push_back(directory + "/sub/file" + std::to_string(f));
            entries.insert("f:/" + keys.back());
        }
    }
    put_objects(keys, "xy");
    const Outcome outcome = build();
    ASSERT_TRUE(outcome.status.ok()) << outcome.status;
    EXPECT_EQ(9u, outcome.directories);
    EXPECT_EQ(20u, outcome.files);
    EXPECT_EQ(40u, outcome.size_bytes);
    EXPECT_EQ(entries, tree());
    // 20 keys in pages of 3: 7 listings, each from where the one before ended.
    const std::vector<Json::Value> listings = requests_of("list_objects");
    ASSERT_EQ(7u, listings.size());
    EXPECT_EQ("", listings[0]["query"].get("marker", "").asString());
    EXPECT_EQ("dir0/sub/file2", listings[1]["query"]["marker"].asString());
    for (const Json::Value& listing : listings) {
        EXPECT_EQ("3", listing["query"]["maxKeys"].asString());
        EXPECT_EQ("", listing["query"].get("delimiter", "").asString());
    }
}

TEST_F(NamespaceBuilderTest, AFailedListingIsRetriedWithItsMarker) {
    ScopedFlag page(&FLAGS_tovrafs_namespace_builder_batch_size, 2);
    ScopedFlag retry(&FLAGS_tovrafs_namespace_builder_retry_ms, 20);
    put_objects({"a", "b", "c"});
    fault("list_objects", "error", 1);  // the first page
    const Outcome first = build();
    ASSERT_TRUE(first.status.ok()) << first.status;
    EXPECT_EQ(3u, first.files);
    std::vector<std::string> markers;
    for (const Json::Value& listing : requests_of("list_objects")) {
        markers.push_back(listing["query"].get("marker", "").asString());
    }
    EXPECT_EQ((std::vector<std::string>{"", "", "b"}), markers);
}

// A listing that keeps failing neither fails the build nor lets it advance; the build ends when
// it is stopped or its namespace is deleted, with that status.
TEST_F(NamespaceBuilderTest, ABuildStuckOnItsListingEndsWithStopOrDeletion) {
    ScopedFlag retry(&FLAGS_tovrafs_namespace_builder_retry_ms, 20);
    put_objects({"a"});
    struct Case {
        bool is_deleted;
        int code;
        const char* message;
    };
    const Case cases[] = {{false, ESTOP, "Builder stopped"},
                          {true, EINVAL, "namespace config invalid"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        install_config();
        ASSERT_TRUE(_store->ClearFaults());
        ASSERT_TRUE(_store->ClearRequests());
        fault("list_objects", "error", -1);
        scoped_refptr<NamespaceBuilder> builder = new_builder();
        raft::SynchronizedClosure done;
        builder->start(&done);
        ASSERT_TRUE(testing::wait_until(
            [this] { return requests_with_op("list_objects") >= 3; }, 30000));
        EXPECT_NE(0, done.timed_wait(base::microseconds_from_now(0)));
        if (c.is_deleted) {
            install_config(NAMESPACE_TYPE_ZOBS, "", [](NamespaceConfig* deleted) {
                deleted->set_status(NAMESPACE_STATUS_DELETED);
            });
        } else {
            builder->stop();
        }
        const Outcome outcome = finish(builder.get(), &done);
        EXPECT_EQ(c.code, outcome.status.error_code());
        EXPECT_EQ(c.message, outcome.status.error_str());
        scoped_refptr<DentryNode> root;
        uint64_t size = 0, directories = 0, files = 0;
        EXPECT_EQ(c.code, builder->fetch_result(&root, &size, &directories, &files).error_code());
        EXPECT_EQ(nullptr, root.get());
        builder->join();
    }
}

TEST_F(NamespaceBuilderTest, StopBeforeStartEndsAtOnce) {
    scoped_refptr<NamespaceBuilder> builder = new_builder();
    builder->stop();
    raft::SynchronizedClosure done;
    builder->start(&done);
    const Outcome outcome = finish(builder.get(), &done);
    EXPECT_EQ(-20, outcome.status.error_code());
    EXPECT_EQ("Builder stopped", outcome.status.error_str());
    builder->join();  // nothing was started: returns at once
    EXPECT_EQ(0u, requests_with_op("list_objects"));
}

TEST_F(NamespaceBuilderTest, TheResultIsFetchedOnce) {
    put_objects({"a/b"});
    scoped_refptr<NamespaceBuilder> builder = new_builder();
    raft::SynchronizedClosure done;
    builder->start(&done);
    const Outcome outcome = finish(builder.get(), &done);
    ASSERT_TRUE(outcome.status.ok()) << outcome.status;
    EXPECT_EQ(2u, outcome.directories);
    scoped_refptr<DentryNode> again;
    uint64_t size = 0, directories = 0, files = 0;
    const base::Status second = builder->fetch_result(&again, &size, &directories, &files);
    EXPECT_EQ(EINVAL, second.error_code());
    EXPECT_EQ("Result already fetched", second.error_str());
    EXPECT_EQ(nullptr, again.get());
}

TEST_F(NamespaceBuilderTest, ABuildRemovesWhatAnEarlierAttemptLeft) {
    put_objects({"old/file", "kept"});
    ASSERT_TRUE(build().status.ok());
    // The next attempt lists a bucket without "old/": its rows go, with their inodes.
    install_config(NAMESPACE_TYPE_ZOBS, "second/");
    put_objects({"kept", "new/file"});
    const Outcome outcome = build();
    ASSERT_TRUE(outcome.status.ok()) << outcome.status;
    EXPECT_EQ((std::set<std::string>{"d:/", "d:/new", "f:/kept", "f:/new/file"}), tree());
    EXPECT_EQ(2u, rows(DIRECTORY_ENTRY_TABLE).size());
}

TEST_F(NamespaceBuilderTest, BlockModeWritesTheRootOnly) {
    install_config(NAMESPACE_TYPE_ZOBS, "", [](NamespaceConfig* block) {
        block->set_block_mode(true);
    });
    put_objects({"a/b"});
    const Outcome outcome = build();
    ASSERT_TRUE(outcome.status.ok()) << outcome.status;
    EXPECT_EQ(1u, outcome.directories);
    EXPECT_EQ(0u, outcome.files);
    EXPECT_EQ((std::set<std::string>{"d:/"}), tree());
    EXPECT_EQ(0u, requests_with_op("list_objects"));
}

TEST_F(NamespaceBuilderTest, AnInodeAllocatorWithoutRangeFailsTheBuild) {
    put_objects({"a"});
    InodeAllocator unclaimed;  // never registered: it hands out nothing
    scoped_refptr<NamespaceBuilder> builder = new_builder(&unclaimed);
    raft::SynchronizedClosure done;
    builder->start(&done);
    const Outcome outcome = finish(builder.get(), &done);
    EXPECT_EQ(EIO, outcome.status.error_code());
    EXPECT_EQ("Fail to allocate inode", outcome.status.error_str());
    builder->join();
}

// Without importing symlinks as files, the small files of a zobs namespace (up to and including
// the size bound) are asked for their symlink targets, and the links are rewritten as symlinks.
TEST_F(NamespaceBuilderTest, SmallFilesThatAreSymlinksBecomeSymlinks) {
    ScopedFlag check_batch(&FLAGS_tovrafs_namespace_builder_symlink_checker_batch_size, 2);
    struct Case {
        NamespaceType type;
        std::set<std::string> checked;
    };
    const Case cases[] = {{NAMESPACE_TYPE_ZOBS, {"exact", "link", "small"}},
                          {NAMESPACE_TYPE_S3, {}}};
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const std::string prefix = "round" + std::to_string(++round) + "/";
        install_config(c.type, prefix, [](NamespaceConfig* links) {
            links->mutable_zobs_config()->set_import_symlink_as_file(false);
        });
        ASSERT_TRUE(_store->ClearRequests());
        put_objects({"small"}, "tiny");
        put_objects({"exact"}, std::string(1024, 'e'));
        put_objects({"large"}, std::string(1025, 'l'));
        put_symlink("link", "small");
        const Outcome outcome = build();
        ASSERT_TRUE(outcome.status.ok()) << outcome.status;
        EXPECT_EQ(4u, outcome.files);
        std::set<std::string> checked;
        for (const Json::Value& request : requests_of("get_symlink")) {
            checked.insert(request["key"].asString().substr(prefix.size()));
        }
        EXPECT_EQ(c.checked, checked);
        const InodeAttr link = file_row("link");
        const InodeAttr small = file_row("small");
        EXPECT_EQ(0100777u, small.mode());
        EXPECT_FALSE(small.has_path());
        if (c.type == NAMESPACE_TYPE_ZOBS) {
            EXPECT_EQ(0120777u, link.mode());
            EXPECT_EQ("small", link.path());
            EXPECT_EQ(1u, link.flags() & 1);
        } else {
            EXPECT_EQ(0100777u, link.mode());
        }
    }
}

// Importing symlinks as files, the check reads each small file's metadata: an object that changed
// after the listing is rewritten with its size, etag and the times of its user metadata.
TEST_F(NamespaceBuilderTest, SmallFilesAreRewrittenFromTheirMetadata) {
    put_objects({"same"}, "12345");
    put_objects({"changed"}, "0123456789");
    fault("head_object", "delay", 1, 2500, "changed");
    scoped_refptr<NamespaceBuilder> builder = new_builder();
    raft::SynchronizedClosure done;
    builder->start(&done);
    ASSERT_TRUE(testing::wait_until([this] { return requests_with_op("list_objects") >= 1; },
                                    30000));
    Json::Value command;
    command["cmd"] = "put";
    command["bucket"] = "bucket";
    command["key"] = "changed";
    command["data"] = std::string(20, 'z');
    command["user_meta"]["mtime_sec"] = "1234";
    command["user_meta"]["atime_nsec"] = " 56x";
    command["user_meta"]["ctime_sec"] = "";
    Json::FastWriter writer;
    std::string line = writer.write(command);
    line.pop_back();
    std::string reply;
    ASSERT_TRUE(_store->Command(line, &reply)) << reply;

    const Outcome outcome = finish(builder.get(), &done);
    ASSERT_TRUE(outcome.status.ok()) << outcome.status;
    EXPECT_EQ(2u, outcome.files);
    EXPECT_EQ(25u, outcome.size_bytes);  // 5 + 10 as listed, then 10 more
    const InodeAttr same = file_row("same");
    EXPECT_EQ(5u, same.size());
    const InodeAttr changed = file_row("changed");
    EXPECT_EQ(20u, changed.size());
    EXPECT_EQ(0100777u, changed.mode());
    EXPECT_EQ(1234, changed.mtime().tv_sec());
    EXPECT_EQ(56, changed.atime().tv_nsec());
    EXPECT_EQ(same.ctime().tv_sec(), changed.ctime().tv_sec());  // empty: left as listed
    EXPECT_EQ(stored_object("changed")["etag"].asString(), changed.etag());
    EXPECT_EQ(2u, requests_with_op("head_object"));
}

// With as many checks in flight as allowed, the next listing waits for one to finish.
TEST_F(NamespaceBuilderTest, ChecksInFlightHoldBackTheListing) {
    ScopedFlag page(&FLAGS_tovrafs_namespace_builder_batch_size, 1);
    ScopedFlag check_batch(&FLAGS_tovrafs_namespace_builder_symlink_checker_batch_size, 1);
    ScopedFlag max_checks(&FLAGS_tovrafs_namespace_builder_max_flying_symlink_checkers, 1);
    ScopedFlag retry(&FLAGS_tovrafs_namespace_builder_retry_ms, 20);
    put_objects({"a", "b", "c"});
    // The check of "a" is slow, and so is the second listing, so that the check is in flight
    // when the third listing is asked for.
    fault("head_object", "delay", 1, 1500, "a");
    fault("list_objects", "delay", 1, 0);
    fault("list_objects", "delay", 1, 500);
    const Outcome outcome = build();
    ASSERT_TRUE(outcome.status.ok()) << outcome.status;
    EXPECT_EQ(3u, outcome.files);
    // The store records a request when it has answered it. The listing after "b" is asked for
    // while "a" is checked, so it waits for that check.
    int head_of_a = -1;
    int listing_after_b = -1;
    const std::vector<Json::Value> requests = requests_of("");
    for (size_t i = 0; i < requests.size(); ++i) {
        const Json::Value& request = requests[i];
        if (request["op"].asString() == "head_object" && request["key"].asString() == "a") {
            head_of_a = static_cast<int>(i);
        }
        if (request["op"].asString() == "list_objects" &&
            request["query"].get("marker", "").asString() == "b") {
            listing_after_b = static_cast<int>(i);
        }
    }
    ASSERT_GE(head_of_a, 0);
    ASSERT_GE(listing_after_b, 0);
    EXPECT_LT(head_of_a, listing_after_b);
}

// A write the store refuses (here: stamped with another leader term) ends the build with the
// store's status; nothing is imported.
TEST_F(NamespaceBuilderTest, ARefusedWriteEndsTheBuild) {
    put_objects({"a"});
    scoped_refptr<NamespaceBuilder> builder(new NamespaceBuilder(
        NSID, root_ino, store.get(), allocator, member->replica()->term() + 7));
    raft::SynchronizedClosure done;
    builder->start(&done);
    const Outcome outcome = finish(builder.get(), &done);
    EXPECT_FALSE(outcome.status.ok());
    EXPECT_EQ(0u, requests_with_op("list_objects"));
    EXPECT_TRUE(tree().empty());
}

}  // namespace
}  // namespace tovrafs
