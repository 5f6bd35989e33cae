// Storages found by the scheme of a URI, and removal of storage directories.

#include <errno.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/test/log_capture.h"
#include "raft/log.h"
#include "raft/memory_log.h"
#include "raft/storage.h"
#include "raft/test/storage/storage_test_util.h"

namespace raft {
namespace {

class StorageRegistryTest : public testing::StorageTest {
protected:
    void SetUp() override {
        testing::StorageTest::SetUp();
        testing::register_log_storages();
    }
};

TEST_F(StorageRegistryTest, ParseUri) {
    const struct {
        const char* uri;
        const char* scheme;
        const char* parameter;
    } cases[] = {
        {"local://data/log", "local", "data/log"},
        {" local ://data/log", "local", "data/log"},
        {"local://", "local", ""},
        {"a://b://c", "a", "b://c"},
        {"local:// data/log\n", "local", "data/log"},
        {"data/log", "", "unchanged"},
        {"  ://data", "", "data"},
        {"local://da ta", "", ""},
    };
    for (const auto& c : cases) {
        base::StringPiece uri(c.uri);
        std::string parameter = "unchanged";
        EXPECT_EQ(c.scheme, parse_uri(&uri, &parameter).as_string()) << c.uri;
        EXPECT_EQ(c.parameter, parameter) << c.uri;
    }
}

TEST_F(StorageRegistryTest, CreatesTheStorageOfTheScheme) {
    const std::string log_path = path("data/log");
    for (const std::string& uri : {"local://" + log_path, "LOCAL://" + log_path,
                                   " local ://" + log_path}) {
        std::unique_ptr<LogStorage> storage(LogStorage::create(uri));
        ASSERT_NE(nullptr, dynamic_cast<SegmentLogStorage*>(storage.get())) << uri;
        ASSERT_EQ(0, storage->init(nullptr)) << uri;
    }
    EXPECT_TRUE(exists("data/log/log_meta"));
    std::unique_ptr<LogStorage> memory(LogStorage::create("memory://x"));
    EXPECT_NE(nullptr, dynamic_cast<MemoryLogStorage*>(memory.get()));
}

TEST_F(StorageRegistryTest, RefusesWhatItCannotName) {
    const struct {
        const char* uri;
        const char* line;
    } cases[] = {
        {"data/log", "Invalid log storage uri=`data/log'"},
        {"://data", "Invalid log storage uri=`://data'"},
        {"nosuch://x", "Fail to find log storage type nosuch, uri=nosuch://x"},
        // A blank dropped silently would point the storage at another directory.
        {"local://da ta", "Invalid log storage uri=`local://da ta'"},
    };
    for (const auto& c : cases) {
        base::LogCapture log;
        EXPECT_EQ(nullptr, LogStorage::create(c.uri)) << c.uri;
        EXPECT_TRUE(log.contains(c.line)) << c.uri << log.text();
        EXPECT_EQ(EINVAL, LogStorage::destroy(c.uri).error_code()) << c.uri;
    }
    EXPECT_FALSE(exists("da"));
    base::LogCapture log;
    EXPECT_EQ(nullptr, StableStorage::create("memory://x"));
    EXPECT_TRUE(log.contains("Fail to find stable storage type memory, uri=memory://x"))
        << log.text();
    EXPECT_EQ(EINVAL, StableStorage::destroy("memory://x", "g_0").error_code());
    EXPECT_EQ(nullptr, SnapshotStorage::create("local"));
    EXPECT_EQ(EINVAL, SnapshotStorage::destroy("local").error_code());
}

TEST_F(StorageRegistryTest, NamesAreRegisteredOnceInAnyCase) {
    MemoryLogStorage another;
    base::LogCapture log;
    EXPECT_EQ(-1, log_storage_extension()->Register("MEMORY", &another));
    EXPECT_TRUE(log.contains("\"MEMORY\" was registered")) << log.text();
    EXPECT_EQ(-1, log_storage_extension()->Register("fresh", nullptr));
    EXPECT_TRUE(log.contains("instance to \"fresh\" is NULL")) << log.text();
    EXPECT_NE(nullptr, log_storage_extension()->Find("Memory"));
}

TEST_F(StorageRegistryTest, GcDirRemovesALeftoverFirst) {
    write_file("dir.tmp", "left by an interrupted run");
    ASSERT_EQ(0, mkdir(path("dir").c_str(), 0755));
    write_file("dir/file", "x");
    EXPECT_EQ(0, gc_dir(path("dir")));
    EXPECT_TRUE(list().empty());
    base::LogCapture log;
    EXPECT_EQ(0, gc_dir(path("dir")));
    EXPECT_TRUE(log.contains("Target path not exist, so no need to gc, path: " + path("dir")));
}

}  // namespace
}  // namespace raft
