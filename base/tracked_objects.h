// tracked_objects: a per-thread registry of where work items are created ("births", counted per
// location) and how they ran ("deaths": queueing and running times in milliseconds, with count,
// sums, maxima and one uniformly sampled pair). Snapshot() walks every thread's record and
// returns plain copies.
//
// Tracking starts with ThreadData::Initialize(), which nothing in the mount client calls itself;
// PlatformThread::SetName (base/threading/platform_thread.h) sets up the naming thread's record
// through InitializeThreadContext. Each thread's record lives in a thread-local slot; only its
// owner changes its maps (snapshots lock them), so counts read meanwhile may be mid-update.
// Records are never freed except by ShutdownSingleThreadedCleanup (tests).

#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "base/location.h"
#include "base/memory/lazy_instance.h"
#include "base/process_handle.h"
#include "base/profiler/alternate_timer.h"
#include "base/profiler/tracked_time.h"
#include "base/synchronization/lock.h"
#include "base/threading/thread_local_storage.h"

namespace base {
struct TrackingInfo;
}

namespace tracked_objects {

class ThreadData;

// A location and the thread that created items there.
class BirthOnThread {
public:
    BirthOnThread(const Location& location, const ThreadData& current);

    const Location location() const { return location_; }
    const ThreadData* birth_thread() const { return birth_thread_; }

private:
    const Location location_;
    const ThreadData* const birth_thread_;

    BirthOnThread(const BirthOnThread&) = delete;
    BirthOnThread& operator=(const BirthOnThread&) = delete;
};

struct BirthOnThreadSnapshot {
    BirthOnThreadSnapshot();
    explicit BirthOnThreadSnapshot(const BirthOnThread& birth);
    ~BirthOnThreadSnapshot();

    LocationSnapshot location;
    std::string thread_name;
};

// The number of items created at one location by one thread.
class Births : public BirthOnThread {
public:
    Births(const Location& location, const ThreadData& current);

    int birth_count() const { return birth_count_; }
    void RecordBirth() { ++birth_count_; }
    void ForgetBirth() { --birth_count_; }
    void Clear() { birth_count_ = 0; }

private:
    int birth_count_;
};

// The runs of items of one birth on one thread.
class DeathData {
public:
    DeathData();
    explicit DeathData(int count);

    // Counts one run (the count stops at 2147483647) and keeps the pair as the sample with
    // probability 1/count.
    void RecordDeath(int32_t queue_duration, int32_t run_duration, int random_number);

    int count() const { return count_; }
    int32_t run_duration_sum() const { return run_duration_sum_; }
    int32_t run_duration_max() const { return run_duration_max_; }
    int32_t run_duration_sample() const { return run_duration_sample_; }
    int32_t queue_duration_sum() const { return queue_duration_sum_; }
    int32_t queue_duration_max() const { return queue_duration_max_; }
    int32_t queue_duration_sample() const { return queue_duration_sample_; }

    void ResetMax();
    void Clear();

private:
    int count_;
    int32_t run_duration_sum_;
    int32_t queue_duration_sum_;
    int32_t run_duration_max_;
    int32_t queue_duration_max_;
    int32_t run_duration_sample_;
    int32_t queue_duration_sample_;
};

struct DeathDataSnapshot {
    DeathDataSnapshot();
    explicit DeathDataSnapshot(const DeathData& death_data);
    ~DeathDataSnapshot();

    int count;
    int32_t run_duration_sum;
    int32_t run_duration_max;
    int32_t run_duration_sample;
    int32_t queue_duration_sum;
    int32_t queue_duration_max;
    int32_t queue_duration_sample;
};

struct TaskSnapshot {
    TaskSnapshot();
    TaskSnapshot(const BirthOnThread& birth, const DeathData& death_data,
                 const std::string& death_thread_name);
    ~TaskSnapshot();

    BirthOnThreadSnapshot birth;
    DeathDataSnapshot death_data;
    std::string death_thread_name;
};

struct ParentChildPairSnapshot {
    BirthOnThreadSnapshot parent;
    BirthOnThreadSnapshot child;
};

struct ProcessDataSnapshot {
    ProcessDataSnapshot();
    ~ProcessDataSnapshot();

    std::vector<TaskSnapshot> tasks;
    // Parent-child links are not tracked: always empty.
    std::vector<ParentChildPairSnapshot> descendants;
    base::ProcessId process_id;
};

class ThreadData {
public:
    typedef std::map<Location, Births*> BirthMap;
    typedef std::map<const Births*, DeathData> DeathMap;

    enum Status {
        UNINITIALIZED,
        DORMANT_DURING_TESTS,
        DEACTIVATED,
        PROFILING_ACTIVE,
        PROFILING_CHILDREN_ACTIVE,
        STATUS_LAST = PROFILING_CHILDREN_ACTIVE
    };

    // Switches tracking on (once); false when the thread-local slot cannot be had.
    static bool Initialize();
    // Initialize, then the status asked for, at most PROFILING_ACTIVE.
    static bool InitializeAndSetTrackingStatus(Status status);
    static Status status();
    static bool TrackingStatus();
    static bool TrackingParentChildStatus();

    // Gives the calling thread a record named name (when tracking and it has none yet).
    static void InitializeThreadContext(const std::string& suggested_name);
    // The calling thread's record: its own, a retired worker's, or a new worker record; null
    // while tracking was never initialised.
    static ThreadData* Get();

    // The birth tally of location for the calling thread; null (nothing allocated) when tracking
    // is off.
    static Births* TallyABirthIfActive(const Location& location);
    static void TallyRunOnNamedThreadIfTracking(const base::TrackingInfo& completed_task,
                                                const TrackedTime& start_of_run,
                                                const TrackedTime& end_of_run);
    static void TallyRunOnWorkerThreadIfTracking(const Births* birth,
                                                 const TrackedTime& time_posted,
                                                 const TrackedTime& start_of_run,
                                                 const TrackedTime& end_of_run);
    static void TallyRunInAScopedRegionIfTracking(const Births* birth,
                                                  const TrackedTime& start_of_run,
                                                  const TrackedTime& end_of_run);

    static TrackedTime NowForStartOfRun(const Births* parent);
    static TrackedTime NowForEndOfRun();

    // Copies of every record's tallies, plus a "Still_Alive" entry per birth no thread has run;
    // with reset_max the live maxima are cleared after copying.
    static void Snapshot(bool reset_max, ProcessDataSnapshot* process_data);
    static void ResetAllThreadData();

    // Tracking off, every record detached (freed unless leak); tracking may start again.
    static void ShutdownSingleThreadedCleanup(bool leak);
    static void EnsureCleanupWasCalled(int major_threads_shutdown_count);

    static void SetAlternateTimeSource(NowFunction* now);

    // The newest record of the list of all records.
    static ThreadData* first();
    ThreadData* next() const { return next_; }
    const std::string& thread_name() const { return thread_name_; }

    Births* TallyABirth(const Location& location);
    void TallyADeath(const Births& birth, int32_t queue_duration, int32_t run_duration);
    void Reset();

    // The thread-local slot's destructor.
    static void OnThreadTermination(void* thread_data);

    // The alternate clock's milliseconds when one is installed; else the tick clock while timing
    // is enabled and tracking runs; else null.
    static TrackedTime Now();

private:
    typedef std::map<const BirthOnThread*, int> BirthCountMap;

    explicit ThreadData(const std::string& suggested_name);
    explicit ThreadData(int thread_number);
    ~ThreadData();

    void PushToHeadOfList();
    void OnThreadTerminationCleanup();
    void SnapshotMaps(bool reset_max, BirthMap* birth_map, DeathMap* death_map);
    void SnapshotExecutedTasks(bool reset_max, ProcessDataSnapshot* process_data,
                               BirthCountMap* birth_counts);
    static bool IsProfilerTimingEnabled();

    static NowFunction* now_function_;
    static base::ThreadLocalStorage::StaticSlot tls_index_;
    static ThreadData* first_retired_worker_;
    static ThreadData* all_thread_data_list_head_;
    static int worker_thread_data_creation_count_;
    static int cleanup_count_;
    static int incarnation_counter_;
    static base::LazyInstance<base::Lock>::Leaky list_lock_;
    static Status status_;

    ThreadData* next_;
    ThreadData* next_retired_worker_;
    std::string thread_name_;
    // 0 for a named thread's record, 1 and up for worker records.
    int worker_thread_number_;
    BirthMap birth_map_;
    DeathMap death_map_;
    mutable base::Lock map_lock_;
    uint32_t random_number_;
    // The incarnation this record was listed in; records of earlier incarnations are ignored at
    // their threads' exit.
    int incarnation_count_for_pool_;

    ThreadData(const ThreadData&) = delete;
    ThreadData& operator=(const ThreadData&) = delete;
};

}  // namespace tracked_objects
