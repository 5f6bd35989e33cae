#include "base/tracked_objects.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/tracking_info.h"

namespace tracked_objects {
namespace {

class TrackedObjectsTest : public testing::Test {
protected:
    // Every test starts and ends with tracking off and no records (leaked, as other threads of
    // this process may still point at them).
    void SetUp() override { ThreadData::ShutdownSingleThreadedCleanup(true); }
    void TearDown() override { ThreadData::ShutdownSingleThreadedCleanup(true); }

    static std::vector<TaskSnapshot> TasksAt(int line) {
        ProcessDataSnapshot snapshot;
        ThreadData::Snapshot(false, &snapshot);
        std::vector<TaskSnapshot> found;
        for (const TaskSnapshot& task : snapshot.tasks) {
            if (task.birth.location.line_number == line) found.push_back(task);
        }
        return found;
    }
};

TEST_F(TrackedObjectsTest, LocationTexts) {
    EXPECT_EQ("Unknown@Unknown:-1", Location().ToString());
    std::string out;
    Location("f<int>", "file.cc", 12, nullptr).Write(false, true, &out);
    EXPECT_EQ("line[12] f&lt;int&gt; ", out);
    out.clear();
    Location("f", "file.cc", 3, nullptr).Write(true, false, &out);
    EXPECT_EQ("file.cc[3] ", out);
    EXPECT_NE(nullptr, GetProgramCounter());
}

TEST_F(TrackedObjectsTest, NothingIsTalliedWhileOff) {
    EXPECT_FALSE(ThreadData::TrackingStatus());
    EXPECT_EQ(nullptr, ThreadData::TallyABirthIfActive(Location("f", "file.cc", 1, nullptr)));
    base::TrackingInfo info(Location("f", "file.cc", 1, nullptr), base::TimeTicks());
    EXPECT_EQ(nullptr, info.birth_tally);
    EXPECT_TRUE(ThreadData::Now().is_null());
}

TEST_F(TrackedObjectsTest, BirthsStayAliveUntilTheyRun) {
    ASSERT_TRUE(ThreadData::InitializeAndSetTrackingStatus(ThreadData::PROFILING_ACTIVE));
    EXPECT_EQ(ThreadData::PROFILING_ACTIVE, ThreadData::status());
    const Location here("task", "file.cc", 101, nullptr);
    Births* births = nullptr;
    for (int i = 0; i < 3; ++i) births = ThreadData::TallyABirthIfActive(here);
    ASSERT_NE(nullptr, births);
    std::vector<TaskSnapshot> tasks = TasksAt(101);
    ASSERT_EQ(1u, tasks.size());
    EXPECT_EQ("Still_Alive", tasks[0].death_thread_name);
    EXPECT_EQ(3, tasks[0].death_data.count);
    ThreadData::TallyRunInAScopedRegionIfTracking(births, TrackedTime::FromMilliseconds(10),
                                                  TrackedTime::FromMilliseconds(15));
    tasks = TasksAt(101);
    ASSERT_EQ(1u, tasks.size());
    EXPECT_NE("Still_Alive", tasks[0].death_thread_name);
    EXPECT_EQ(5, tasks[0].death_data.run_duration_sum);
}

TEST_F(TrackedObjectsTest, DeathsKeepCountSumMaxAndASample) {
    DeathData data;
    data.RecordDeath(0, 5, 12345);
    data.RecordDeath(0, 7, 777);
    EXPECT_EQ(2, data.count());
    EXPECT_EQ(12, data.run_duration_sum());
    EXPECT_EQ(7, data.run_duration_max());
    EXPECT_TRUE(data.run_duration_sample() == 5 || data.run_duration_sample() == 7);
    data.ResetMax();
    EXPECT_EQ(0, data.run_duration_max());
    DeathDataSnapshot empty;
    EXPECT_EQ(-1, empty.count);
}

TEST_F(TrackedObjectsTest, WorkerRecordsAreReused) {
    ASSERT_TRUE(ThreadData::Initialize());
    ThreadData* first = nullptr;
    std::thread([&first] {
        first = ThreadData::Get();
        first->TallyABirth(Location("w", "file.cc", 202, nullptr));
    }).join();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(0u, first->thread_name().find("WorkerThread-"));
    ThreadData* second = nullptr;
    std::thread([&second] { second = ThreadData::Get(); }).join();
    EXPECT_EQ(first, second);
    EXPECT_EQ(1u, TasksAt(202).size());  // the tallies came along
}

TEST_F(TrackedObjectsTest, NamedThreadContext) {
    std::thread([] {
        ThreadData::InitializeThreadContext("named");
        EXPECT_EQ("named", ThreadData::Get()->thread_name());
    }).join();
}

}  // namespace
}  // namespace tracked_objects
