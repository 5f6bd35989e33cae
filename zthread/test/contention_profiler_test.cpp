#include "zthread/contention_profiler.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zthread/mutex.h"
#include "zthread/zthread.h"

namespace {

const char kHeader[] = "--- contention\ncycles/second=1000000000\n";

class ContentionProfilerTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/contention_profiler_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        _dir = pattern;
        FLAGS_contention_profile_dir = _dir;
    }
    void TearDown() override {
        const std::string command = "rm -rf '" + _dir + "'";
        EXPECT_EQ(0, system(command.c_str()));
    }

    std::string path(const std::string& name) const { return _dir + "/" + name; }

    std::string read(const std::string& name) const {
        std::ifstream in(path(name));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The sample lines of a profile, each from its " @" on.
    std::vector<std::string> sample_stacks(const std::string& name) const {
        const std::string text = read(name);
        EXPECT_EQ(0u, text.find(kHeader));
        std::istringstream lines(text.substr(text.find('\n', text.find('\n') + 1) + 1));
        std::string line;
        std::vector<std::string> stacks;
        while (std::getline(lines, line)) {
            const size_t at = line.find(" @ 0x");
            if (at == std::string::npos) {
                break;  // the memory map follows the samples
            }
            stacks.push_back(line.substr(at));
        }
        return stacks;
    }

    std::string _dir;
};

struct Contended {
    zthread::Mutex zmutex;
    std::mutex pmutex;
    int64_t zcounter = 0;
    int64_t pcounter = 0;
};

void* hammer_zmutex(void* arg) {
    Contended* c = static_cast<Contended*>(arg);
    for (int i = 0; i < 2000; ++i) {
        std::lock_guard<zthread::Mutex> guard(c->zmutex);
        ++c->zcounter;
        zthread_yield();
    }
    return nullptr;
}

TEST_F(ContentionProfilerTest, EmptyProfileIsTheHeaderAndTheMemoryMap) {
    ASSERT_TRUE(zthread::ContentionProfilerStart("empty.prof"));
    EXPECT_FALSE(zthread::ContentionProfilerStart("second.prof"));
    zthread::ContentionProfilerStop();
    const std::string text = read("empty.prof");
    EXPECT_EQ(0u, text.find(kHeader));
    EXPECT_NE(std::string::npos, text.find("[stack]"));  // a line of /proc/self/maps
    struct stat st;
    ASSERT_EQ(0, stat(path("empty.prof").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // Stopping again only logs.
    zthread::ContentionProfilerStop();
}

TEST_F(ContentionProfilerTest, NamesOutsideTheDirectoryAreRefused) {
    for (const char* name : {"", "../escape.prof", "sub/dir.prof", "/tmp/abs.prof", ".."}) {
        EXPECT_FALSE(zthread::ContentionProfilerStart(name)) << name;
    }
    EXPECT_FALSE(zthread::ContentionProfilerStart(nullptr));
    // A symbolic link planted under the name is not followed.
    const std::string target = path("target");
    { std::ofstream(target) << "untouched"; }
    ASSERT_EQ(0, symlink(target.c_str(), path("link.prof").c_str()));
    ASSERT_TRUE(zthread::ContentionProfilerStart("link.prof"));
    zthread::ContentionProfilerStop();
    EXPECT_EQ("untouched", read("target"));
}

TEST_F(ContentionProfilerTest, ContendedLocksBecomeSamplesMergedByStack) {
    ASSERT_TRUE(zthread::ContentionProfilerStart("busy.prof"));
    Contended c;
    std::vector<zthread_t> tids(8);
    for (zthread_t& tid : tids) {
        ASSERT_EQ(0, zthread_start_background(&tid, nullptr, hammer_zmutex, &c));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&c] {
            for (int i = 0; i < 2000; ++i) {
                std::lock_guard<std::mutex> guard(c.pmutex);
                ++c.pcounter;
                sched_yield();
            }
        });
    }
    for (zthread_t tid : tids) {
        ASSERT_EQ(0, zthread_join(tid, nullptr));
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // The collector hands samples over within a few of its 100 ms cycles.
    usleep(500000);
    zthread::ContentionProfilerStop();
    EXPECT_EQ(8 * 2000, c.zcounter);
    EXPECT_EQ(4 * 2000, c.pcounter);
    std::vector<std::string> stacks = sample_stacks("busy.prof");
    EXPECT_FALSE(stacks.empty());
    // Merged by stack: no stack appears twice.
    std::sort(stacks.begin(), stacks.end());
    EXPECT_EQ(stacks.end(), std::adjacent_find(stacks.begin(), stacks.end()));
}

#ifndef ZTHREAD_NO_MUTEX_HOOK
TEST_F(ContentionProfilerTest, ContendedPthreadMutexesAreSampledThroughTheHook) {
    ASSERT_TRUE(zthread::ContentionProfilerStart("pthread.prof"));
    std::mutex mutex;
    int64_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                std::lock_guard<std::mutex> guard(mutex);
                ++counter;
                sched_yield();
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    usleep(500000);
    zthread::ContentionProfilerStop();
    EXPECT_EQ(4 * 5000, counter);
    EXPECT_FALSE(sample_stacks("pthread.prof").empty());
}
#endif

}  // namespace
