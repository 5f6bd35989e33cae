// One segment file: the record format, torn and corrupt files, syncing, truncation and
// deletion; and an independent reader that recomputes the checksums of what was written.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/memory/scoped_refptr.h"
#include "base/test/log_capture.h"
#include "raft/configuration_manager.h"
#include "raft/fsync.h"
#include "raft/segment.h"
#include "raft/storage.h"
#include "raft/test/storage/storage_test_util.h"

namespace raft {
namespace {

class SegmentTest : public testing::StorageTest {
protected:
    // An open segment at first_index with entries whose payloads are given ("" for a no-op).
    scoped_refptr<Segment> write_segment(int64_t first_index, const std::vector<std::string>& data,
                                         int checksum_type = CHECKSUM_CRC32) {
        scoped_refptr<Segment> segment(new Segment(dir_, first_index, checksum_type));
        EXPECT_EQ(0, segment->create());
        for (size_t i = 0; i < data.size(); ++i) {
            scoped_refptr<LogEntry> entry(testing::make_entry(first_index + i, 3, data[i]));
            entry->Release();
            EXPECT_EQ(0, segment->append(entry.get()));
        }
        return segment;
    }

    scoped_refptr<Segment> load_open(int64_t first_index, int* rc) {
        scoped_refptr<Segment> segment(new Segment(dir_, first_index, CHECKSUM_CRC32));
        *rc = segment->load(&configurations_);
        return segment;
    }

    scoped_refptr<Segment> load_closed(int64_t first_index, int64_t last_index, int* rc) {
        scoped_refptr<Segment> segment(new Segment(dir_, first_index, last_index, CHECKSUM_CRC32));
        *rc = segment->load(&configurations_);
        return segment;
    }

    std::string data_of(Segment* segment, int64_t index) {
        return testing::take_data(segment->get(index));
    }

    void flip_byte(const std::string& name, off_t offset) {
        std::string bytes = read_file(name);
        bytes[offset] ^= 0x01;
        write_file(name, bytes);
    }

    ConfigurationManager configurations_;
};

TEST_F(SegmentTest, RecordLayoutOfOneEntry) {
    write_segment(1, {"abc"});
    const std::string bytes = read_file(testing::open_segment_name(1));
    ASSERT_EQ(ENTRY_HEADER_SIZE + 3, bytes.size());
    EXPECT_EQ(std::string("\0\0\0\0\0\0\0\x03", 8), bytes.substr(0, 8));  // term
    EXPECT_EQ(ENTRY_TYPE_DATA, bytes[8]);
    EXPECT_EQ(CHECKSUM_CRC32, bytes[9]);
    EXPECT_EQ(std::string("\0\0", 2), bytes.substr(10, 2));
    EXPECT_EQ(std::string("\0\0\0\x03", 4), bytes.substr(12, 4));
    EXPECT_EQ("abc", bytes.substr(24));
}

TEST_F(SegmentTest, EntriesOfEveryKindReadBack) {
    scoped_refptr<Segment> segment(new Segment(dir_, 10, CHECKSUM_MURMURHASH32));
    ASSERT_EQ(0, segment->create());
    scoped_refptr<LogEntry> data(testing::make_entry(10, 2, "payload"));
    scoped_refptr<LogEntry> no_op(testing::make_entry(11, 2, ""));
    no_op->data.append("ignored");  // a no-op is stored without its data
    scoped_refptr<LogEntry> conf(
        testing::make_configuration_entry(12, 3, {"10.0.0.1:80:0"}, {"10.0.0.2:80:0"}));
    for (LogEntry* entry : {data.get(), no_op.get(), conf.get()}) {
        entry->Release();
        ASSERT_EQ(0, segment->append(entry));
    }
    EXPECT_EQ(12, segment->last_index());
    EXPECT_EQ("payload", data_of(segment.get(), 10));
    LogEntry* read = segment->get(11);
    ASSERT_NE(nullptr, read);
    EXPECT_EQ(ENTRY_TYPE_NO_OP, read->type);
    EXPECT_TRUE(read->data.empty());
    read->Release();
    read = segment->get(12);
    ASSERT_NE(nullptr, read);
    EXPECT_EQ(ENTRY_TYPE_CONFIGURATION, read->type);
    EXPECT_EQ(LogId(12, 3), read->id);
    ASSERT_NE(nullptr, read->old_peers);
    EXPECT_EQ("10.0.0.2:80:0", (*read->old_peers)[0].to_string());
    read->Release();
    EXPECT_EQ(3, segment->get_term(12));
    EXPECT_EQ(0, segment->get_term(13));
    EXPECT_EQ(nullptr, segment->get(9));
    EXPECT_EQ(nullptr, segment->get(13));
}

TEST_F(SegmentTest, AppendRefusals) {
    scoped_refptr<Segment> segment = write_segment(1, {"a"});
    scoped_refptr<LogEntry> skipping(testing::make_entry(3, 1, "c"));
    skipping->Release();
    base::LogCapture log;
    EXPECT_EQ(ERANGE, segment->append(skipping.get()));
    EXPECT_TRUE(log.contains("entry->index=3 _last_index=1 _first_index=1")) << log.text();
    EXPECT_EQ(EINVAL, segment->append(nullptr));
    EXPECT_EQ(ENTRY_HEADER_SIZE + 1, static_cast<size_t>(segment->bytes()));
    ASSERT_EQ(0, segment->close(false));
    scoped_refptr<LogEntry> next(testing::make_entry(2, 1, "b"));
    next->Release();
    EXPECT_EQ(EINVAL, segment->append(next.get()));
}

TEST_F(SegmentTest, TornTailsAreCutOnLoad) {
    const struct {
        const char* name;
        size_t cut;  // bytes cut from a file of three records of 24 + 10 bytes
        int64_t entries_left;
    } cases[] = {
        {"inside a payload", 4, 2},
        {"inside a header", 10 + 20, 2},
        {"right after a header", 10, 2},
        {"nothing", 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_segment(1, {"0123456789", "abcdefghij", "ABCDEFGHIJ"});
        const std::string name = testing::open_segment_name(1);
        const std::string whole = read_file(name);
        write_file(name, whole.substr(0, whole.size() - c.cut));
        base::LogCapture log;
        int rc;
        scoped_refptr<Segment> segment = load_open(1, &rc);
        EXPECT_EQ(0, rc);
        EXPECT_EQ(c.entries_left, segment->last_index());
        EXPECT_EQ(static_cast<size_t>(34 * c.entries_left), read_file(name).size());
        EXPECT_EQ(c.cut != 0, log.contains("truncate last uncompleted write entry")) << log.text();
        EXPECT_EQ("abcdefghij", data_of(segment.get(), 2));
    }
}

TEST_F(SegmentTest, ACorruptHeaderFailsTheLoadWhereverItLies) {
    const struct {
        const char* name;
        off_t offset;
    } cases[] = {
        {"first record's term", 3},
        {"reserved byte", 10},
        {"last record's header checksum", 34 * 2 + 21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_segment(1, {"0123456789", "abcdefghij", "ABCDEFGHIJ"});
        const std::string name = testing::open_segment_name(1);
        const std::string before = read_file(name);
        flip_byte(name, c.offset);
        base::LogCapture log;
        int rc;
        load_open(1, &rc);
        EXPECT_EQ(-1, rc);
        EXPECT_TRUE(log.contains("Found corrupted header at offset=")) << log.text();
        EXPECT_EQ(before.size(), read_file(name).size());  // nothing cut
    }
}

TEST_F(SegmentTest, UnknownChecksumTypeIsACorruptHeader) {
    write_segment(1, {"abc"});
    const std::string name = testing::open_segment_name(1);
    std::string bytes = read_file(name);
    bytes[9] = 2;
    write_file(name, bytes);
    base::LogCapture log;
    int rc;
    load_open(1, &rc);
    EXPECT_EQ(-1, rc);
    EXPECT_TRUE(log.contains("Unknown checksum_type=2")) << log.text();
    EXPECT_TRUE(log.contains("Found corrupted header at offset=0, header={term=3, type=2, "
                             "data_len=3, checksum_type=2"))
        << log.text();
}

TEST_F(SegmentTest, ACorruptPayloadLoadsButReadsAsMissing) {
    write_segment(1, {"0123456789", "abcdefghij"});
    flip_byte(testing::open_segment_name(1), 34 + 24 + 5);
    int rc;
    scoped_refptr<Segment> segment = load_open(1, &rc);
    ASSERT_EQ(0, rc);
    base::LogCapture log;
    EXPECT_EQ("<null>", data_of(segment.get(), 2));
    EXPECT_TRUE(log.contains("Found corrupted data at offset=58 header=")) << log.text();
    EXPECT_EQ("0123456789", data_of(segment.get(), 1));
}

TEST_F(SegmentTest, AConfigurationRecordThatCannotBeReadFailsTheLoadInsteadOfCuttingEntries) {
    scoped_refptr<Segment> writer(new Segment(dir_, 1, CHECKSUM_CRC32));
    ASSERT_EQ(0, writer->create());
    scoped_refptr<LogEntry> conf(testing::make_configuration_entry(1, 1, {"10.0.0.1:80:0"}));
    scoped_refptr<LogEntry> data(testing::make_entry(2, 1, "sound entry"));
    conf->Release();
    data->Release();
    ASSERT_EQ(0, writer->append(conf.get()));
    ASSERT_EQ(0, writer->append(data.get()));
    writer = nullptr;
    const std::string name = testing::open_segment_name(1);
    flip_byte(name, 24 + 3);  // inside the configuration's payload
    const size_t size = read_file(name).size();
    base::LogCapture log;
    int rc;
    load_open(1, &rc);
    EXPECT_EQ(-1, rc);
    EXPECT_TRUE(log.contains("fail to load configuration record")) << log.text();
    EXPECT_EQ(size, read_file(name).size());
}

TEST_F(SegmentTest, MixedChecksumTypesInOneFile) {
    write_segment(1, {"murmur"}, CHECKSUM_MURMURHASH32);
    int rc;
    scoped_refptr<Segment> segment = load_open(1, &rc);
    ASSERT_EQ(0, rc);
    // A reopened segment appends with its own type after the records of the other.
    scoped_refptr<LogEntry> entry(testing::make_entry(2, 3, "crc"));
    entry->Release();
    ASSERT_EQ(0, segment->append(entry.get()));
    segment = load_open(1, &rc);
    ASSERT_EQ(0, rc);
    EXPECT_EQ("murmur", data_of(segment.get(), 1));
    EXPECT_EQ("crc", data_of(segment.get(), 2));
    const std::string bytes = read_file(testing::open_segment_name(1));
    EXPECT_EQ(CHECKSUM_MURMURHASH32, bytes[9]);
    EXPECT_EQ(CHECKSUM_CRC32, bytes[30 + 9]);
}

TEST_F(SegmentTest, ClosedFilesMustHoldTheEntriesTheirNameSays) {
    write_segment(1, {"a", "b", "c"})->close(false);
    ASSERT_TRUE(exists(testing::closed_segment_name(1, 3)));
    ASSERT_EQ(0, rename(path(testing::closed_segment_name(1, 3)).c_str(),
                        path(testing::closed_segment_name(1, 4)).c_str()));
    base::LogCapture log;
    int rc;
    load_closed(1, 4, &rc);
    EXPECT_EQ(-1, rc);
    EXPECT_TRUE(log.contains("data lost in a full segment")) << log.text();
    ASSERT_EQ(0, rename(path(testing::closed_segment_name(1, 4)).c_str(),
                        path(testing::closed_segment_name(1, 2)).c_str()));
    load_closed(1, 2, &rc);
    EXPECT_EQ(-1, rc);
    EXPECT_TRUE(log.contains("found garbage in a full segment")) << log.text();
}

TEST_F(SegmentTest, AnEmptyOpenSegmentLoads) {
    write_segment(5, {});
    int rc;
    scoped_refptr<Segment> segment = load_open(5, &rc);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(4, segment->last_index());
    EXPECT_EQ(0, segment->bytes());
}

TEST_F(SegmentTest, TruncateCutsTheTailAndReopensAClosedSegment) {
    scoped_refptr<Segment> segment = write_segment(1, {"a", "b", "c", "d"});
    ASSERT_EQ(0, segment->close(false));
    EXPECT_EQ(0, segment->truncate(4));  // at the last index: nothing changes
    EXPECT_EQ(0, segment->truncate(9));
    EXPECT_TRUE(exists(testing::closed_segment_name(1, 4)));
    ASSERT_EQ(0, segment->truncate(2));
    EXPECT_TRUE(segment->is_open());
    EXPECT_EQ(2, segment->last_index());
    EXPECT_EQ((std::vector<std::string>{testing::open_segment_name(1)}), list());
    EXPECT_EQ(50u, read_file(testing::open_segment_name(1)).size());
    scoped_refptr<LogEntry> entry(testing::make_entry(3, 4, "new"));
    entry->Release();
    ASSERT_EQ(0, segment->append(entry.get()));
    EXPECT_EQ("new", data_of(segment.get(), 3));
}

TEST_F(SegmentTest, UnlinkRenamesThenRemovesInTheBackground) {
    scoped_refptr<Segment> segment = write_segment(1, {"a"});
    ASSERT_EQ(0, segment->unlink());
    EXPECT_FALSE(exists(testing::open_segment_name(1)));
    for (int i = 0; i < 500 && !list().empty(); ++i) {
        usleep(10000);
    }
    EXPECT_TRUE(list().empty());
    EXPECT_EQ("a", data_of(segment.get(), 1));  // the open descriptor still reads
}

// Points the descriptor that holds `name` open at /dev/null, which refuses every sync: a sync
// that is attempted then fails, one that is skipped does not.
void make_unsyncable(const std::string& file_path) {
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64];
        char target[4096];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, target, sizeof(target) - 1);
        if (n > 0 && std::string(target, n) == file_path) {
            const int null_fd = ::open("/dev/null", O_RDWR);
            ASSERT_GE(null_fd, 0);
            ASSERT_EQ(fd, dup2(null_fd, fd));
            ::close(null_fd);
            return;
        }
    }
    FAIL() << "no descriptor holds " << file_path;
}

TEST_F(SegmentTest, OneEntryIsSyncedLikeAnyOther) {
    scoped_refptr<Segment> segment = write_segment(1, {"only"});
    make_unsyncable(path(testing::open_segment_name(1)));
    base::LogCapture log;
    FLAGS_raft_sync = true;
    EXPECT_EQ(EIO, segment->sync(true));
    EXPECT_EQ(0, segment->sync(false));
    EXPECT_EQ(EIO, segment->force_sync());
    FLAGS_raft_sync = false;
    EXPECT_EQ(0, segment->sync(true));
    EXPECT_EQ(EIO, segment->force_sync());
    EXPECT_TRUE(log.contains("Fail to sync segment")) << log.text();
    // Closing syncs when asked and keeps a segment whose sync failed open under its old name.
    FLAGS_raft_sync_segments = true;
    EXPECT_EQ(EIO, segment->close(true));
    EXPECT_TRUE(segment->is_open());
    EXPECT_TRUE(exists(testing::open_segment_name(1)));

    // An empty segment has nothing to sync.
    scoped_refptr<Segment> empty(new Segment(dir_, 20, CHECKSUM_CRC32));
    ASSERT_EQ(0, empty->create());
    make_unsyncable(path(testing::open_segment_name(20)));
    EXPECT_EQ(0, empty->force_sync());
}

TEST_F(SegmentTest, ClosingWithRaftSyncSyncsTheSegmentEvenWithoutRaftSyncSegments) {
    FLAGS_raft_sync = true;
    FLAGS_raft_sync_segments = false;
    scoped_refptr<Segment> segment = write_segment(1, {"a", "b"});
    make_unsyncable(path(testing::open_segment_name(1)));
    EXPECT_EQ(EIO, segment->close(true));
    FLAGS_raft_sync = false;
    EXPECT_EQ(0, segment->close(true));
    EXPECT_TRUE(exists(testing::closed_segment_name(1, 2)));
}

TEST_F(SegmentTest, AnIndependentReaderFindsTheChecksumsRight) {
    if (access(TOVRA_PYTHON3, X_OK) != 0) {
        GTEST_SKIP() << "Debian's python3 is not installed";
    }
    write_segment(1, {"0123456789", "", std::string(20000, 'x')}, CHECKSUM_CRC32)->close(false);
    scoped_refptr<Segment> murmur = write_segment(4, {"a", "bcdef", std::string(9000, 'y')},
                                                  CHECKSUM_MURMURHASH32);
    scoped_refptr<LogEntry> conf(testing::make_configuration_entry(7, 9, {"10.0.0.1:80:0"}));
    conf->Release();
    ASSERT_EQ(0, murmur->append(conf.get()));
    std::string output;
    const std::string command = std::string(TOVRA_PYTHON3) + " " + TOVRA_RAFT_TEST_DIR +
                                "/check_segments.py " + testing::shell_quote(dir_);
    ASSERT_EQ(0, testing::run_command(command, &output)) << output;
    EXPECT_NE(std::string::npos, output.find("7 records, 0 bad")) << output;

    flip_byte(testing::closed_segment_name(1, 3), 24 + 2);
    EXPECT_EQ(1, testing::run_command(command, &output)) << output;
    EXPECT_NE(std::string::npos, output.find("bad data checksum")) << output;
}

}  // namespace
}  // namespace raft
