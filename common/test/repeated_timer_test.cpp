#include "common/repeated_timer.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/logging.h"
#include "common/free_memory_cleaner.h"
#include "common/test/test_wait.h"

DEFINE_int32(repeated_timer_test_interval_ms, 1000, "period of the test timer");

namespace tovrafs {
namespace {

// The owner counts its calls; while hold is set a call blocks until it is cleared.
struct Counter {
    void tick() {
        ++entered;
        while (hold.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ++calls;
    }
    std::atomic<int> entered{0};
    std::atomic<int> calls{0};
    std::atomic<bool> hold{false};
};

class CounterTimer : public RepeatedTimer<Counter> {
public:
    Counter* owner() const { return _owner; }
    int period_ms() const { return _timeout_ms; }
    int period_seen_by_first_run() const { return _first_run_period.load(); }
    // One firing served directly, as the timer machinery would.
    void fire() { run(); }

protected:
    void run_timer() override {
        int unset = -1;
        _first_run_period.compare_exchange_strong(unset, _timeout_ms);
        _owner->tick();
    }
    bool interval_changed() override {
        if (FLAGS_repeated_timer_test_interval_ms == _timeout_ms) {
            return false;
        }
        _timeout_ms = FLAGS_repeated_timer_test_interval_ms;
        return true;
    }

private:
    std::atomic<int> _first_run_period{-1};
};

// Collects log lines so tests can see what a call reported.
class CapturingSink : public logging::LogSink {
public:
    CapturingSink() : _previous(logging::SetLogSink(this)) {}
    ~CapturingSink() override { logging::SetLogSink(_previous); }
    bool OnLogMessage(int, const char*, int, const base::StringPiece& content) override {
        std::lock_guard<std::mutex> guard(_mutex);
        _text += content.as_string() + "\n";
        return true;
    }
    bool saw(const std::string& words) {
        std::lock_guard<std::mutex> guard(_mutex);
        return _text.find(words) != std::string::npos;
    }

private:
    logging::LogSink* _previous;
    std::mutex _mutex;
    std::string _text;
};

// join() in a helper thread, waited for with a bound; true when it returned in time.
bool join_within(CounterTimer* timer, int timeout_ms) {
    std::atomic<bool> returned(false);
    std::thread joiner([&]() {
        timer->join();
        returned = true;
    });
    if (!wait_until([&]() { return returned.load(); }, timeout_ms)) {
        joiner.detach();  // the test fails; the process ends soon after
        return false;
    }
    joiner.join();
    return true;
}

TEST(RepeatedTimerTest, ChangedIntervalFlagAppliesAfterTheNextRun) {
    gflags::FlagSaver saver;
    FLAGS_repeated_timer_test_interval_ms = 200;
    Counter counter;
    CounterTimer timer;
    ASSERT_EQ(0, timer.init(&counter, FLAGS_repeated_timer_test_interval_ms));
    EXPECT_EQ(&counter, timer.owner());
    FLAGS_repeated_timer_test_interval_ms = 5;  // changed before the first firing
    timer.start();
    // At the old period twenty runs would take four seconds; the new one is picked up after the
    // first run.
    EXPECT_TRUE(wait_until([&]() { return counter.calls.load() >= 20; }, 3000));
    EXPECT_EQ(200, timer.period_seen_by_first_run());
    EXPECT_EQ(5, timer.period_ms());
    timer.destroy();
    EXPECT_TRUE(join_within(&timer, 5000));
    EXPECT_EQ(nullptr, timer.owner());
}

TEST(RepeatedTimerTest, JoinWaitsForTheRunInProgressAndNoRunFollows) {
    Counter counter;
    counter.hold = true;
    CounterTimer timer;
    ASSERT_EQ(0, timer.init(&counter, 5));
    timer.start();
    ASSERT_TRUE(wait_until([&]() { return counter.entered.load() == 1; }));
    timer.destroy();

    std::atomic<bool> joined(false);
    std::thread joiner([&]() {
        timer.join();
        joined = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(joined.load());  // the run is still inside the owner
    counter.hold = false;
    const bool returned = wait_until([&]() { return joined.load(); });
    EXPECT_TRUE(returned);
    if (!returned) {
        joiner.detach();
        return;
    }
    joiner.join();
    EXPECT_EQ(1, counter.calls.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // several periods
    EXPECT_EQ(1, counter.entered.load());
}

TEST(RepeatedTimerTest, DestroyCancelsAPendingFiring) {
    Counter counter;
    CounterTimer timer;
    ASSERT_EQ(0, timer.init(&counter, 60000));
    timer.start();
    timer.destroy();
    EXPECT_TRUE(join_within(&timer, 5000));
    EXPECT_EQ(0, counter.entered.load());
}

TEST(RepeatedTimerTest, JoinBeforeDestroyAndTwiceOnlyLog) {
    Counter counter;
    CounterTimer timer;
    ASSERT_EQ(0, timer.init(&counter, 60000));
    {
        CapturingSink sink;
        EXPECT_TRUE(join_within(&timer, 5000));
        EXPECT_TRUE(sink.saw("should not be joined, not be destroyed yet"));
    }
    EXPECT_EQ(&counter, timer.owner());  // still usable: not joined
    timer.destroy();
    EXPECT_TRUE(join_within(&timer, 5000));
    EXPECT_EQ(nullptr, timer.owner());
    CapturingSink sink;
    EXPECT_TRUE(join_within(&timer, 5000));
    EXPECT_TRUE(sink.saw("join repeatedly"));
}

TEST(RepeatedTimerTest, RunAfterDestroyDoesNotCallTheOwner) {
    Counter counter;
    CounterTimer timer;
    ASSERT_EQ(0, timer.init(&counter, 60000));
    timer.destroy();
    {
        CapturingSink sink;
        timer.fire();
        EXPECT_TRUE(sink.saw("run timer after destory"));
    }
    EXPECT_EQ(0, counter.entered.load());
    EXPECT_TRUE(join_within(&timer, 5000));
}

TEST(RepeatedTimerTest, NeverInitialisedTimerNeedsNoDestroy) {
    CounterTimer timer;
    EXPECT_EQ(nullptr, timer.owner());
    EXPECT_EQ(-1, timer.period_ms());
}

TEST(FreeMemoryCleanerTest, StartsAndRefusesANonPositiveInterval) {
    gflags::FlagSaver saver;
    FreeMemoryCleaner* cleaner = FreeMemoryCleaner::GetInstance();
    EXPECT_EQ(cleaner, FreeMemoryCleaner::GetInstance());
    EXPECT_EQ(0, cleaner->start());  // first pass one minute away; the singleton lives on
    for (const char* value : {"0", "-5"}) {
        EXPECT_EQ("",
                  gflags::SetCommandLineOption("tovrafs_release_free_memory_interval_s", value));
    }
    EXPECT_EQ(60, FLAGS_tovrafs_release_free_memory_interval_s);
    cleaner->release_free_memory();  // harmless without tcmalloc, and callable directly
}

}  // namespace
}  // namespace tovrafs
