#include "zvar/reducer.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "base/test/log_capture.h"
#include "zvar/recorder.h"

namespace zvar {
namespace {

const int kThreads = 8;
const int kAdditionsPerThread = 1000000;

template <typename Work>
void RunThreads(int count, const Work& work) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back(work, i);
    }
    for (std::thread& t : threads) {
        t.join();
    }
}

TEST(ReducerTest, ManyThreadsGiveExactResultsAlsoAfterTheyExit) {
    Adder<int64_t> adder;
    IntRecorder recorder;
    std::atomic<int> finished(0);
    std::atomic<bool> release(false);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kAdditionsPerThread; ++i) {
                adder << 1;
                recorder << (i % 7) - t;
            }
            finished.fetch_add(1);
            while (!release.load()) {
                std::this_thread::yield();
            }
        });
    }
    int64_t expected_sum = 0;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < 7; ++i) {
            const int64_t occurrences = kAdditionsPerThread / 7 + (i < kAdditionsPerThread % 7);
            expected_sum += occurrences * (i - t);
        }
    }
    while (finished.load() < kThreads) {
        std::this_thread::yield();
    }
    // Values still in the writers' own slots.
    EXPECT_EQ(int64_t(kThreads) * kAdditionsPerThread, adder.get_value());
    EXPECT_EQ(int64_t(kThreads) * kAdditionsPerThread, recorder.get_value().num);
    EXPECT_EQ(expected_sum, recorder.get_value().sum);

    release.store(true);
    for (std::thread& t : threads) {
        t.join();
    }
    // Values folded in by the exiting threads.
    EXPECT_EQ(int64_t(kThreads) * kAdditionsPerThread, adder.get_value());
    EXPECT_EQ(int64_t(kThreads) * kAdditionsPerThread, recorder.get_value().num);
    EXPECT_EQ(expected_sum, recorder.get_value().sum);
}

TEST(ReducerTest, AdderMaxerDescribeAndTypes) {
    Adder<int64_t> signed_adder("reducer_signed_adder");
    Adder<uint64_t> unsigned_adder("reducer_unsigned_adder");
    Maxer<int64_t> maxer("reducer_maxer");
    RunThreads(2, [&](int i) {
        signed_adder << (i == 0 ? 5 : -3);
        unsigned_adder << 4;
        maxer << (i == 0 ? -5 : -7);
    });
    std::string type;
    EXPECT_EQ("2", Variable::describe_exposed("reducer_signed_adder", false, DISPLAY_ON_ALL, &type));
    EXPECT_EQ("gauge", type);
    EXPECT_EQ("8",
              Variable::describe_exposed("reducer_unsigned_adder", false, DISPLAY_ON_ALL, &type));
    EXPECT_EQ("counter", type);
    // The identity of a maximum is 0, so only negative values read 0.
    EXPECT_EQ("0", Variable::describe_exposed("reducer_maxer", false, DISPLAY_ON_ALL, &type));
    EXPECT_EQ("gauge", type);
    maxer << 9 << 3;
    EXPECT_EQ(9, maxer.get_value());
}

TEST(ReducerTest, OnlyExposedAddersKeepATrend) {
    Adder<int64_t> adder("trend_adder");
    Maxer<int64_t> maxer("trend_maxer");
    IntRecorder recorder("trend", "recorder");
    Adder<int64_t> hidden;
    SeriesOptions options;
    options.test_only = true;
    std::ostringstream os;
    EXPECT_EQ(0, adder.describe_series(os, options));
    EXPECT_EQ(1, maxer.describe_series(os, options));
    EXPECT_EQ(1, recorder.describe_series(os, options));
    EXPECT_EQ(1, hidden.describe_series(os, options));
    EXPECT_TRUE(os.str().empty());
}

TEST(ReducerTest, ResetRacingWithWritersLosesNothing) {
    Adder<int64_t> adder;
    std::atomic<bool> stop(false);
    int64_t taken = 0;
    std::thread resetter([&] {
        while (!stop.load()) {
            taken += adder.reset();
        }
    });
    RunThreads(4, [&](int) {
        for (int i = 0; i < 200000; ++i) {
            adder << 1;
        }
    });
    stop.store(true);
    resetter.join();
    EXPECT_EQ(4 * 200000, taken + adder.get_value());
}

TEST(ReducerTest, ANewAdderOnARecycledIdStartsFromZero) {
    std::unique_ptr<Adder<int64_t>> old_adder(new Adder<int64_t>);
    *old_adder << 5;  // this thread's agent now holds 5
    old_adder.reset();
    Adder<int64_t> fresh;  // receives the freed id
    fresh << 1;
    EXPECT_EQ(1, fresh.get_value());
}

struct DummyAgent {
    int value = 0;
};

TEST(AgentGroupTest, IdsAreReusedLastFreedFirst) {
    typedef detail::AgentGroup<DummyAgent> Group;
    std::vector<detail::AgentId> ids;
    for (int i = 0; i < 10; ++i) {
        ids.push_back(Group::create_new_agent());
    }
    ASSERT_EQ(0, Group::destroy_agent(ids[5]));
    ASSERT_EQ(0, Group::destroy_agent(ids[9]));
    EXPECT_EQ(ids[9], Group::create_new_agent());
    EXPECT_EQ(ids[5], Group::create_new_agent());
    EXPECT_EQ(ids[9] + 1, Group::create_new_agent());

    errno = 0;
    EXPECT_EQ(-1, Group::destroy_agent(-1));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(ids[9] + 2, Group::create_new_agent());  // the refused id did not enter the queue

    // One block covers ELEMENTS_PER_BLOCK consecutive ids of a thread.
    EXPECT_EQ(nullptr, Group::get_tls_agent(200));
    DummyAgent* agent = Group::get_or_create_tls_agent(200);
    ASSERT_NE(nullptr, agent);
    EXPECT_EQ(agent, Group::get_tls_agent(200));
    EXPECT_EQ(nullptr, Group::get_tls_agent(200 + Group::ELEMENTS_PER_BLOCK * 3));
}

TEST(IntRecorderTest, DescribesTheAverage) {
    const struct {
        std::vector<int64_t> values;
        const char* text;
    } cases[] = {
        {{}, "0"},
        {{0, 0, 1, 2}, "0.75"},
        {{1, 2, 2, 3}, "2"},
        {{-1, -2}, "-1"},
    };
    for (const auto& c : cases) {
        IntRecorder recorder;
        for (int64_t v : c.values) {
            recorder << v;
        }
        std::ostringstream os;
        recorder.describe(os, false);
        EXPECT_EQ(c.text, os.str());
    }
}

TEST(IntRecorderTest, ClampsValuesOutsideThirtyTwoBitsWithAWarning) {
    IntRecorder named("", "rec");
    {
        base::LogCapture capture;
        named << 3000000000LL;
        EXPECT_TRUE(capture.contains("Input=3000000000 to `rec' overflows")) << capture.text();
    }
    EXPECT_EQ(std::numeric_limits<int32_t>::max(), named.get_value().sum);

    IntRecorder debug_named;
    debug_named.set_debug_name("my_debug");
    {
        base::LogCapture capture;
        debug_named << -3000000000LL;
        EXPECT_TRUE(capture.contains("Input=-3000000000 to `my_debug' underflows"));
    }

    IntRecorder anonymous;
    {
        base::LogCapture capture;
        anonymous << -3000000000LL;
        std::ostringstream address;
        address << static_cast<const void*>(&anonymous);
        EXPECT_TRUE(capture.contains("Input=-3000000000 to IntRecorder(" + address.str() +
                                     ") underflows"))
            << capture.text();
    }
    EXPECT_EQ(std::numeric_limits<int32_t>::min(), anonymous.get_value().sum);
}

TEST(IntRecorderTest, ThreadWordMovesToGlobalBeforeAFieldOverflows) {
    IntRecorder big;
    const int64_t max32 = std::numeric_limits<int32_t>::max();
    for (int i = 0; i < 4097; ++i) {
        big << max32;
    }
    EXPECT_EQ(4097, big.get_value().num);
    EXPECT_EQ(4097 * max32, big.get_value().sum);

    IntRecorder negative;
    for (int i = 0; i < 4097; ++i) {
        negative << std::numeric_limits<int32_t>::min();
    }
    EXPECT_EQ(4097 * int64_t(std::numeric_limits<int32_t>::min()), negative.get_value().sum);

    IntRecorder many;
    for (int i = 0; i < 1048576; ++i) {
        many << 0;
    }
    EXPECT_EQ(1048576, many.get_value().num);
    EXPECT_EQ(0, many.get_value().sum);
}

TEST(IntRecorderTest, PackedWordRoundTrips) {
    const int64_t sums[] = {0, 1, -1, 8796093022207LL, -8796093022208LL};
    for (int64_t sum : sums) {
        const uint64_t word = (uint64_t(3) << IntRecorder::SUM_BIT_WIDTH) |
                              (uint64_t(sum) & IntRecorder::MAX_SUM_PER_THREAD);
        Stat stat;
        IntRecorder::AddToStat()(stat, word);
        EXPECT_EQ(sum, stat.sum);
        EXPECT_EQ(3, stat.num);
    }
}

}  // namespace
}  // namespace zvar
