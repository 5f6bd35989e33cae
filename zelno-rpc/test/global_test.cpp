// The one-time global initialisation and the by-name extension registries. Effects that happen
// once per process are checked in a fresh process each.

#include "zelno-rpc/global.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include "base/test/log_capture.h"

namespace zelno {
namespace rpc {
namespace {

// Runs `check` in a new process started afresh (not a fork of this one, whose initialisation may
// have run already) and expects it to hold.
#define EXPECT_IN_FRESH_PROCESS(check)                                                    \
    do {                                                                                 \
        ::testing::FLAGS_gtest_death_test_style = "threadsafe";                          \
        EXPECT_EXIT(_exit((check) ? 0 : 1), ::testing::ExitedWithCode(0), "");           \
    } while (0)

bool InitializesOnceFromEightThreads() {
    const int kThreads = 8;
    std::atomic<int> ready(0);
    std::atomic<bool> go(false);
    std::vector<GlobalExtensions*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!go.load() && std::chrono::steady_clock::now() < deadline) {
            }
            GlobalInitializeOrDie();
            seen[i] = g_ext;
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ready.load() < kThreads && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    const bool was_uninitialized = g_ext == nullptr;
    go.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    GlobalExtensions* const first = seen[0];
    for (GlobalExtensions* one : seen) {
        if (one == nullptr || one != first) {
            return false;
        }
    }
    GlobalInitializeOrDie();
    return was_uninitialized && g_ext == first;
}

TEST(GlobalTest, RunsOnceWhenCalledFromEightThreadsAtOnce) {
    EXPECT_IN_FRESH_PROCESS(InitializesOnceFromEightThreads());
}

bool DefaultSigpipeBecomesIgnored() {
    signal(SIGPIPE, SIG_DFL);
    GlobalInitializeOrDie();
    struct sigaction action;
    return sigaction(SIGPIPE, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

void ProgramsOwnHandler(int) {}

bool ProgramsSigpipeHandlerStays() {
    signal(SIGPIPE, ProgramsOwnHandler);
    GlobalInitializeOrDie();
    struct sigaction action;
    return sigaction(SIGPIPE, nullptr, &action) == 0 && action.sa_handler == ProgramsOwnHandler;
}

TEST(GlobalTest, BrokenPipesAreIgnoredUnlessTheProgramHandlesThem) {
    EXPECT_IN_FRESH_PROCESS(DefaultSigpipeBecomesIgnored());
    EXPECT_IN_FRESH_PROCESS(ProgramsSigpipeHandlerStays());
}

TEST(GlobalTest, ProtobufMessagesGoToTheFrameworkLog) {
    GlobalInitializeOrDie();
    base::LogCapture log;
    GOOGLE_LOG(WARNING) << "a protobuf warning";
    EXPECT_TRUE(log.contains("a protobuf warning"));
}

TEST(GlobalTest, RegistriesOfNamingServicesAndLoadBalancersAreProcessWide) {
    EXPECT_NE(nullptr, NamingServiceExtension());
    EXPECT_EQ(NamingServiceExtension(), NamingServiceExtension());
    EXPECT_EQ(LoadBalancerExtension(), LoadBalancerExtension());
}

struct Prototype {};

TEST(ExtensionTest, NamesAreFoundInAnyLetterCase) {
    Extension<const Prototype>* registry = Extension<const Prototype>::instance();
    static const Prototype rr, random, hidden;
    ASSERT_EQ(0, registry->Register("rr", &rr));
    ASSERT_EQ(0, registry->Register("random", &random));
    ASSERT_EQ(0, registry->Register("_hidden", &hidden));
    EXPECT_EQ(&rr, registry->Find("RR"));
    EXPECT_EQ(&hidden, registry->Find("_hidden"));
    EXPECT_EQ(nullptr, registry->Find(nullptr));
    EXPECT_EQ(nullptr, registry->Find("wrr"));

    base::LogCapture log;
    static const Prototype other;
    EXPECT_EQ(-1, registry->Register("RR", &other));
    EXPECT_TRUE(log.contains("\"RR\" was registered"));
    EXPECT_EQ(&rr, registry->Find("rr"));
    EXPECT_EQ(-1, registry->Register("zns", nullptr));
    EXPECT_TRUE(log.contains("instance to \"zns\" is NULL"));

    std::ostringstream listed;
    registry->List(listed, ' ');
    std::istringstream words(listed.str());
    std::set<std::string> names{std::istream_iterator<std::string>(words),
                                std::istream_iterator<std::string>()};
    EXPECT_EQ((std::set<std::string>{"rr", "random"}), names);
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
