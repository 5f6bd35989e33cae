#include "common/segment_rw_queue.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "common/closure_helper.h"
#include "common/test/test_wait.h"
#include "zthread/zthread.h"

namespace tovrafs {
namespace {

const SegmentRwType R = SEGMENT_RW_TYPE_READ;
const SegmentRwType W = SEGMENT_RW_TYPE_WRITE;

TEST(SegmentTest, SizeAndInclusiveOverlap) {
    EXPECT_EQ(4096, Segment(0, 4095).size());
    EXPECT_FALSE(Segment(0, 4095).overlaps(Segment(4096, 8191)));
    EXPECT_TRUE(Segment(0, 4096).overlaps(Segment(4096, 8191)));
    EXPECT_TRUE(Segment(4096, 8191).overlaps(Segment(0, 4096)));
    EXPECT_TRUE(Segment(100, 199).overlaps(Segment(150, 400)));
    EXPECT_TRUE(Segment(0, 10).overlaps(Segment(5, 5)));
}

TEST(SegmentOpTest, ConflictTable) {
    struct Case {
        Segment a;
        SegmentRwType a_type;
        SegmentReadMinorType a_minor;
        Segment b;
        SegmentRwType b_type;
        SegmentReadMinorType b_minor;
        bool conflict;
    };
    const SegmentReadMinorType N = SEGMENT_READ_MINOR_TYPE_N;
    const SegmentReadMinorType C1 = SEGMENT_READ_MINOR_TYPE_1;
    const SegmentReadMinorType C2 = SEGMENT_READ_MINOR_TYPE_2;
    const Case cases[] = {
        {{0, 4095}, W, N, {4096, 8191}, W, N, false},  // disjoint writes
        {{0, 4096}, W, N, {4096, 8191}, W, N, true},   // one shared byte
        {{0, 8191}, R, N, {0, 8191}, R, N, false},     // class-0 reads share
        {{0, 8191}, R, N, {0, 8191}, W, N, true},      // read against write
        {{0, 8191}, W, N, {100, 200}, R, C1, true},    // write against any read
        {{0, 8191}, R, C1, {100, 200}, R, C1, true},   // same non-zero class
        {{0, 8191}, R, C1, {100, 200}, R, C2, false},  // different classes
        {{0, 8191}, R, C1, {100, 200}, R, N, false},   // class 0 against class 1
        {{0, 99}, R, C1, {100, 200}, R, C1, false},    // same class, disjoint
        {{100, 199}, W, N, {150, 400}, R, N, true},
    };
    scoped_refptr<SegmentRwQueue> queue(new SegmentRwQueue);
    for (const Case& c : cases) {
        SegmentOp a(c.a, c.a_type, c.a_minor, queue, nullptr);
        SegmentOp b(c.b, c.b_type, c.b_minor, queue, nullptr);
        EXPECT_EQ(c.conflict, a.conflicts_with(b)) << a << " vs " << b;
        EXPECT_EQ(c.conflict, b.conflicts_with(a)) << b << " vs " << a;
    }
}

TEST(SegmentOpTest, TextForms) {
    scoped_refptr<SegmentRwQueue> queue(new SegmentRwQueue);
    SegmentOp read(Segment(0, 4095), R, SEGMENT_READ_MINOR_TYPE_2, queue, nullptr);
    SegmentOp write(Segment(5, 6), W, queue, nullptr);
    SegmentOp odd(Segment(1, 1), static_cast<SegmentRwType>(7), queue, nullptr);
    std::ostringstream os;
    os << read << "|" << write << "|" << odd << "|" << *queue;
    EXPECT_EQ(
        "SegmentOp{seg: Segment(start: 0, end: 4095), type: SEGMENT_RW_TYPE_READ, minor_type: 2}|"
        "SegmentOp{seg: Segment(start: 5, end: 6), type: SEGMENT_RW_TYPE_WRITE, minor_type: 0}|"
        "SegmentOp{seg: Segment(start: 1, end: 1), type: SEGMENT_RW_TYPE_UNKNOWN, minor_type: 0}|"
        "SegmentRwQueue(Pending[0, 0], Running[0, 0])",
        os.str());
    EXPECT_FALSE(queue->full(static_cast<SegmentRwType>(7)));
}

// Pushes operations whose work blocks until the test releases it, and records the order in which
// the works start.
class SegmentRwQueueTest : public ::testing::Test {
protected:
    struct Work {
        std::atomic<bool> started{false};
        std::atomic<bool> release{false};
        std::atomic<bool> finished{false};
        std::atomic<bool> timed_out{false};
    };

    SegmentRwQueueTest() : queue_(new SegmentRwQueue) {}

    ~SegmentRwQueueTest() override {
        for (auto& work : works_) {
            work->release = true;
        }
        for (auto& work : works_) {
            if (work->started) {
                EXPECT_TRUE(wait_until([&]() { return work->finished.load(); }));
            }
            EXPECT_FALSE(work->timed_out.load());
        }
        if (queue_ != nullptr) {
            EXPECT_TRUE(wait_until([&]() {
                return queue_->running_count(R) + queue_->running_count(W) == 0;
            }));
        }
        google::SetCommandLineOption("max_running_read_segments", "1000000");
    }

    Work* Push(off_t start, off_t end, SegmentRwType type,
               SegmentReadMinorType minor = SEGMENT_READ_MINOR_TYPE_N, bool wait = true) {
        works_.emplace_back(new Work);
        Work* work = works_.back().get();
        const int index = static_cast<int>(works_.size()) - 1;
        google::protobuf::Closure* process = create_pb_closure([this, work, index]() {
            {
                std::lock_guard<std::mutex> guard(order_mutex_);
                start_order_.push_back(index);
            }
            work->started = true;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!work->release) {
                if (std::chrono::steady_clock::now() > deadline) {
                    work->timed_out = true;
                    break;
                }
                zthread_usleep(1000);
            }
            work->finished = true;
        });
        SegmentOp* op = new SegmentOp(Segment(start, end), type, minor, queue_, process);
        if (!queue_->push(op, wait)) {
            delete op;
            delete process;
            works_.pop_back();
            return nullptr;
        }
        return work;
    }

    static bool Started(Work* work) {
        return wait_until([work]() { return work->started.load(); });
    }
    // Gives a held-back work the chance to start wrongly before saying it did not.
    static bool StaysWaiting(Work* work) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return !work->started;
    }
    static void Finish(Work* work) {
        work->release = true;
        ASSERT_TRUE(wait_until([work]() { return work->finished.load(); }));
    }
    std::vector<int> StartOrder() {
        std::lock_guard<std::mutex> guard(order_mutex_);
        return start_order_;
    }

    scoped_refptr<SegmentRwQueue> queue_;
    std::vector<std::unique_ptr<Work>> works_;
    std::mutex order_mutex_;
    std::vector<int> start_order_;
};

TEST_F(SegmentRwQueueTest, DisjointWritesRunInParallel) {
    Work* a = Push(0, 4095, W);
    Work* b = Push(4096, 8191, W);
    EXPECT_TRUE(Started(a));
    EXPECT_TRUE(Started(b));
    EXPECT_EQ(2, queue_->running_count(W));
}

TEST_F(SegmentRwQueueTest, WritesSharingOneByteRunOneAfterTheOther) {
    Work* a = Push(0, 4096, W);
    Work* b = Push(4096, 8191, W);
    EXPECT_TRUE(Started(a));
    EXPECT_TRUE(StaysWaiting(b));
    EXPECT_EQ(1, queue_->pending_count(W));
    Finish(a);
    EXPECT_TRUE(Started(b));
}

TEST_F(SegmentRwQueueTest, ReadsShareAndWritesWaitInQueueOrder) {
    Work* read1 = Push(0, 8191, R);
    Work* read2 = Push(0, 8191, R);
    Work* write = Push(0, 8191, W);
    Work* read3 = Push(0, 8191, R);
    Work* disjoint = Push(100000, 100999, W);
    EXPECT_TRUE(Started(read1));
    EXPECT_TRUE(Started(read2));
    EXPECT_TRUE(Started(disjoint));  // never held up by the queue ahead of it
    EXPECT_TRUE(StaysWaiting(write));
    EXPECT_FALSE(read3->started);  // waits for the write, not only for the reads

    Finish(read1);
    EXPECT_TRUE(StaysWaiting(write));
    Finish(read2);
    EXPECT_TRUE(Started(write));
    EXPECT_TRUE(StaysWaiting(read3));
    Finish(write);
    EXPECT_TRUE(Started(read3));
    const std::vector<int> order = StartOrder();
    ASSERT_EQ(5u, order.size());
    EXPECT_EQ(2, order[3]);
    EXPECT_EQ(3, order[4]);
}

TEST_F(SegmentRwQueueTest, ReadsOfOneClassSerializeAndOtherClassesShare) {
    Work* first = Push(0, 8191, R, SEGMENT_READ_MINOR_TYPE_1);
    Work* second = Push(4000, 9000, R, SEGMENT_READ_MINOR_TYPE_1);
    Work* other_class = Push(0, 8191, R, SEGMENT_READ_MINOR_TYPE_2);
    EXPECT_TRUE(Started(first));
    EXPECT_TRUE(Started(other_class));
    EXPECT_TRUE(StaysWaiting(second));
    Finish(first);
    EXPECT_TRUE(Started(second));
}

TEST_F(SegmentRwQueueTest, WriteStartsWhenTheOverlappingReadReturns) {
    Work* read = Push(150, 400, R);
    Work* write = Push(100, 199, W);
    EXPECT_TRUE(Started(read));
    EXPECT_TRUE(StaysWaiting(write));
    Finish(read);
    EXPECT_TRUE(Started(write));
}

TEST_F(SegmentRwQueueTest, CapHoldsBackNonConflictingReads) {
    EXPECT_TRUE(google::SetCommandLineOption("max_running_read_segments", "0").empty());
    google::SetCommandLineOption("max_running_read_segments", "1");
    Work* first = Push(0, 99, R);
    EXPECT_TRUE(Started(first));
    EXPECT_TRUE(queue_->full(R));
    EXPECT_FALSE(queue_->full(W));
    EXPECT_EQ(nullptr, Push(1000, 1099, R, SEGMENT_READ_MINOR_TYPE_N, false));
    Work* second = Push(1000, 1099, R);
    EXPECT_TRUE(StaysWaiting(second));
    EXPECT_EQ(1, queue_->pending_count(R));
    Finish(first);
    EXPECT_TRUE(Started(second));
}

TEST_F(SegmentRwQueueTest, NoWaitPushRefusesAConflict) {
    Work* write = Push(0, 99, W);
    EXPECT_TRUE(Started(write));
    EXPECT_EQ(nullptr, Push(50, 60, R, SEGMENT_READ_MINOR_TYPE_N, false));
    EXPECT_EQ(0, queue_->pending_count(R));
    EXPECT_NE(nullptr, Push(100, 160, R, SEGMENT_READ_MINOR_TYPE_N, false));
}

TEST_F(SegmentRwQueueTest, RunningOperationKeepsTheQueueAlive) {
    Work* write = Push(0, 99, W);
    EXPECT_TRUE(Started(write));
    queue_ = nullptr;  // only the running operation holds the queue now
    Finish(write);
}

// With the scheduler stopped no zthread can be started: the operations run in the pushing and
// popping threads instead of waiting for a pop that would never come.
TEST(SegmentRwQueueDeathTest, OperationsRunInlineWhenNoZthreadStarts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            zthread_t warm_up;
            zthread_start_background(&warm_up, nullptr, [](void*) -> void* { return nullptr; },
                                     nullptr);
            zthread_join(warm_up, nullptr);
            zthread_stop_world();
            scoped_refptr<SegmentRwQueue> queue(new SegmentRwQueue);
            std::vector<int> order;
            SegmentOp* second = new SegmentOp(Segment(50, 60), R, queue,
                                              create_pb_closure([&]() { order.push_back(2); }));
            // The second operation is pushed while the first holds the range, so it can only
            // start from the first one's pop.
            SegmentOp* first = new SegmentOp(Segment(0, 99), W, queue, create_pb_closure([&]() {
                                                 order.push_back(1);
                                                 queue->push(second, true);
                                                 order.push_back(11);
                                             }));
            queue->push(first, true);
            const bool ok = order == std::vector<int>({1, 11, 2}) &&
                            queue->running_count(W) == 0 && queue->running_count(R) == 0 &&
                            queue->pending_count(R) == 0;
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tovrafs
