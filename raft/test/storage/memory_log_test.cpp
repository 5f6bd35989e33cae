// The memory log storage.

#include <errno.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/log_capture.h"
#include "raft/memory_log.h"
#include "raft/test/storage/storage_test_util.h"

namespace raft {
namespace {

class MemoryLogStorageTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, storage_.init(nullptr)); }

    int append(int64_t index) {
        LogEntry* entry = testing::make_entry(index, 1, "e" + std::to_string(index));
        const int rc = storage_.append_entry(entry);
        entry->Release();
        return rc;
    }

    void append_range(int64_t first, int64_t last) {
        for (int64_t i = first; i <= last; ++i) {
            ASSERT_EQ(0, append(i)) << i;
        }
    }

    std::string data_at(int64_t index) { return testing::take_data(storage_.get_entry(index)); }

    MemoryLogStorage storage_{"x"};
};

TEST_F(MemoryLogStorageTest, ANewStorageIsEmptyAtOne) {
    EXPECT_EQ(1, storage_.first_log_index());
    EXPECT_EQ(0, storage_.last_log_index());
    EXPECT_EQ(nullptr, storage_.get_entry(1));
    EXPECT_EQ(0, storage_.get_term(1));
}

TEST_F(MemoryLogStorageTest, AppendsMustContinueTheLog) {
    append_range(1, 3);
    base::LogCapture log;
    EXPECT_EQ(ERANGE, append(5));
    EXPECT_EQ(ERANGE, append(3));
    EXPECT_TRUE(log.contains("input_entry index=5 _last_log_index=3 _first_log_index=1"))
        << log.text();
    EXPECT_EQ(3, storage_.last_log_index());
    std::vector<LogEntry*> batch = {testing::make_entry(4, 1, "e4"), testing::make_entry(5, 1, "e5"),
                                    testing::make_entry(7, 1, "e7")};
    EXPECT_EQ(2, storage_.append_entries(batch, nullptr));
    for (LogEntry* entry : batch) {
        entry->Release();
    }
    EXPECT_EQ("e5", data_at(5));
    EXPECT_EQ(1, storage_.get_term(5));
}

TEST_F(MemoryLogStorageTest, TruncationsOfTheTable) {
    const struct {
        const char* name;
        int64_t held_first;
        int64_t held_last;
        bool is_prefix;
        int64_t index;
        int64_t first;
        int64_t last;
    } cases[] = {
        {"prefix inside", 1, 5, true, 3, 3, 5},
        {"prefix beyond", 1, 5, true, 10, 10, 9},
        {"prefix behind", 3, 5, true, 1, 3, 5},
        {"suffix inside", 1, 5, false, 2, 1, 2},
        {"suffix before all", 3, 5, false, 1, 2, 1},
        {"suffix beyond", 1, 5, false, 9, 1, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryLogStorage storage("x");
        ASSERT_EQ(0, storage.reset(c.held_first));
        for (int64_t i = c.held_first; i <= c.held_last; ++i) {
            LogEntry* entry = testing::make_entry(i, 1, "e" + std::to_string(i));
            ASSERT_EQ(0, storage.append_entry(entry));
            entry->Release();
        }
        EXPECT_EQ(0, c.is_prefix ? storage.truncate_prefix(c.index) : storage.truncate_suffix(c.index));
        EXPECT_EQ(c.first, storage.first_log_index());
        EXPECT_EQ(c.last, storage.last_log_index());
        for (int64_t i = c.first; i <= c.last; ++i) {
            LogEntry* entry = storage.get_entry(i);
            ASSERT_NE(nullptr, entry) << i;
            EXPECT_EQ(i, entry->id.index);
            entry->Release();
        }
        LogEntry* next = testing::make_entry(c.last + 1, 1, "next");
        EXPECT_EQ(0, storage.append_entry(next));
        next->Release();
    }
}

TEST_F(MemoryLogStorageTest, ResetAndEntriesHeldByReaders) {
    append_range(1, 5);
    LogEntry* held = storage_.get_entry(2);
    ASSERT_NE(nullptr, held);
    base::LogCapture log;
    EXPECT_EQ(EINVAL, storage_.reset(0));
    EXPECT_TRUE(log.contains("Invalid next_log_index=0"));
    EXPECT_EQ(5, storage_.last_log_index());
    ASSERT_EQ(0, storage_.reset(100));
    EXPECT_EQ(100, storage_.first_log_index());
    EXPECT_EQ(99, storage_.last_log_index());
    EXPECT_EQ("e2", held->data.to_string());  // still usable after it left the storage
    held->Release();
    EXPECT_EQ(ERANGE, append(6));
    EXPECT_EQ(0, append(100));
    EXPECT_TRUE(storage_.gc_instance("anything").ok());
}

}  // namespace
}  // namespace raft
