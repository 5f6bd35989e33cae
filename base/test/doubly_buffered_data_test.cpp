#include "base/containers/doubly_buffered_data.h"

#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

typedef base::DoublyBufferedData<std::vector<int>> IntList;

// Polls condition for up to ten seconds; every wait in these tests is bounded by it.
bool WaitUntil(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

size_t Append(std::vector<int>& list, int value) {
    list.push_back(value);
    return list.size();
}

std::vector<int> ReadAll(IntList& data) {
    IntList::ScopedPtr ptr;
    EXPECT_EQ(0, data.Read(&ptr));
    return *ptr;
}

// True when both copies are equal: the first call of a modification sees the background copy and
// the foreground; returning 0 then changes nothing.
bool CopiesAreEqual(IntList& data) {
    bool equal = false;
    EXPECT_EQ(0u, data.ModifyWithForeground([&](std::vector<int>& copy, const std::vector<int>& other) {
        equal = copy == other;
        return 0;
    }));
    return equal;
}

TEST(DoublyBufferedDataTest, ModifyChangesBothCopies) {
    IntList data;
    EXPECT_TRUE(ReadAll(data).empty());
    EXPECT_EQ(1u, data.Modify(Append, 7));
    EXPECT_EQ(2u, data.Modify(Append, 8));
    EXPECT_EQ((std::vector<int>{7, 8}), ReadAll(data));
    EXPECT_EQ((std::vector<int>{7, 8}), data.UnsafeRead());
    EXPECT_TRUE(CopiesAreEqual(data));
    std::vector<int> seen_by_other_thread;
    std::thread([&] { seen_by_other_thread = ReadAll(data); }).join();
    EXPECT_EQ((std::vector<int>{7, 8}), seen_by_other_thread);
}

TEST(DoublyBufferedDataTest, FailedFirstCallChangesNothing) {
    IntList data;
    data.Modify(Append, 1);
    const std::vector<int>* foreground = &data.UnsafeRead();
    int calls = 0;
    EXPECT_EQ(0u, data.Modify([&](std::vector<int>& list) {
        ++calls;
        list.push_back(99);  // a change in the background copy, reported as a failure
        return false;
    }));
    EXPECT_EQ(1, calls);
    EXPECT_EQ(foreground, &data.UnsafeRead());
    EXPECT_EQ((std::vector<int>{1}), ReadAll(data));
}

TEST(DoublyBufferedDataTest, ReturnsWhatTheSecondCallReturned) {
    IntList data;
    int calls = 0;
    EXPECT_EQ(5u, data.Modify([&](std::vector<int>&, int a, int b) {
        return static_cast<size_t>(++calls == 1 ? a : b);
    }, 3, 5));
    EXPECT_EQ(1u, data.Modify([](std::vector<int>& list) { return true; }));
}

TEST(DoublyBufferedDataTest, ModifyWithForegroundSeesTheOtherCopy) {
    IntList data;
    data.Modify(Append, 1);
    std::vector<std::vector<int>> others;
    data.ModifyWithForeground([&](std::vector<int>& copy, const std::vector<int>& other) {
        others.push_back(other);
        if (others.size() == 1) {
            copy.push_back(2);
        } else {
            copy = other;
        }
        return true;
    });
    ASSERT_EQ(2u, others.size());
    EXPECT_EQ((std::vector<int>{1}), others[0]);
    EXPECT_EQ((std::vector<int>{1, 2}), others[1]);
    EXPECT_EQ((std::vector<int>{1, 2}), ReadAll(data));
    EXPECT_TRUE(CopiesAreEqual(data));
}

TEST(DoublyBufferedDataTest, ModifyWaitsForReadThatBeganBefore) {
    IntList data;
    data.Modify(Append, 1);
    std::atomic<bool> reading(false);
    std::atomic<bool> release(false);
    std::atomic<bool> modified(false);
    std::vector<int> seen_during_modify;
    std::thread reader([&] {
        IntList::ScopedPtr ptr;
        ASSERT_EQ(0, data.Read(&ptr));
        reading = true;
        WaitUntil([&] { return release.load(); });
        seen_during_modify = *ptr;
    });
    ASSERT_TRUE(WaitUntil([&] { return reading.load(); }));
    const std::vector<int>* old_foreground = &data.UnsafeRead();
    std::thread writer([&] {
        data.Modify(Append, 2);
        modified = true;
    });
    // The writer has switched copies but cannot finish while the read lasts.
    ASSERT_TRUE(WaitUntil([&] { return &data.UnsafeRead() != old_foreground; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(modified.load());
    release = true;
    reader.join();
    ASSERT_TRUE(WaitUntil([&] { return modified.load(); }));
    writer.join();
    EXPECT_EQ((std::vector<int>{1}), seen_during_modify);
    EXPECT_EQ((std::vector<int>{1, 2}), ReadAll(data));
}

TEST(DoublyBufferedDataTest, ExitedReadersAreForgotten) {
    IntList data;
    for (int i = 0; i < 8; ++i) {
        std::thread([&] { ReadAll(data); }).join();
    }
    // Waiting on a wrapper of an exited thread would touch freed memory.
    EXPECT_EQ(1u, data.Modify(Append, 1));
}

TEST(DoublyBufferedDataTest, NewObjectWithReusedKeyRegistersLiveReadersAgain) {
    std::atomic<int> step(0);
    std::vector<int> first_seen;
    std::vector<int> second_seen;
    auto first = std::make_unique<IntList>();
    first->Modify(Append, 1);
    std::unique_ptr<IntList> second;
    std::thread reader([&] {
        first_seen = ReadAll(*first);
        step = 1;
        WaitUntil([&] { return step.load() == 2; });
        second_seen = ReadAll(*second);
        step = 3;
    });
    ASSERT_TRUE(WaitUntil([&] { return step.load() == 1; }));
    first.reset();
    second = std::make_unique<IntList>();
    second->Modify(Append, 2);
    step = 2;
    ASSERT_TRUE(WaitUntil([&] { return step.load() == 3; }));
    reader.join();
    EXPECT_EQ((std::vector<int>{1}), first_seen);
    EXPECT_EQ((std::vector<int>{2}), second_seen);
    EXPECT_EQ(2u, second->Modify(Append, 3));
}

TEST(DoublyBufferedDataTest, ThreadsExitWhileObjectIsDestroyed) {
    for (int round = 0; round < 50; ++round) {
        auto data = std::make_unique<IntList>();
        std::atomic<int> ready(0);
        std::atomic<bool> go(false);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&] {
                ReadAll(*data);
                ++ready;
                WaitUntil([&] { return go.load(); });
            });
        }
        ASSERT_TRUE(WaitUntil([&] { return ready.load() == 4; }));
        go = true;
        data.reset();
        for (std::thread& t : threads) {
            t.join();
        }
    }
}

struct ReadCounter {
    int reads;
};

TEST(DoublyBufferedDataTest, TlsIsPerThreadAndLastsAcrossReads) {
    base::DoublyBufferedData<int, ReadCounter> data;
    auto read_three_times = [&] {
        for (int i = 0; i < 3; ++i) {
            base::DoublyBufferedData<int, ReadCounter>::ScopedPtr ptr;
            ASSERT_EQ(0, data.Read(&ptr));
            ++ptr.tls().reads;
        }
        base::DoublyBufferedData<int, ReadCounter>::ScopedPtr ptr;
        ASSERT_EQ(0, data.Read(&ptr));
        EXPECT_EQ(3, ptr.tls().reads);
    };
    read_three_times();
    std::thread(read_three_times).join();
}

// A copy as large as a block puts each object in its own block of every thread's table, so a
// few dozen objects grow the table past its first 32 blocks.
struct Page {
    char bytes[4096];
    int value;
};

TEST(DoublyBufferedDataTest, ManyObjectsInOneThread) {
    const int kObjects = 40;
    std::vector<std::unique_ptr<base::DoublyBufferedData<Page>>> objects;
    for (int i = 0; i < kObjects; ++i) {
        objects.push_back(std::make_unique<base::DoublyBufferedData<Page>>());
        objects.back()->Modify([i](Page& page) {
            page.value = i;
            return true;
        });
    }
    std::thread([&] {
        for (int i = 0; i < kObjects; ++i) {
            base::DoublyBufferedData<Page>::ScopedPtr ptr;
            ASSERT_EQ(0, objects[i]->Read(&ptr));
            EXPECT_EQ(i, ptr->value);
        }
    }).join();
}

// Every field holds the version of the modification that wrote it: a torn read shows two.
struct Versioned {
    uint64_t fields[16];
};

bool SetVersion(Versioned& copy, uint64_t version) {
    for (uint64_t& field : copy.fields) {
        field = version;
    }
    return true;
}

TEST(DoublyBufferedDataStressTest, ReadersNeverSeeATornValue) {
    // TOVRA_STRESS=1 asks for the long run.
    const bool is_long = getenv("TOVRA_STRESS") != nullptr;
    const uint64_t kModifications = is_long ? 2000000 : 3000;
    const int kReaders = 8;
    base::DoublyBufferedData<Versioned> data;
    std::atomic<bool> stop(false);
    std::atomic<int> started(0);
    std::atomic<uint64_t> torn(0);
    std::atomic<uint64_t> went_back(0);
    std::atomic<int> failed_reads(0);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&] {
            uint64_t last = 0;
            bool is_first = true;
            while (!stop.load(std::memory_order_relaxed)) {
                Versioned seen;
                {
                    base::DoublyBufferedData<Versioned>::ScopedPtr ptr;
                    if (data.Read(&ptr) != 0) {
                        ++failed_reads;
                        return;
                    }
                    seen = *ptr;
                }
                for (uint64_t field : seen.fields) {
                    if (field != seen.fields[0]) {
                        ++torn;
                    }
                }
                if (seen.fields[0] < last) {
                    ++went_back;
                }
                last = seen.fields[0];
                if (is_first) {
                    is_first = false;
                    ++started;
                }
                // Readers that re-lock at once would keep an unfair mutex from the writer for
                // long stretches; real readers do some work between reads.
                for (int spin = 0; spin < 32; ++spin) {
#if defined(__x86_64__) || defined(__i386__)
                    __builtin_ia32_pause();
#endif
                }
            }
        });
    }
    const bool all_started =
        WaitUntil([&] { return started.load() + failed_reads.load() == kReaders; });
    for (uint64_t version = 1; all_started && version <= kModifications; ++version) {
        if (version % 2 == 0) {
            data.Modify(SetVersion, version);
        } else {
            data.ModifyWithForeground([](Versioned& copy, const Versioned& other, uint64_t v) {
                // The second call copies the first call's result.
                return other.fields[0] == v ? (copy = other, true) : SetVersion(copy, v);
            }, version);
        }
    }
    stop = true;
    for (std::thread& t : readers) {
        t.join();
    }
    ASSERT_TRUE(all_started);
    EXPECT_EQ(0, failed_reads.load());
    EXPECT_EQ(0u, torn.load());
    EXPECT_EQ(0u, went_back.load());
    EXPECT_EQ(kModifications, data.UnsafeRead().fields[15]);
}

}  // namespace
