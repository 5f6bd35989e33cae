// The pending-closure queue: closures numbered by log index, taken by the state-machine caller
// in order, and completed with "leader stepped down" when the leader steps down.

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "raft/closure_queue.h"
#include "raft/test/core/core_test_util.h"

std::atomic<int> g_flushes{0};

extern "C" void __real_zthread_flush();
extern "C" void __wrap_zthread_flush() {
    g_flushes.fetch_add(1);
    __real_zthread_flush();
}

namespace raft {
namespace {

using testing::RecordingClosure;

class ClosureQueueTest : public ::testing::Test {
protected:
    ClosureQueueTest() : queue_(false) {}

    ClosureQueue queue_;
    RecordingClosure c10_;
    RecordingClosure c11_;
    RecordingClosure c12_;
};

TEST_F(ClosureQueueTest, PopClosureUntilTable) {
    std::vector<Closure*> out;
    int64_t first = 0;
    ASSERT_EQ(0, queue_.pop_closure_until(7, &out, &first));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(8, first);

    queue_.reset_first_index(10);
    queue_.append_pending_closure(&c10_);
    queue_.append_pending_closure(nullptr);  // an entry without a closure keeps its number
    queue_.append_pending_closure(&c12_);

    struct Case {
        int64_t index;
        int result;
        std::vector<Closure*> expected;
        int64_t expected_first;
    };
    const Case cases[] = {
        {9, 0, {}, 10},
        {13, -1, {}, 10},  // beyond the last one: failed check, nothing taken
        {11, 0, {&c10_, nullptr}, 10},
        {11, 0, {}, 12},
        {12, 0, {&c12_}, 12},
    };
    for (const Case& c : cases) {
        out.push_back(&c11_);  // cleared by every call
        first = -1;
        EXPECT_EQ(c.result, queue_.pop_closure_until(c.index, &out, &first)) << c.index;
        EXPECT_EQ(c.expected, out) << c.index;
        if (c.result == 0) {
            EXPECT_EQ(c.expected_first, first) << c.index;
        }
    }
    EXPECT_EQ(0, c10_.runs());
}

TEST_F(ClosureQueueTest, ClearCompletesEachClosureOnce) {
    queue_.reset_first_index(10);
    queue_.append_pending_closure(&c10_);
    queue_.append_pending_closure(nullptr);
    queue_.append_pending_closure(&c12_);
    const int flushes_before = g_flushes.load();
    queue_.clear();
    // Both completions start without waking a worker, and one flush announces them together.
    EXPECT_EQ(1, g_flushes.load() - flushes_before);
    ASSERT_TRUE(c10_.wait());
    ASSERT_TRUE(c12_.wait());
    for (RecordingClosure* c : {&c10_, &c12_}) {
        EXPECT_EQ(EPERM, c->seen_status().error_code());
        EXPECT_STREQ("leader stepped down", c->seen_status().error_cstr());
    }
    const int flushes_after_first = g_flushes.load();
    queue_.clear();
    EXPECT_EQ(flushes_after_first, g_flushes.load());
    usleep(50000);
    EXPECT_EQ(1, c10_.runs());
    EXPECT_EQ(1, c12_.runs());
    // Back to first index 0: nothing parked belongs to any entry.
    std::vector<Closure*> out;
    int64_t first = 0;
    EXPECT_EQ(0, queue_.pop_closure_until(3, &out, &first));
    EXPECT_EQ(4, first);
}

TEST_F(ClosureQueueTest, ResetFirstIndexOnANonEmptyQueueStillSetsIt) {
    queue_.reset_first_index(10);
    queue_.append_pending_closure(&c10_);
    queue_.reset_first_index(20);  // a failed check, and the index moves anyway
    std::vector<Closure*> out;
    int64_t first = 0;
    ASSERT_EQ(0, queue_.pop_closure_until(20, &out, &first));
    EXPECT_EQ(20, first);
    EXPECT_EQ(std::vector<Closure*>{&c10_}, out);
}

TEST_F(ClosureQueueTest, DestructionCompletesWhatIsParked) {
    RecordingClosure parked;
    {
        ClosureQueue queue(true);
        queue.reset_first_index(1);
        queue.append_pending_closure(&parked);
    }
    ASSERT_TRUE(parked.wait());
    EXPECT_EQ(EPERM, parked.seen_status().error_code());
}

}  // namespace
}  // namespace raft
