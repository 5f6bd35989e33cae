#include "base/clock.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "base/last_changed_revision.h"

namespace base {
namespace {

TEST(ClockTest, ParsesCpuFrequencyAndTscFlags) {
    struct Case {
        const char* cpuinfo;
        int64_t hz;
        bool invariant;
    } cases[] = {
        {"processor\t: 0\ncpu MHz\t\t: 2400.000\nflags\t\t: fpu constant_tsc nonstop_tsc sse\n",
         2400000000LL, true},
        {"cpu MHz\t\t: 2394.4\nflags\t\t: constant_tsc\n", 2394400000LL, false},
        {"cpu MHz : 1000\n", 1000000000LL, false},
        {"cpu MHz : 3.1234567\n", 31234567LL, false},  // six or more fraction digits: no scaling
        {"model name : x\n", 0, false},
        // The flags must come after "flags".
        {"nonstop_tsc constant_tsc\nflags : fpu\ncpu MHz : 1.5\n", 1500000LL, false},
    };
    for (const Case& c : cases) {
        bool invariant = !c.invariant;
        EXPECT_EQ(c.hz, detail::parse_cpu_frequency(c.cpuinfo, &invariant)) << c.cpuinfo;
        EXPECT_EQ(c.invariant, invariant) << c.cpuinfo;
    }
}

TEST(ClockTest, CycleClockFallsBackToMonotonicWithoutInvariantCounter) {
    const int64_t saved = detail::invariant_cpu_freq.load();
    detail::invariant_cpu_freq.store(0);
    const int64_t before = monotonic_time_ns();
    const int64_t cpuwide = cpuwide_time_ns();
    const int64_t after = monotonic_time_ns();
    EXPECT_LE(before, cpuwide);
    EXPECT_LE(cpuwide, after);
    detail::invariant_cpu_freq.store(saved);
}

TEST(ClockTest, CycleClockAdvancesWithTheMonotonicClock) {
    const int64_t cpu_start = cpuwide_time_ns();
    const int64_t mono_start = monotonic_time_ns();
    timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    const int64_t cpu_elapsed = cpuwide_time_ns() - cpu_start;
    const int64_t mono_elapsed = monotonic_time_ns() - mono_start;
    EXPECT_GE(detail::invariant_cpu_freq.load(), 0);
    // Same rate within a wide margin: a wrong frequency would be off by a large factor.
    EXPECT_GT(cpu_elapsed, mono_elapsed / 2);
    EXPECT_LT(cpu_elapsed, mono_elapsed * 2);
}

TEST(ClockTest, TimespecConversions) {
    timespec ts = {1, 2500000000L};
    timespec_normalize(&ts);
    EXPECT_EQ(3, ts.tv_sec);
    EXPECT_EQ(500000000L, ts.tv_nsec);
    ts = {5, -1};
    timespec_normalize(&ts);
    EXPECT_EQ(4, ts.tv_sec);
    EXPECT_EQ(999999999L, ts.tv_nsec);

    EXPECT_EQ(1500000000LL, timespec_to_nanoseconds(timespec{1, 500000000L}));
    EXPECT_EQ(1500000LL, timespec_to_microseconds(timespec{1, 500000000L}));
    EXPECT_EQ(1500LL, timespec_to_milliseconds(timespec{1, 500000000L}));
    EXPECT_EQ(1LL, timespec_to_seconds(timespec{1, 500000000L}));
    EXPECT_EQ(2, microseconds_to_timespec(2000001).tv_sec);
    EXPECT_EQ(1000L, microseconds_to_timespec(2000001).tv_nsec);
    EXPECT_EQ(3, milliseconds_to_timespec(3004).tv_sec);
    EXPECT_EQ(4000000L, milliseconds_to_timespec(3004).tv_nsec);
    EXPECT_EQ(-1, nanoseconds_to_timespec(-1).tv_sec);
    timeval tv = microseconds_to_timeval(1234567);
    EXPECT_EQ(1, tv.tv_sec);
    EXPECT_EQ(234567, tv.tv_usec);

    const int64_t now_us = gettimeofday_us();
    const int64_t deadline_us = timespec_to_microseconds(milliseconds_from_now(500));
    EXPECT_GE(deadline_us, now_us + 500000);
    EXPECT_LT(deadline_us, now_us + 600000);
    EXPECT_GE(timespec_to_seconds(seconds_from_now(10)), gettimeofday_s() + 9);
}

TEST(ClockTest, UnitsAgree) {
    const int64_t ms = monotonic_time_ms();
    const int64_t us = monotonic_time_us();
    EXPECT_LE(ms, us / 1000);
    EXPECT_LE(us / 1000 - ms, 5);
    EXPECT_LE(gettimeofday_s(), gettimeofday_ms() / 1000);
    EXPECT_LE(cpuwide_time_s(), cpuwide_time_ms() / 1000);
}

// The revision names a commit of the checkout the build came from; zeros would hide which one.
TEST(ClockTest, RevisionNamesTheCommitOfTheCheckout) {
    const std::string revision = last_changed_revision();
    ASSERT_EQ(40u, revision.size());
    EXPECT_EQ(std::string::npos, revision.find_first_not_of("0123456789abcdef")) << revision;
    const std::string source_dir = TOVRA_SOURCE_DIR;
    struct stat git_entry;
    if (stat((source_dir + "/.git").c_str(), &git_entry) != 0) {
        EXPECT_EQ(std::string(40, '0'), revision) << "built outside a git checkout";
        return;
    }
    ASSERT_NE(std::string(40, '0'), revision) << "built from the checkout " << source_dir;
    if (system("command -v git >/dev/null 2>&1") != 0) {
        return;  // no git to ask which commits the checkout holds
    }
    const std::string command =
        "git -C '" + source_dir + "' cat-file -t " + revision + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    char type[32] = {};
    const size_t length = fread(type, 1, sizeof(type) - 1, pipe);
    pclose(pipe);
    EXPECT_EQ("commit\n", std::string(type, length)) << revision;
}

}  // namespace
}  // namespace base
