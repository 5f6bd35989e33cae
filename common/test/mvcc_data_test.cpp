#include "common/mvcc_data.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovrafs {
namespace {

// Counts the live objects so that the tests see exactly when a version is destroyed.
struct Tracked {
    static std::atomic<int> live;
    explicit Tracked(int v) : value(v) { ++live; }
    ~Tracked() { --live; }
    int value;
};
std::atomic<int> Tracked::live{0};

TEST(MvccDataTest, SnapshotOutlivesNewerVersionAndHolder) {
    MvccData<Tracked>::ScopedPtr old_snapshot;
    {
        MvccData<Tracked> data(new Tracked(1));
        data.read(&old_snapshot);
        data.write(new Tracked(2));
        EXPECT_EQ(2, Tracked::live.load());

        MvccData<Tracked>::ScopedPtr fresh;
        data.read(&fresh);
        EXPECT_EQ(1, old_snapshot->value);
        EXPECT_EQ(2, fresh->value);
    }
    // The holder and the second version are gone; the first lives while its snapshot does.
    EXPECT_EQ(1, Tracked::live.load());
    EXPECT_EQ(1, old_snapshot->value);
    old_snapshot.reset();
    EXPECT_EQ(0, Tracked::live.load());
    EXPECT_FALSE(old_snapshot);
}

TEST(MvccDataTest, ReadReleasesWhatThePointerHeld) {
    MvccData<Tracked> data(new Tracked(1));
    MvccData<Tracked>::ScopedPtr snapshot;
    data.read(&snapshot);
    data.write(new Tracked(2));
    EXPECT_EQ(2, Tracked::live.load());
    data.read(&snapshot);
    EXPECT_EQ(1, Tracked::live.load());
    EXPECT_EQ(2, snapshot->value);

    MvccData<Tracked>::ScopedPtr copy(snapshot);
    copy = copy;
    snapshot = MvccData<Tracked>::ScopedPtr();
    EXPECT_EQ(2, copy->value);
}

TEST(MvccDataTest, ConcurrentReadersAndWriterDestroyEveryVersion) {
    {
        MvccData<Tracked> data(new Tracked(0));
        std::atomic<bool> stop{false};
        std::vector<std::thread> readers;
        for (int t = 0; t < 4; ++t) {
            readers.emplace_back([&] {
                MvccData<Tracked>::ScopedPtr snapshot;
                int last = -1;
                while (!stop.load()) {
                    data.read(&snapshot);
                    EXPECT_GE(snapshot->value, last);
                    last = snapshot->value;
                }
            });
        }
        for (int v = 1; v <= 2000; ++v) {
            data.write(new Tracked(v));
        }
        stop = true;
        for (std::thread& t : readers) {
            t.join();
        }
    }
    EXPECT_EQ(0, Tracked::live.load());
}

}  // namespace
}  // namespace tovrafs
