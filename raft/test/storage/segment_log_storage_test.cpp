// The segment log storage: start-up checks on a directory, roll-over, reads, truncation at
// either end and reset.

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/memory/scoped_refptr.h"
#include "base/test/log_capture.h"
#include "proto/raft/local_storage.pb.h"
#include "raft/configuration_manager.h"
#include "raft/log.h"
#include "raft/protobuf_file.h"
#include "raft/test/storage/storage_test_util.h"

namespace raft {

DECLARE_bool(raft_trace_append_entry_latency);

namespace {

class SegmentLogStorageTest : public testing::StorageTest {
protected:
    void SetUp() override {
        testing::StorageTest::SetUp();
        log_dir_ = path("log");
    }

    std::unique_ptr<SegmentLogStorage> open_storage(int expected_rc = 0) {
        std::unique_ptr<SegmentLogStorage> storage(new SegmentLogStorage(log_dir_));
        configurations_ = ConfigurationManager();
        EXPECT_EQ(expected_rc, storage->init(&configurations_));
        return storage;
    }

    // Appends data entries first..last (term 1, payload "entry <i>") one at a time.
    static void append_range(LogStorage* storage, int64_t first, int64_t last) {
        for (int64_t i = first; i <= last; ++i) {
            scoped_refptr<LogEntry> entry(testing::make_entry(i, 1, "entry " + std::to_string(i)));
            entry->Release();
            ASSERT_EQ(0, storage->append_entry(entry.get())) << i;
        }
    }

    static std::string data_at(LogStorage* storage, int64_t index) {
        return testing::take_data(storage->get_entry(index));
    }

    // Writes closed segment files holding entries first..last each, and log_meta.
    void make_directory(int64_t first_log_index,
                        const std::vector<std::pair<int64_t, int64_t>>& closed) {
        {
            google::FlagSaver saver;
            FLAGS_raft_max_segment_size = 1 << 30;
            std::unique_ptr<SegmentLogStorage> storage = open_storage();
            for (const auto& range : closed) {
                ASSERT_EQ(0, storage->reset(range.first));
                append_range(storage.get(), range.first, range.second);
                const std::string open_name = testing::open_segment_name(range.first);
                ASSERT_EQ(0, rename((log_dir_ + "/" + open_name).c_str(),
                                    (log_dir_ + "/" + testing::closed_segment_name(
                                                          range.first, range.second) + ".keep")
                                        .c_str()));
            }
        }
        for (const std::string& name : list("log")) {
            if (name.size() > 5 && name.substr(name.size() - 5) == ".keep") {
                ASSERT_EQ(0, rename((log_dir_ + "/" + name).c_str(),
                                    (log_dir_ + "/" + name.substr(0, name.size() - 5)).c_str()));
            }
        }
        LogPBMeta meta;
        meta.set_first_log_index(first_log_index);
        ASSERT_EQ(0, ProtoBufFile(log_dir_ + "/log_meta").save(&meta, false));
    }

    std::string log_dir_;
    ConfigurationManager configurations_;
};

TEST_F(SegmentLogStorageTest, ANewDirectoryStartsEmptyAtIndexOne) {
    base::LogCapture log;
    std::unique_ptr<SegmentLogStorage> storage = open_storage();
    EXPECT_EQ(1, storage->first_log_index());
    EXPECT_EQ(0, storage->last_log_index());
    EXPECT_TRUE(log.contains(log_dir_ + " is empty")) << log.text();
    EXPECT_EQ(std::vector<std::string>{"log_meta"}, list("log"));
    EXPECT_EQ(std::string("\x00\x00\x00\x02\x08\x01", 6), read_file("log/log_meta"));
    EXPECT_EQ(nullptr, storage->get_entry(1));
    EXPECT_EQ(0, storage->get_term(1));
}

TEST_F(SegmentLogStorageTest, AppendsSurviveAReloadWithTheirConfigurations) {
    {
        std::unique_ptr<SegmentLogStorage> storage = open_storage();
        append_range(storage.get(), 1, 3);
        scoped_refptr<LogEntry> conf(testing::make_configuration_entry(4, 2, {"10.0.0.1:80:0"}));
        conf->Release();
        ASSERT_EQ(0, storage->append_entry(conf.get()));
        append_range(storage.get(), 5, 6);
    }
    std::unique_ptr<SegmentLogStorage> storage = open_storage();
    EXPECT_EQ(6, storage->last_log_index());
    EXPECT_EQ("entry 2", data_at(storage.get(), 2));
    EXPECT_EQ(2, storage->get_term(4));
    EXPECT_EQ(4, configurations_.last_configuration().id.index);
    std::vector<std::string> files;
    storage->list_files(&files);
    EXPECT_EQ((std::vector<std::string>{"log_meta", testing::open_segment_name(1)}), files);
}

TEST_F(SegmentLogStorageTest, StartUpChecksOfTheDirectory) {
    const struct {
        const char* name;
        int64_t first_log_index;
        std::vector<std::pair<int64_t, int64_t>> closed;
        const char* line;
    } cases[] = {
        {"not in order", 1, {{1, 10}, {12, 20}}, "closed segment not in order"},
        {"hole before the first", 5, {{7, 10}}, "closed segment has hole"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_directory(c.first_log_index, c.closed);
        base::LogCapture log;
        open_storage(-1);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        ASSERT_TRUE(testing::remove_tree(log_dir_));
    }
}

TEST_F(SegmentLogStorageTest, SegmentsBeforeTheFirstIndexAreDiscarded) {
    make_directory(15, {{1, 10}, {11, 20}});
    base::LogCapture log;
    std::unique_ptr<SegmentLogStorage> storage = open_storage();
    EXPECT_TRUE(log.contains("closed segment need discard")) << log.text();
    EXPECT_EQ(15, storage->first_log_index());
    EXPECT_EQ(20, storage->last_log_index());
    EXPECT_EQ("<null>", data_at(storage.get(), 12));
    EXPECT_EQ("entry 15", data_at(storage.get(), 15));
}

TEST_F(SegmentLogStorageTest, TwoOpenSegmentsConflict) {
    make_directory(1, {});
    write_file("log/" + testing::open_segment_name(1), "");
    write_file("log/" + testing::open_segment_name(5), "");
    base::LogCapture log;
    open_storage(-1);
    EXPECT_TRUE(log.contains("open segment conflict, path: " + log_dir_ + " first_index: "))
        << log.text();
}

TEST_F(SegmentLogStorageTest, AnOpenSegmentOverlappingClosedOnesFailsTheLoad) {
    make_directory(1, {{1, 10}});
    {
        // An open segment from index 5 on, written in a directory of its own.
        google::FlagSaver saver;
        SegmentLogStorage other(path("other"));
        ConfigurationManager configurations;
        ASSERT_EQ(0, other.init(&configurations));
        ASSERT_EQ(0, other.reset(5));
        append_range(&other, 5, 12);
    }
    ASSERT_EQ(0, rename(path("other/" + testing::open_segment_name(5)).c_str(),
                        (log_dir_ + "/" + testing::open_segment_name(5)).c_str()));
    base::LogCapture log;
    open_storage(-1);
    EXPECT_TRUE(log.contains("open segment overlaps closed segments")) << log.text();
    EXPECT_TRUE(exists("log/" + testing::closed_segment_name(1, 10)));
    EXPECT_TRUE(exists("log/" + testing::open_segment_name(5)));
}

TEST_F(SegmentLogStorageTest, SegmentsWithoutLogMetaAreRefusedNeverWiped) {
    make_directory(1, {{1, 10}});
    ASSERT_EQ(0, unlink((log_dir_ + "/log_meta").c_str()));
    write_file("log/leftover.tmp", "x");
    base::LogCapture log;
    open_storage(-1);
    EXPECT_TRUE(log.contains("but no log_meta, refuse to start")) << log.text();
    EXPECT_TRUE(exists("log/" + testing::closed_segment_name(1, 10)));
    EXPECT_FALSE(exists("log/log_meta"));
}

TEST_F(SegmentLogStorageTest, AnUnreadableLogMetaIsRefusedNotTakenForANewLog) {
    make_directory(1, {{1, 10}});
    write_file("log/log_meta", std::string("\x00\x00\x00\x00", 4));
    open_storage(-1);
    EXPECT_TRUE(exists("log/" + testing::closed_segment_name(1, 10)));
}

TEST_F(SegmentLogStorageTest, OpenSegmentWhollyBeforeTheFirstIndexIsDiscarded) {
    {
        std::unique_ptr<SegmentLogStorage> storage = open_storage();
        append_range(storage.get(), 1, 5);
    }
    LogPBMeta meta;
    meta.set_first_log_index(9);
    ASSERT_EQ(0, ProtoBufFile(log_dir_ + "/log_meta").save(&meta, false));
    base::LogCapture log;
    std::unique_ptr<SegmentLogStorage> storage = open_storage();
    EXPECT_TRUE(log.contains("open segment need discard")) << log.text();
    EXPECT_EQ(9, storage->first_log_index());
    EXPECT_EQ(8, storage->last_log_index());
    append_range(storage.get(), 9, 9);
    EXPECT_EQ("entry 9", data_at(storage.get(), 9));
}

TEST_F(SegmentLogStorageTest, RollsOverAtTheSegmentSize) {
    FLAGS_raft_max_segment_size = 100;
    std::unique_ptr<SegmentLogStorage> storage = open_storage();
    // Records of 24 + 7 bytes: the fourth pushes the file past 100 bytes, the fifth goes into a
    // new file.
    append_range(storage.get(), 1, 5);
    EXPECT_EQ((std::vector<std::string>{testing::closed_segment_name(1, 4),
                                        testing::open_segment_name(5), "log_meta"}),
              list("log"));
    EXPECT_EQ("entry 3", data_at(storage.get(), 3));
    EXPECT_EQ("entry 5", data_at(storage.get(), 5));

    std::vector<LogEntry*> batch;
    for (int64_t i = 6; i <= 14; ++i) {
        batch.push_back(testing::make_entry(i, 2, "entry " + std::to_string(i)));
    }
    IOMetric metric;
    FLAGS_raft_trace_append_entry_latency = true;
    EXPECT_EQ(9, storage->append_entries(batch, &metric));
    for (LogEntry* entry : batch) {
        entry->Release();
    }
    storage.reset();
    storage = open_storage();
    EXPECT_EQ(14, storage->last_log_index());
    for (int64_t i = 1; i <= 14; ++i) {
        EXPECT_EQ("entry " + std::to_string(i), data_at(storage.get(), i));
    }
}

TEST_F(SegmentLogStorageTest, ABatchMustFollowTheLog) {
    std::unique_ptr<SegmentLogStorage> storage = open_storage();
    append_range(storage.get(), 1, 2);
    std::vector<LogEntry*> batch = {testing::make_entry(4, 1, "x")};
    base::LogCapture log;
    EXPECT_EQ(-1, storage->append_entries(batch, nullptr));
    EXPECT_TRUE(log.contains("There's gap between appending entries and _last_log_index"));
    EXPECT_EQ(2, storage->last_log_index());
    batch[0]->Release();
    EXPECT_EQ(0, storage->append_entries({}, nullptr));
}

TEST_F(SegmentLogStorageTest, ReadsOutsideTheLog) {
    std::unique_ptr<SegmentLogStorage> storage = open_storage();
    append_range(storage.get(), 1, 3);
    base::LogCapture log;
    EXPECT_EQ(nullptr, storage->get_entry(4));
    EXPECT_FALSE(log.contains("Attempted to access entry"));
    EXPECT_EQ(nullptr, storage->get_entry(9));
    EXPECT_TRUE(log.contains("Attempted to access entry 9 outside of log")) << log.text();
    EXPECT_EQ(0, storage->get_term(0));
}

TEST_F(SegmentLogStorageTest, TruncatePrefixIntoTheOpenSegment) {
    FLAGS_raft_max_segment_size = 100;
    std::unique_ptr<SegmentLogStorage> storage = open_storage();
    append_range(storage.get(), 1, 10);  // 1-4, 5-8 closed; 9-10 open
    ASSERT_EQ(0, storage->truncate_prefix(10));
    EXPECT_EQ(0, storage->truncate_prefix(3));  // behind the first index: nothing
    EXPECT_EQ(10, storage->first_log_index());
    EXPECT_EQ(10, storage->last_log_index());
    EXPECT_EQ("<null>", data_at(storage.get(), 9));
    EXPECT_EQ("entry 10", data_at(storage.get(), 10));
    storage.reset();
    storage = open_storage();
    EXPECT_EQ(10, storage->first_log_index());
    EXPECT_EQ("entry 10", data_at(storage.get(), 10));
    for (int i = 0; i < 500 && list("log").size() != 2; ++i) {
        usleep(10000);  // the deletions run in the background
    }
    EXPECT_EQ((std::vector<std::string>{testing::open_segment_name(9), "log_meta"}), list("log"));
}

TEST_F(SegmentLogStorageTest, TruncateSuffixIntoAClosedSegmentReopensIt) {
    FLAGS_raft_max_segment_size = 100;
    std::unique_ptr<SegmentLogStorage> storage = open_storage();
    append_range(storage.get(), 1, 10);
    EXPECT_EQ(-1, SegmentLogStorage(path("never")).truncate_suffix(3));
    ASSERT_EQ(0, storage->truncate_suffix(6));
    EXPECT_EQ(6, storage->last_log_index());
    EXPECT_EQ("<null>", data_at(storage.get(), 7));
    scoped_refptr<LogEntry> entry(testing::make_entry(7, 5, "replaced"));
    entry->Release();
    ASSERT_EQ(0, storage->append_entry(entry.get()));
    storage.reset();
    storage = open_storage();
    EXPECT_EQ(7, storage->last_log_index());
    EXPECT_EQ("replaced", data_at(storage.get(), 7));
    EXPECT_EQ("entry 4", data_at(storage.get(), 4));
    std::vector<std::string> files;
    storage->list_files(&files);
    EXPECT_EQ((std::vector<std::string>{"log_meta", testing::closed_segment_name(1, 4),
                                        testing::open_segment_name(5)}),
              files);
}

TEST_F(SegmentLogStorageTest, BothEndsTogetherCanEmptyTheLog) {
    std::unique_ptr<SegmentLogStorage> storage = open_storage();
    append_range(storage.get(), 1, 5);
    ASSERT_EQ(0, storage->truncate_prefix(4));
    ASSERT_EQ(0, storage->truncate_suffix(3));
    EXPECT_EQ(4, storage->first_log_index());
    EXPECT_EQ(3, storage->last_log_index());
    append_range(storage.get(), 4, 4);
    EXPECT_EQ("entry 4", data_at(storage.get(), 4));
}

TEST_F(SegmentLogStorageTest, ResetStartsOverAtAnyIndex) {
    std::unique_ptr<SegmentLogStorage> storage = open_storage();
    append_range(storage.get(), 1, 5);
    base::LogCapture log;
    EXPECT_EQ(EINVAL, storage->reset(0));
    EXPECT_TRUE(log.contains("Invalid next_log_index=0")) << log.text();
    EXPECT_EQ(5, storage->last_log_index());
    ASSERT_EQ(0, storage->reset(100));
    EXPECT_EQ(100, storage->first_log_index());
    EXPECT_EQ(99, storage->last_log_index());
    EXPECT_EQ(nullptr, storage->get_entry(5));
    scoped_refptr<LogEntry> wrong(testing::make_entry(6, 1, "x"));
    wrong->Release();
    EXPECT_NE(0, storage->append_entry(wrong.get()));
    append_range(storage.get(), 100, 100);
    storage.reset();
    storage = open_storage();
    EXPECT_EQ(100, storage->first_log_index());
    EXPECT_EQ("entry 100", data_at(storage.get(), 100));
}

TEST_F(SegmentLogStorageTest, GcRemovesTheDirectory) {
    testing::register_log_storages();
    {
        std::unique_ptr<SegmentLogStorage> storage = open_storage();
        append_range(storage.get(), 1, 2);
    }
    EXPECT_TRUE(LogStorage::destroy("local://" + log_dir_).ok());
    EXPECT_FALSE(exists("log"));
    EXPECT_TRUE(LogStorage::destroy("local://" + log_dir_).ok());
}

}  // namespace
}  // namespace raft
