// The local snapshot storage: start-up, publishing writers, readers holding old snapshots, and a
// copy from a peer (plain, filtered with hard links, and a hostile table).

#include <errno.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "proto/raft/local_storage.pb.h"
#include "raft/snapshot.h"
#include "raft/test/snapshot/snapshot_test_util.h"
#include "raft/test/storage/storage_test_util.h"

namespace raft {
namespace testing {
namespace {

class SnapshotStorageTest : public StorageTest {
protected:
    std::unique_ptr<LocalSnapshotStorage> make_storage(const std::string& relative = "snap") {
        std::unique_ptr<LocalSnapshotStorage> storage(new LocalSnapshotStorage(path(relative)));
        return storage;
    }
    // Writes a snapshot with the given files through the storage; returns close()'s result.
    int save(LocalSnapshotStorage* storage, int64_t index,
             const std::vector<std::pair<std::string, std::string>>& files,
             const std::string& checksum = std::string()) {
        SnapshotWriter* writer = storage->create();
        EXPECT_NE(nullptr, writer);
        if (writer == nullptr) {
            return -100;
        }
        for (const auto& f : files) {
            const std::string file_path = writer->get_path() + "/" + f.first;
            base::WriteFile(base::FilePath(file_path), f.second.data(), int(f.second.size()));
            LocalFileMeta meta;
            if (!checksum.empty()) {
                meta.set_checksum(checksum + f.first);
            }
            writer->add_file(f.first, &meta);
        }
        SnapshotMeta meta;
        meta.set_last_included_index(index);
        meta.set_last_included_term(1);
        writer->save_meta(meta);
        return storage->close(writer);
    }
};

TEST_F(SnapshotStorageTest, StartUpKeepsTheNewestSnapshotOnly) {
    base::CreateDirectory(base::FilePath(path("snap/" + snapshot_name(5))));
    base::CreateDirectory(base::FilePath(path("snap/" + snapshot_name(9))));
    base::CreateDirectory(base::FilePath(path("snap/temp")));
    // Not exact snapshot names: left alone and not counted.
    base::CreateDirectory(base::FilePath(path("snap/snapshot_7")));
    write_file("snap/snapshot_00000000000000000011.tmp", "x");
    auto storage = make_storage();
    ASSERT_EQ(0, storage->init());
    EXPECT_EQ(9, storage->first_snapshot_index());
    EXPECT_EQ(9, storage->last_snapshot_index());
    EXPECT_FALSE(exists("snap/temp"));
    EXPECT_FALSE(exists("snap/" + snapshot_name(5)));
    EXPECT_TRUE(exists("snap/" + snapshot_name(9)));
    EXPECT_TRUE(exists("snap/snapshot_7"));
}

TEST_F(SnapshotStorageTest, ReaderKeepsAnOldSnapshotUntilClosed) {
    auto storage = make_storage();
    ASSERT_EQ(0, storage->init());
    errno = 0;
    EXPECT_EQ(nullptr, storage->open());
    EXPECT_EQ(ENODATA, errno);
    ASSERT_EQ(0, save(storage.get(), 5, {{"data", "five"}}));
    SnapshotReader* reader = storage->open();
    ASSERT_NE(nullptr, reader);
    ASSERT_EQ(0, save(storage.get(), 6, {{"data", "six"}}));
    EXPECT_TRUE(exists("snap/" + snapshot_name(5)));
    EXPECT_EQ(6, storage->first_snapshot_index());
    storage->close(reader);
    EXPECT_FALSE(exists("snap/" + snapshot_name(5)));
    EXPECT_EQ("six", read_file("snap/" + snapshot_name(6) + "/data"));
}

TEST_F(SnapshotStorageTest, AWriterNoNewerThanTheNewestIsDropped) {
    auto storage = make_storage();
    ASSERT_EQ(0, storage->init());
    ASSERT_EQ(0, save(storage.get(), 10, {{"data", "ten"}}));
    struct Case {
        int64_t index;
        const char* what;
    };
    const Case cases[] = {{10, "same index"}, {7, "older index"}, {0, "no meta"}};
    for (const Case& c : cases) {
        SnapshotWriter* writer = storage->create();
        ASSERT_NE(nullptr, writer);
        if (c.index != 0) {
            SnapshotMeta meta;
            meta.set_last_included_index(c.index);
            meta.set_last_included_term(1);
            writer->save_meta(meta);
        }
        EXPECT_EQ(0, storage->close(writer)) << c.what;
        EXPECT_EQ(10, storage->last_snapshot_index()) << c.what;
        EXPECT_FALSE(exists("snap/temp")) << c.what;
        EXPECT_EQ("ten", read_file("snap/" + snapshot_name(10) + "/data")) << c.what;
    }
}

TEST_F(SnapshotStorageTest, WriterOnALeftoverKeepsOnlyListedFiles) {
    auto storage = make_storage();
    storage->set_filter_before_copy_remote();
    ASSERT_EQ(0, storage->init());
    LocalSnapshotWriter* writer = static_cast<LocalSnapshotWriter*>(storage->create(true));
    ASSERT_NE(nullptr, writer);
    write_file("snap/temp/a", "a");
    write_file("snap/temp/b", "b");
    writer->add_file("a");
    writer->add_file("b");
    ASSERT_EQ(0, writer->sync());
    write_file("snap/temp/c", "c");
    delete writer;
    writer = static_cast<LocalSnapshotWriter*>(storage->create(false));
    ASSERT_NE(nullptr, writer);
    std::vector<std::string> files;
    writer->list_files(&files);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), files);
    EXPECT_FALSE(exists("snap/temp/c"));
    writer->set_error(EINVAL, "abandoned");
    storage->close(writer);
}

// A follower copies the leader's snapshot over the file service: the directories come out equal.
TEST_F(SnapshotStorageTest, CopyFromAPeer) {
    FileServer server;
    auto source = make_storage("source");
    ASSERT_EQ(0, source->init());
    source->set_server_addr(server.addr());
    ASSERT_EQ(0, save(source.get(), 20, {{"big", std::string(300000, 'x')}, {"small", "s"}}, "c"));
    SnapshotReader* reader = source->open();
    ASSERT_NE(nullptr, reader);
    const std::string uri = reader->generate_uri_for_copy();
    ASSERT_EQ(uri, reader->generate_uri_for_copy());

    auto plain = make_storage("plain");
    ASSERT_EQ(0, plain->init());
    SnapshotReader* copied = plain->copy_from(uri);
    ASSERT_NE(nullptr, copied);
    EXPECT_EQ(tree_contents(path("source/" + snapshot_name(20))),
              tree_contents(path("plain/" + snapshot_name(20))));
    plain->close(copied);

    source->close(reader);
}

TEST_F(SnapshotStorageTest, FilteredCopyHardLinksEqualFiles) {
    FileServer server;
    auto source = make_storage("source");
    ASSERT_EQ(0, source->init());
    source->set_server_addr(server.addr());
    ASSERT_EQ(0, save(source.get(), 20, {{"big", std::string(1000, 'x')}}, "c"));
    SnapshotReader* reader = source->open();
    const std::string uri = reader->generate_uri_for_copy();

    const int32_t saved = FLAGS_raft_reserved_snapshot_num;
    FLAGS_raft_reserved_snapshot_num = 2;
    auto filtered = make_storage("filtered");
    FLAGS_raft_reserved_snapshot_num = saved;
    filtered->set_filter_before_copy_remote();
    ASSERT_EQ(0, filtered->init());
    ASSERT_EQ(0, save(filtered.get(), 10, {{"big", std::string(1000, 'x')}}, "c"));
    SnapshotReader* copied = filtered->copy_from(uri);
    ASSERT_NE(nullptr, copied);
    struct stat st_new;
    struct stat st_old;
    ASSERT_EQ(0, stat(path("filtered/" + snapshot_name(20) + "/big").c_str(), &st_new));
    ASSERT_EQ(0, stat(path("filtered/" + snapshot_name(10) + "/big").c_str(), &st_old));
    EXPECT_EQ(2u, st_new.st_nlink);
    EXPECT_EQ(st_old.st_ino, st_new.st_ino);
    filtered->close(copied);
    source->close(reader);
}

// A hostile peer's table naming "../x" must write nothing outside the snapshot directory.
TEST_F(SnapshotStorageTest, PeerTableNamingParentWritesNothingOutside) {
    FileServer server;
    base::CreateDirectory(base::FilePath(path("evil")));
    write_file("evil/x", "payload");
    // A directory reader whose table the attacker controls: serve a forged meta file.
    class ForgedReader : public FileReader {
    public:
        explicit ForgedReader(const std::string& dir) : _dir(dir) {}
        int read_file(base::IOBuf* out, const std::string& filename, off_t offset,
                      size_t max_count, bool read_partly, size_t* read_count,
                      bool* is_eof) const override {
            if (filename == kSnapshotMetaFile) {
                LocalSnapshotPbMeta message;
                message.mutable_meta()->set_last_included_index(50);
                message.mutable_meta()->set_last_included_term(1);
                message.add_files()->set_name("../x");
                base::IOBufAsZeroCopyOutputStream stream(out);
                message.SerializeToZeroCopyStream(&stream);
                *read_count = out->size();
                *is_eof = true;
                return 0;
            }
            out->append("payload");
            *read_count = 7;
            *is_eof = true;
            return 0;
        }
        const std::string& path() const override { return _dir; }

    private:
        std::string _dir;
    };
    scoped_refptr<ForgedReader> forged(new ForgedReader(path("evil")));
    int64_t id = 0;
    ASSERT_EQ(0, file_service_add(forged.get(), &id));
    auto storage = make_storage();
    ASSERT_EQ(0, storage->init());
    EXPECT_EQ(nullptr, storage->copy_from(server.uri(id)));
    EXPECT_FALSE(exists("snap/x"));
    EXPECT_FALSE(exists("x"));
    EXPECT_EQ(0, storage->last_snapshot_index());
    EXPECT_EQ((std::vector<std::string>{}), list("snap"));
    file_service_remove(id);
}

}  // namespace
}  // namespace testing
}  // namespace raft
