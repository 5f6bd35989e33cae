// The meta table, the file service and the remote file copier, over a loopback file server.

#include <errno.h>
#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "raft/file_service.h"
#include "raft/remote_file_copier.h"
#include "proto/raft/local_storage.pb.h"
#include "raft/snapshot_meta_table.h"
#include "raft/test/snapshot/snapshot_test_util.h"
#include "raft/test/storage/storage_test_util.h"
#include "zelno-rpc/errno.h"

namespace raft {
namespace testing {
namespace {

// A reader that records each request and may fail it before the directory reader serves it.
class ScriptedReader : public FileReader {
public:
    struct Call {
        off_t offset;
        size_t count;
        size_t read_size;
    };
    ScriptedReader(const std::string& dir) : _inner(new LocalDirReader(default_file_system(), dir)) {}

    int read_file(base::IOBuf* out, const std::string& filename, off_t offset, size_t max_count,
                  bool read_partly, size_t* read_count, bool* is_eof) const override {
        std::lock_guard<std::mutex> lck(_mutex);
        if (fail_next_calls > 0) {
            --fail_next_calls;
            calls.push_back({offset, max_count, 0});
            return fail_code;
        }
        const int rc = _inner->read_file(out, filename, offset, max_count, read_partly,
                                         read_count, is_eof);
        calls.push_back({offset, max_count, rc == 0 ? *read_count : 0});
        return rc;
    }
    const std::string& path() const override { return _inner->path(); }

    mutable std::vector<Call> calls;
    mutable int fail_next_calls = 0;
    int fail_code = EIO;

private:
    mutable std::mutex _mutex;
    scoped_refptr<LocalDirReader> _inner;
};

class FileCopyTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        base::CreateDirectory(base::FilePath(path("src")));
        base::CreateDirectory(base::FilePath(path("dst")));
        reader_ = new ScriptedReader(path("src"));
        ASSERT_EQ(0, file_service_add(reader_.get(), &reader_id_));
        ASSERT_EQ(0, copier_.init(server_.uri(reader_id_), default_file_system(), nullptr));
    }
    void TearDown() override {
        file_service_remove(reader_id_);
        StorageTest::TearDown();
    }
    CopyOptions fast_retries() {
        CopyOptions options;
        options.retry_interval_ms = 10;
        return options;
    }

    FileServer server_;
    scoped_refptr<ScriptedReader> reader_;
    int64_t reader_id_ = 0;
    RemoteFileCopier copier_;
};

std::string pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        s[i] = char('a' + i % 23);
    }
    return s;
}

TEST_F(FileCopyTest, FileIsCopiedInPiecesOfTheMaximumCount) {
    const std::string data = pattern(300000);
    write_file("src/f", data);
    ASSERT_EQ(0, copier_.copy_to_file("f", path("dst/f"), nullptr));
    EXPECT_EQ(data, read_file("dst/f"));
    ASSERT_EQ(3u, reader_->calls.size());
    const off_t offsets[] = {0, 131072, 262144};
    const size_t sizes[] = {131072, 131072, 37856};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(offsets[i], reader_->calls[i].offset) << i;
        EXPECT_EQ(131072u, reader_->calls[i].count) << i;
        EXPECT_EQ(sizes[i], reader_->calls[i].read_size) << i;
    }
}

TEST_F(FileCopyTest, CopyIntoMemoryAsksForTheWholeFileAtOnce) {
    write_file("src/f", "0123456789");
    base::IOBuf buf;
    ASSERT_EQ(0, copier_.copy_to_iobuf("f", &buf, nullptr));
    EXPECT_EQ("0123456789", buf.to_string());
    ASSERT_EQ(1u, reader_->calls.size());
    EXPECT_EQ(4294967295u, reader_->calls[0].count);
}

// Zero blocks are left out by the server when the hole check is on; the copy must still come
// out byte-identical, zero tail included, into a file and into memory.
TEST_F(FileCopyTest, FilesWithHolesAreCopiedByteIdentical) {
    const bool saved = FLAGS_raft_file_check_hole;
    FLAGS_raft_file_check_hole = true;
    struct Case {
        const char* name;
        std::string data;
    };
    std::string middle = pattern(20000);
    std::fill(middle.begin() + 8192, middle.begin() + 16384 + 100, '\0');
    std::string tail = pattern(300000);
    std::fill(tail.begin() + 100000, tail.end(), '\0');
    const Case cases[] = {
        {"middle", middle},
        {"tail", tail},
        {"zeros", std::string(50000, '\0')},
    };
    for (const Case& c : cases) {
        write_file(std::string("src/") + c.name, c.data);
        reader_->calls.clear();
        ASSERT_EQ(0, copier_.copy_to_file(c.name, path(std::string("dst/") + c.name), nullptr))
            << c.name;
        EXPECT_TRUE(read_file(std::string("dst/") + c.name) == c.data) << c.name;
    }
    for (const Case& c : cases) {
        base::IOBuf buf;
        ASSERT_EQ(0, copier_.copy_to_iobuf(c.name, &buf, nullptr)) << c.name;
        EXPECT_TRUE(buf.to_string() == c.data) << c.name;
    }
    FLAGS_raft_file_check_hole = saved;
}

TEST_F(FileCopyTest, FailedPiecesAreRetriedThreeTimes) {
    write_file("src/f", "abc");
    struct Case {
        int failures;
        int code;
        int expected_rc;
        size_t expected_calls;
    };
    const Case cases[] = {
        {3, EIO, 0, 4},         // three failures then success
        {4, EIO, EIO, 4},       // four in a row end the copy with the last code
        {12, EAGAIN, 0, 13},    // a busy reader is asked again without limit
    };
    for (const Case& c : cases) {
        reader_->calls.clear();
        reader_->fail_next_calls = c.failures;
        reader_->fail_code = c.code;
        CopyOptions options = fast_retries();
        EXPECT_EQ(c.expected_rc, copier_.copy_to_file("f", path("dst/f"), &options))
            << c.failures << " x " << c.code;
        EXPECT_EQ(c.expected_calls, reader_->calls.size()) << c.failures << " x " << c.code;
        reader_->fail_next_calls = 0;
    }
}

TEST_F(FileCopyTest, CancelDuringARetryPauseEndsWithECANCELED) {
    write_file("src/f", "abc");
    reader_->fail_next_calls = 1000;
    CopyOptions options;
    options.retry_interval_ms = 60000;
    scoped_refptr<RemoteFileCopier::Session> session =
        copier_.start_to_copy_to_file("f", path("dst/f"), &options);
    ASSERT_TRUE(session != nullptr);
    ASSERT_TRUE(wait_until([&] { return !reader_->calls.empty(); }));
    session->cancel();
    session->join();
    EXPECT_EQ(ECANCELED, session->status().error_code());
    reader_->fail_next_calls = 0;
}

TEST_F(FileCopyTest, ServiceRefusesBadRequests) {
    write_file("src/a", "aaaa");
    write_file("src/b", "bbbb");
    base::IOBuf out;
    bool is_eof = false;
    struct Case {
        const char* what;
        int64_t reader_id;
        const char* name;
        off_t offset;
        size_t count;
        int expected;
    };
    const Case cases[] = {
        {"unknown reader", reader_id_ + 1, "a", 0, 10, ENOENT},
        {"count 0", reader_id_, "a", 0, 0, zelno::rpc::EREQUEST},
        {"negative offset", reader_id_, "a", -1, 10, zelno::rpc::EREQUEST},
        {"a path out of the directory", reader_id_, "../x", 0, 10, EPERM},
        {"an absolute path", reader_id_, "/etc/passwd", 0, 10, EPERM},
        {"a part of a", reader_id_, "a", 0, 2, 0},
        {"b before a ended", reader_id_, "b", 0, 10, EINVAL},
        {"rest of a", reader_id_, "a", 2, 10, 0},
        {"b at offset 1", reader_id_, "b", 1, 10, EINVAL},
        {"b from 0", reader_id_, "b", 0, 10, 0},
    };
    for (const Case& c : cases) {
        RemoteFileCopier other;
        ASSERT_EQ(0, other.init(server_.uri(c.reader_id), default_file_system(), nullptr));
        EXPECT_EQ(c.expected, other.read_piece_of_file(&out, c.name, c.offset, c.count, 2000,
                                                        &is_eof))
            << c.what;
    }
}

TEST_F(FileCopyTest, CopierRefusesBadUris) {
    const char* bad[] = {"remote:/127.0.0.1:8100/42", "remote://127.0.0.1:8100/4x2",
                         "remote://127.0.0.1:8100", "local://x/1"};
    for (const char* uri : bad) {
        RemoteFileCopier copier;
        EXPECT_EQ(-1, copier.init(uri, default_file_system(), nullptr)) << uri;
    }
    RemoteFileCopier copier;
    EXPECT_EQ(0, copier.init("remote://10.0.0.5:8100/42", default_file_system(), nullptr));
    EXPECT_EQ(42, copier.reader_id());
}

TEST(RemoteFileCopierTest, APeerThatIsNotThereFailsAfterTheRetries) {
    RemoteFileCopier copier;
    ASSERT_EQ(0, copier.init("remote://127.0.0.1:" + std::to_string(pick_free_port()) + "/1",
                             default_file_system(), nullptr));
    CopyOptions options;
    options.retry_interval_ms = 10;
    options.timeout_ms = 1000;
    base::IOBuf buf;
    EXPECT_NE(0, copier.copy_to_iobuf("f", &buf, &options));
}

TEST(FileServiceTest, ReaderIdsAreUnpredictableAndRemovedOnce) {
    scoped_refptr<LocalDirReader> reader(new LocalDirReader(default_file_system(), "/tmp"));
    int64_t first = 0;
    int64_t second = 0;
    ASSERT_EQ(0, file_service_add(reader.get(), &first));
    ASSERT_EQ(0, file_service_add(reader.get(), &second));
    EXPECT_NE(first + 1, second);
    EXPECT_GT(first, 0);
    EXPECT_EQ(0, file_service_remove(first));
    EXPECT_EQ(-1, file_service_remove(first));
    EXPECT_EQ(0, file_service_remove(second));
}

// ---- meta table ----

TEST(SnapshotMetaTableTest, StoredAndRemoteForms) {
    char dir_template[] = "/tmp/raft_meta_table.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir_template));
    const std::string path = std::string(dir_template) + "/meta";

    LocalSnapshotMetaTable empty;
    ASSERT_EQ(0, empty.save_to_file(default_file_system(), path));
    std::string contents;
    ASSERT_TRUE(base::ReadFileToString(base::FilePath(path), &contents));
    EXPECT_EQ(std::string(4, '\0'), contents);

    LocalSnapshotMetaTable table;
    LocalFileMeta meta;
    meta.set_source(FILE_SOURCE_REFERENCE);
    meta.set_checksum("c1");
    ASSERT_EQ(0, table.add_file("b", meta));
    ASSERT_EQ(0, table.add_file("a", LocalFileMeta()));
    ASSERT_EQ(0, table.add_file("B", LocalFileMeta()));
    EXPECT_EQ(-1, table.add_file("b", LocalFileMeta()));
    std::vector<std::string> files;
    table.list_files(&files);
    EXPECT_EQ((std::vector<std::string>{"B", "a", "b"}), files);
    SnapshotMeta snapshot_meta;
    snapshot_meta.set_last_included_index(42);
    EXPECT_FALSE((table.set_meta(snapshot_meta), table.has_meta()));
    snapshot_meta.set_last_included_term(3);
    table.set_meta(snapshot_meta);

    ASSERT_EQ(0, table.save_to_file(default_file_system(), path));
    LocalSnapshotMetaTable loaded;
    ASSERT_EQ(0, loaded.load_from_file(default_file_system(), path));
    LocalFileMeta got;
    ASSERT_EQ(0, loaded.get_file_meta("b", &got));
    EXPECT_EQ(FILE_SOURCE_REFERENCE, got.source());
    EXPECT_EQ(42, loaded.meta().last_included_index());

    base::IOBuf remote;
    ASSERT_EQ(0, table.save_to_iobuf_as_remote(&remote));
    LocalSnapshotMetaTable from_remote;
    ASSERT_EQ(0, from_remote.load_from_iobuf_as_remote(remote));
    ASSERT_EQ(0, from_remote.get_file_meta("b", &got));
    EXPECT_FALSE(got.has_source());
    EXPECT_EQ("c1", got.checksum());

    base::IOBuf garbage;
    garbage.append("not a table");
    EXPECT_EQ(-1, from_remote.load_from_iobuf_as_remote(garbage));
    EXPECT_EQ(-1, from_remote.load_from_file(default_file_system(), path + ".missing"));
    EXPECT_EQ(0, from_remote.get_file_meta("b", nullptr));
    EXPECT_EQ(42, from_remote.meta().last_included_index());
    base::DeleteFile(base::FilePath(dir_template), true);
}

// A peer's table names the files we create beneath our snapshot directory.
TEST(SnapshotMetaTableTest, RemoteNamesThatLeaveTheDirectoryAreRefused) {
    const char* names[] = {"../x", "a/../../x", "/etc/passwd", "", ".", "a//b", "a/./b"};
    for (const char* name : names) {
        LocalSnapshotPbMeta message;
        message.add_files()->set_name(name);
        base::IOBuf buf;
        base::IOBufAsZeroCopyOutputStream stream(&buf);
        ASSERT_TRUE(message.SerializeToZeroCopyStream(&stream));
        LocalSnapshotMetaTable table;
        EXPECT_EQ(-1, table.load_from_iobuf_as_remote(buf)) << name;
    }
    EXPECT_FALSE(is_valid_snapshot_file_name(std::string("a\0b", 3)));
    EXPECT_TRUE(is_valid_snapshot_file_name("dir/sub/f"));
    EXPECT_TRUE(is_valid_snapshot_file_name("..x"));
}

}  // namespace
}  // namespace testing
}  // namespace raft
