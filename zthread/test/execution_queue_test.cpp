#include "zthread/execution_queue.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zthread/countdown_event.h"
#include "zthread/zthread.h"

namespace {

struct Task {
    int producer;
    int64_t sequence;
    bool high_priority;
};

struct Consumer {
    std::mutex mutex;
    std::vector<Task> executed;
    std::atomic<int> stopped_calls{0};
    std::atomic<int> batches{0};
    std::atomic<int> tasks_after_stop{0};
    // When set, the first batch blocks until released (to let tasks pile up behind it).
    zthread::CountdownEvent* gate = nullptr;
    std::atomic<bool> gate_entered{false};
};

int consume(void* meta, zthread::TaskIterator<Task>& it) {
    Consumer* c = static_cast<Consumer*>(meta);
    if (it.is_queue_stopped()) {
        EXPECT_FALSE(static_cast<bool>(it));
        c->stopped_calls.fetch_add(1);
        return 0;
    }
    c->batches.fetch_add(1);
    if (c->stopped_calls.load() != 0) {
        c->tasks_after_stop.fetch_add(1);
    }
    for (; it; ++it) {
        if (c->gate != nullptr && !c->gate_entered.exchange(true)) {
            c->gate->wait();
        }
        std::lock_guard<std::mutex> guard(c->mutex);
        c->executed.push_back(*it);
    }
    return 0;
}

TEST(ExecutionQueueTest, ProducersKeepTheirOrderAndStopEndsTheQueue) {
    Consumer consumer;
    zthread::ExecutionQueueId<Task> id;
    ASSERT_EQ(0, zthread::execution_queue_start(&id, nullptr, consume, &consumer));
    const int producers = 8;
    const int64_t per_producer = 100000;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int64_t i = 0; i < per_producer; ++i) {
                ASSERT_EQ(0, zthread::execution_queue_execute(id, Task{p, i, false}));
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    ASSERT_EQ(0, zthread::execution_queue_stop(id));
    EXPECT_EQ(EINVAL, zthread::execution_queue_execute(id, Task{0, 0, false}));
    EXPECT_EQ(EINVAL, zthread::execution_queue_stop(id));
    ASSERT_EQ(0, zthread::execution_queue_join(id));

    ASSERT_EQ(size_t(producers * per_producer), consumer.executed.size());
    std::vector<int64_t> next(producers, 0);
    for (const Task& t : consumer.executed) {
        ASSERT_EQ(next[t.producer], t.sequence) << "producer " << t.producer;
        ++next[t.producer];
    }
    EXPECT_EQ(1, consumer.stopped_calls.load());
    // A later life of the slot does not make the old id wait.
    EXPECT_EQ(0, zthread::execution_queue_join(id));
}

// Every push that was accepted holds the queue open until its task ran, in place or not: the
// stopped call comes after all of them.
TEST(ExecutionQueueTest, StopRacingWithProducersRunsEveryAcceptedTaskFirst) {
    Consumer consumer;
    zthread::ExecutionQueueId<Task> id;
    ASSERT_EQ(0, zthread::execution_queue_start(&id, nullptr, consume, &consumer));
    std::atomic<int64_t> accepted(0);
    std::vector<std::thread> threads;
    for (int p = 0; p < 4; ++p) {
        threads.emplace_back([&, p] {
            const zthread::TaskOptions& options =
                p % 2 == 0 ? zthread::TASK_OPTIONS_NORMAL : zthread::TASK_OPTIONS_INPLACE;
            for (int64_t i = 0; i < 1000000; ++i) {
                if (zthread::execution_queue_execute(id, Task{p, i, false}, options) != 0) {
                    break;
                }
                accepted.fetch_add(1);
            }
        });
    }
    while (accepted.load() < 1000) {
        usleep(100);
    }
    ASSERT_EQ(0, zthread::execution_queue_stop(id));
    ASSERT_EQ(0, zthread::execution_queue_join(id));
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(size_t(accepted.load()), consumer.executed.size());
    EXPECT_EQ(1, consumer.stopped_calls.load());
    EXPECT_EQ(0, consumer.tasks_after_stop.load());
}

TEST(ExecutionQueueTest, HighPriorityOvertakesWaitingNormalTasks) {
    zthread::CountdownEvent gate(1);
    Consumer consumer;
    consumer.gate = &gate;
    zthread::ExecutionQueueId<Task> id;
    ASSERT_EQ(0, zthread::execution_queue_start(&id, nullptr, consume, &consumer));
    for (int64_t i = 0; i < 10; ++i) {
        ASSERT_EQ(0, zthread::execution_queue_execute(id, Task{0, i, false}));
    }
    while (!consumer.gate_entered.load()) {
        zthread_usleep(1000);
    }
    // The first normal task is under way; these go before the other nine.
    ASSERT_EQ(0, zthread::execution_queue_execute(id, Task{1, 0, true},
                                                  zthread::TASK_OPTIONS_URGENT));
    ASSERT_EQ(0, zthread::execution_queue_execute(id, Task{1, 1, true},
                                                  zthread::TASK_OPTIONS_URGENT));
    gate.signal();
    ASSERT_EQ(0, zthread::execution_queue_stop(id));
    ASSERT_EQ(0, zthread::execution_queue_join(id));
    ASSERT_EQ(12u, consumer.executed.size());
    EXPECT_EQ(0, consumer.executed[0].producer);
    EXPECT_EQ(0, consumer.executed[0].sequence);
    EXPECT_TRUE(consumer.executed[1].high_priority);
    EXPECT_TRUE(consumer.executed[2].high_priority);
    EXPECT_EQ(0, consumer.executed[1].sequence);
    for (int i = 3; i < 12; ++i) {
        EXPECT_EQ(i - 2, consumer.executed[i].sequence);
    }
}

int take_one_per_batch(void* meta, zthread::TaskIterator<Task>& it) {
    Consumer* c = static_cast<Consumer*>(meta);
    if (it.is_queue_stopped()) {
        c->stopped_calls.fetch_add(1);
        return 0;
    }
    std::lock_guard<std::mutex> guard(c->mutex);
    c->executed.push_back(*it);
    ++it;  // the next task is left unfinished and comes back in the next batch
    return 0;
}

TEST(ExecutionQueueTest, TasksAnEarlyReturnDidNotReachComeBack) {
    Consumer consumer;
    zthread::ExecutionQueueId<Task> id;
    ASSERT_EQ(0, zthread::execution_queue_start(&id, nullptr, take_one_per_batch, &consumer));
    zthread::TaskOptions in_place = zthread::TASK_OPTIONS_INPLACE;
    for (int64_t i = 0; i < 5; ++i) {
        ASSERT_EQ(0, zthread::execution_queue_execute(id, Task{0, i, false}, in_place));
    }
    ASSERT_EQ(0, zthread::execution_queue_stop(id));
    ASSERT_EQ(0, zthread::execution_queue_join(id));
    EXPECT_EQ(1, consumer.stopped_calls.load());
    // Every task ran; a task the iterator stood on when the function returned is not repeated.
    std::vector<int64_t> sequences;
    for (const Task& t : consumer.executed) {
        sequences.push_back(t.sequence);
    }
    for (size_t i = 1; i < sequences.size(); ++i) {
        EXPECT_LT(sequences[i - 1], sequences[i]);
    }
    EXPECT_EQ(0, sequences.front());
    EXPECT_EQ(4, sequences.back());
}

struct BigTask {
    char payload[200];
    int64_t sequence;
};

int64_t g_big_sum = 0;

int consume_big(void*, zthread::TaskIterator<BigTask>& it) {
    for (; it; ++it) {
        g_big_sum += it->sequence + it->payload[199];
    }
    return 0;
}

TEST(ExecutionQueueTest, TasksLargerThanTheNodeAndBadArguments) {
    zthread::ExecutionQueueId<BigTask> id;
    ASSERT_EQ(0, zthread::execution_queue_start(&id, nullptr, consume_big, nullptr));
    for (int64_t i = 0; i < 100; ++i) {
        BigTask task{};
        task.payload[199] = 1;
        task.sequence = i;
        ASSERT_EQ(0, zthread::execution_queue_execute(id, task));
    }
    ASSERT_EQ(0, zthread::execution_queue_stop(id));
    ASSERT_EQ(0, zthread::execution_queue_join(id));
    EXPECT_EQ(4950 + 100, g_big_sum);

    uint64_t raw_id;
    EXPECT_EQ(EINVAL, zthread::ExecutionQueueBase::create(&raw_id, nullptr, nullptr, nullptr,
                                                          nullptr, nullptr));
    // Nodes and queues are all returned.
    EXPECT_EQ(0, zthread::execution_queue_running_task_count());
    EXPECT_EQ(0, zthread::execution_queue_count());
}

}  // namespace
