#include "base/memory/at_exit.h"

#include <string>

#include <gtest/gtest.h>

namespace {

std::string g_trace;

void Append(void* letter) { g_trace += *static_cast<const char*>(letter); }

const char kA = 'A';
const char kB = 'B';
const char kC = 'C';

void* Tag(const char& letter) { return const_cast<char*>(&letter); }

TEST(AtExitManagerTest, RunsNewestFirstWhenDestroyed) {
    g_trace.clear();
    {
        base::AtExitManager manager;
        base::AtExitManager::RegisterCallback(Append, Tag(kA));
        base::AtExitManager::RegisterCallback(Append, Tag(kB));
        base::AtExitManager::RegisterTask(base::Bind(Append, Tag(kC)));
        EXPECT_EQ("", g_trace);
    }
    EXPECT_EQ("CBA", g_trace);
}

TEST(AtExitManagerTest, ProcessCallbacksNowEmptiesTheStack) {
    g_trace.clear();
    base::AtExitManager manager;
    base::AtExitManager::RegisterCallback(Append, Tag(kA));
    base::AtExitManager::RegisterCallback(Append, Tag(kB));
    base::AtExitManager::ProcessCallbacksNow();
    EXPECT_EQ("BA", g_trace);
    base::AtExitManager::ProcessCallbacksNow();
    EXPECT_EQ("BA", g_trace);
}

TEST(AtExitManagerTest, ShadowingManagerKeepsItsOwnTasks) {
    g_trace.clear();
    base::AtExitManager outer;
    base::AtExitManager::RegisterCallback(Append, Tag(kA));
    {
        base::AtExitManager inner(true);
        base::AtExitManager::RegisterCallback(Append, Tag(kB));
    }
    EXPECT_EQ("B", g_trace);
    base::AtExitManager::RegisterCallback(Append, Tag(kC));
    base::AtExitManager::ProcessCallbacksNow();
    EXPECT_EQ("BCA", g_trace);
}

TEST(AtExitManagerTest, WithoutManagerCallbacksAreDropped) {
    g_trace.clear();
    base::AtExitManager::RegisterCallback(Append, Tag(kA));
    base::AtExitManager::ProcessCallbacksNow();
    {
        base::AtExitManager manager;
    }
    EXPECT_EQ("", g_trace);
}

TEST(CallbackTest, CopiesShareTheBoundState) {
    base::Callback<void()> empty;
    EXPECT_TRUE(empty.is_null());
    base::Callback<void()> callback = base::Bind(Append, Tag(kA));
    base::Callback<void()> copy = callback;
    EXPECT_TRUE(copy.Equals(callback));
    EXPECT_FALSE(callback.Equals(base::Bind(Append, Tag(kA))));
    g_trace.clear();
    copy.Run();
    callback.Reset();
    EXPECT_TRUE(callback.is_null());
    copy.Run();
    EXPECT_EQ("AA", g_trace);
}

}  // namespace
