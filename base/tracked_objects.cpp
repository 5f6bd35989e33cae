#include "base/tracked_objects.h"

#include <limits.h>

#include <atomic>

#include "base/base_switches.h"
#include "base/command_line.h"
#include "base/debug/leak_annotations.h"
#include "base/logging.h"
#include "base/strings/string_printf.h"
#include "base/tracking_info.h"

namespace tracked_objects {
namespace {

const bool kTrackAllTaskObjects = true;
const bool kTrackParentChildLinks = false;
const bool kAllowAlternateTimeSourceHandling = true;
const ThreadData::Status kInitialStartupState = ThreadData::PROFILING_CHILDREN_ACTIVE;

enum TimingState { UNDEFINED_TIMING, ENABLED_TIMING, DISABLED_TIMING };
std::atomic<int> g_timing_enabled(UNDEFINED_TIMING);

// A cheap value of an address for stirring the sampling numbers.
uint32_t AddressBits(const void* address) {
    const uintptr_t bits = reinterpret_cast<uintptr_t>(address);
    return static_cast<uint32_t>(bits ^ (bits >> 32));
}

}  // namespace

BirthOnThread::BirthOnThread(const Location& location, const ThreadData& current)
    : location_(location), birth_thread_(&current) {}

BirthOnThreadSnapshot::BirthOnThreadSnapshot() {}

BirthOnThreadSnapshot::BirthOnThreadSnapshot(const BirthOnThread& birth)
    : location(birth.location()), thread_name(birth.birth_thread()->thread_name()) {}

BirthOnThreadSnapshot::~BirthOnThreadSnapshot() {}

Births::Births(const Location& location, const ThreadData& current)
    : BirthOnThread(location, current), birth_count_(1) {}

DeathData::DeathData() { Clear(); }

DeathData::DeathData(int count) {
    Clear();
    count_ = count;
}

void DeathData::RecordDeath(int32_t queue_duration, int32_t run_duration, int random_number) {
    if (count_ < INT_MAX) {
        ++count_;
    }
    // The sums only display; they wrap rather than overflow.
    queue_duration_sum_ = static_cast<int32_t>(static_cast<uint32_t>(queue_duration_sum_) +
                                               static_cast<uint32_t>(queue_duration));
    run_duration_sum_ = static_cast<int32_t>(static_cast<uint32_t>(run_duration_sum_) +
                                             static_cast<uint32_t>(run_duration));
    if (queue_duration_max_ < queue_duration) {
        queue_duration_max_ = queue_duration;
    }
    if (run_duration_max_ < run_duration) {
        run_duration_max_ = run_duration;
    }
    CHECK_GT(count_, 0);
    if (count_ > 0 && random_number % count_ == 0) {
        queue_duration_sample_ = queue_duration;
        run_duration_sample_ = run_duration;
    }
}

void DeathData::ResetMax() {
    run_duration_max_ = 0;
    queue_duration_max_ = 0;
}

void DeathData::Clear() {
    count_ = 0;
    run_duration_sum_ = 0;
    queue_duration_sum_ = 0;
    run_duration_max_ = 0;
    queue_duration_max_ = 0;
    run_duration_sample_ = 0;
    queue_duration_sample_ = 0;
}

DeathDataSnapshot::DeathDataSnapshot()
    : count(-1),
      run_duration_sum(-1),
      run_duration_max(-1),
      run_duration_sample(-1),
      queue_duration_sum(-1),
      queue_duration_max(-1),
      queue_duration_sample(-1) {}

DeathDataSnapshot::DeathDataSnapshot(const DeathData& death_data)
    : count(death_data.count()),
      run_duration_sum(death_data.run_duration_sum()),
      run_duration_max(death_data.run_duration_max()),
      run_duration_sample(death_data.run_duration_sample()),
      queue_duration_sum(death_data.queue_duration_sum()),
      queue_duration_max(death_data.queue_duration_max()),
      queue_duration_sample(death_data.queue_duration_sample()) {}

DeathDataSnapshot::~DeathDataSnapshot() {}

TaskSnapshot::TaskSnapshot() {}

TaskSnapshot::TaskSnapshot(const BirthOnThread& birth, const DeathData& death_data,
                           const std::string& death_thread_name)
    : birth(birth), death_data(death_data), death_thread_name(death_thread_name) {}

TaskSnapshot::~TaskSnapshot() {}

ProcessDataSnapshot::ProcessDataSnapshot() : process_id(base::GetCurrentProcId()) {}

ProcessDataSnapshot::~ProcessDataSnapshot() {}

NowFunction* ThreadData::now_function_ = nullptr;
base::ThreadLocalStorage::StaticSlot ThreadData::tls_index_ = TLS_INITIALIZER;
ThreadData* ThreadData::first_retired_worker_ = nullptr;
ThreadData* ThreadData::all_thread_data_list_head_ = nullptr;
int ThreadData::worker_thread_data_creation_count_ = 0;
int ThreadData::cleanup_count_ = 0;
int ThreadData::incarnation_counter_ = 0;
base::LazyInstance<base::Lock>::Leaky ThreadData::list_lock_ = {};
ThreadData::Status ThreadData::status_ = ThreadData::UNINITIALIZED;

ThreadData::ThreadData(const std::string& suggested_name)
    : next_(nullptr),
      next_retired_worker_(nullptr),
      thread_name_(suggested_name),
      worker_thread_number_(0),
      random_number_(0),
      incarnation_count_for_pool_(-1) {
    PushToHeadOfList();
}

ThreadData::ThreadData(int thread_number)
    : next_(nullptr),
      next_retired_worker_(nullptr),
      worker_thread_number_(thread_number),
      random_number_(0),
      incarnation_count_for_pool_(-1) {
    CHECK_GT(thread_number, 0);
    base::StringAppendF(&thread_name_, "WorkerThread-%d", thread_number);
    PushToHeadOfList();
}

ThreadData::~ThreadData() {}

void ThreadData::PushToHeadOfList() {
    random_number_ += AddressBits(this);
    random_number_ ^= static_cast<uint32_t>((Now() - TrackedTime()).InMilliseconds());
    base::AutoLock lock(*list_lock_.Pointer());
    incarnation_count_for_pool_ = incarnation_counter_;
    next_ = all_thread_data_list_head_;
    all_thread_data_list_head_ = this;
}

ThreadData* ThreadData::first() {
    base::AutoLock lock(*list_lock_.Pointer());
    return all_thread_data_list_head_;
}

void ThreadData::InitializeThreadContext(const std::string& suggested_name) {
    if (!Initialize()) {
        return;
    }
    if (tls_index_.Get() != nullptr) {
        return;  // the thread has a record already
    }
    tls_index_.Set(new ThreadData(suggested_name));
}

ThreadData* ThreadData::Get() {
    if (!tls_index_.initialized()) {
        return nullptr;
    }
    ThreadData* registered = static_cast<ThreadData*>(tls_index_.Get());
    if (registered != nullptr) {
        return registered;
    }
    ThreadData* worker_thread_data = nullptr;
    int worker_thread_number = 0;
    {
        base::AutoLock lock(*list_lock_.Pointer());
        if (first_retired_worker_ != nullptr) {
            worker_thread_data = first_retired_worker_;
            first_retired_worker_ = first_retired_worker_->next_retired_worker_;
            worker_thread_data->next_retired_worker_ = nullptr;
        } else {
            worker_thread_number = ++worker_thread_data_creation_count_;
        }
    }
    if (worker_thread_data == nullptr) {
        worker_thread_data = new ThreadData(worker_thread_number);
    }
    tls_index_.Set(worker_thread_data);
    return worker_thread_data;
}

void ThreadData::OnThreadTermination(void* thread_data) {
    if (thread_data != nullptr) {
        static_cast<ThreadData*>(thread_data)->OnThreadTerminationCleanup();
    }
}

void ThreadData::OnThreadTerminationCleanup() {
    // Nothing is allocated or freed here: the thread is ending.
    base::AutoLock lock(*list_lock_.Pointer());
    if (incarnation_counter_ != incarnation_count_for_pool_) {
        return;
    }
    ++cleanup_count_;
    if (worker_thread_number_ == 0) {
        return;
    }
    next_retired_worker_ = first_retired_worker_;
    first_retired_worker_ = this;
}

Births* ThreadData::TallyABirth(const Location& location) {
    BirthMap::iterator it = birth_map_.find(location);
    if (it != birth_map_.end()) {
        it->second->RecordBirth();
        return it->second;
    }
    Births* child = new Births(location, *this);
    base::AutoLock lock(map_lock_);
    birth_map_[location] = child;
    return child;
}

void ThreadData::TallyADeath(const Births& birth, int32_t queue_duration, int32_t run_duration) {
    const uint32_t kSomePrimeNumber = 2147483647u;
    random_number_ += static_cast<uint32_t>(queue_duration) + static_cast<uint32_t>(run_duration) +
                      kSomePrimeNumber;
    random_number_ ^= AddressBits(&birth);
    // An alternate clock measures something other than waiting: queue times mean nothing then.
    if (kAllowAlternateTimeSourceHandling && now_function_ != nullptr) {
        queue_duration = 0;
    }
    DeathMap::iterator it = death_map_.find(&birth);
    DeathData* death_data;
    if (it != death_map_.end()) {
        death_data = &it->second;
    } else {
        base::AutoLock lock(map_lock_);
        death_data = &death_map_[&birth];
    }
    death_data->RecordDeath(queue_duration, run_duration,
                            static_cast<int>(random_number_ & 0x7FFFFFFF));
}

Births* ThreadData::TallyABirthIfActive(const Location& location) {
    if (!kTrackAllTaskObjects || !TrackingStatus()) {
        return nullptr;
    }
    ThreadData* current_thread_data = Get();
    if (current_thread_data == nullptr) {
        return nullptr;
    }
    return current_thread_data->TallyABirth(location);
}

void ThreadData::TallyRunOnNamedThreadIfTracking(const base::TrackingInfo& completed_task,
                                                 const TrackedTime& start_of_run,
                                                 const TrackedTime& end_of_run) {
    const Births* birth = completed_task.birth_tally;
    if (birth == nullptr) {
        return;
    }
    const TrackedTime effective_post_time = completed_task.delayed_run_time.is_null()
                                                ? TrackedTime(completed_task.time_posted)
                                                : TrackedTime(completed_task.delayed_run_time);
    TallyRunOnWorkerThreadIfTracking(birth, effective_post_time, start_of_run, end_of_run);
}

void ThreadData::TallyRunOnWorkerThreadIfTracking(const Births* birth,
                                                  const TrackedTime& time_posted,
                                                  const TrackedTime& start_of_run,
                                                  const TrackedTime& end_of_run) {
    if (birth == nullptr) {
        return;
    }
    ThreadData* current_thread_data = Get();
    if (current_thread_data == nullptr) {
        return;
    }
    // A time is null when tracking changed while the item ran; its duration then counts as 0.
    int32_t queue_duration = 0;
    int32_t run_duration = 0;
    if (!start_of_run.is_null()) {
        queue_duration = (start_of_run - time_posted).InMilliseconds();
        if (!end_of_run.is_null()) {
            run_duration = (end_of_run - start_of_run).InMilliseconds();
        }
    }
    current_thread_data->TallyADeath(*birth, queue_duration, run_duration);
}

void ThreadData::TallyRunInAScopedRegionIfTracking(const Births* birth,
                                                   const TrackedTime& start_of_run,
                                                   const TrackedTime& end_of_run) {
    // A region runs where it is born: no queueing.
    TallyRunOnWorkerThreadIfTracking(birth, start_of_run, start_of_run, end_of_run);
}

void ThreadData::Snapshot(bool reset_max, ProcessDataSnapshot* process_data) {
    BirthCountMap birth_counts;
    ThreadData* my_list = first();
    for (ThreadData* thread_data = my_list; thread_data != nullptr; thread_data = thread_data->next()) {
        thread_data->SnapshotExecutedTasks(reset_max, process_data, &birth_counts);
    }
    for (const BirthCountMap::value_type& entry : birth_counts) {
        if (entry.second > 0) {
            process_data->tasks.push_back(
                TaskSnapshot(*entry.first, DeathData(entry.second), "Still_Alive"));
        }
    }
}

void ThreadData::SnapshotExecutedTasks(bool reset_max, ProcessDataSnapshot* process_data,
                                       BirthCountMap* birth_counts) {
    BirthMap birth_map;
    DeathMap death_map;
    SnapshotMaps(reset_max, &birth_map, &death_map);
    for (const DeathMap::value_type& entry : death_map) {
        process_data->tasks.push_back(TaskSnapshot(*entry.first, entry.second, thread_name()));
        (*birth_counts)[entry.first] -= entry.first->birth_count();
    }
    for (const BirthMap::value_type& entry : birth_map) {
        (*birth_counts)[entry.second] += entry.second->birth_count();
    }
}

void ThreadData::SnapshotMaps(bool reset_max, BirthMap* birth_map, DeathMap* death_map) {
    base::AutoLock lock(map_lock_);
    *birth_map = birth_map_;
    for (DeathMap::value_type& entry : death_map_) {
        (*death_map)[entry.first] = entry.second;
        if (reset_max) {
            entry.second.ResetMax();
        }
    }
}

void ThreadData::ResetAllThreadData() {
    for (ThreadData* thread_data = first(); thread_data != nullptr; thread_data = thread_data->next()) {
        thread_data->Reset();
    }
}

void ThreadData::Reset() {
    base::AutoLock lock(map_lock_);
    for (DeathMap::value_type& entry : death_map_) {
        entry.second.Clear();
    }
    for (BirthMap::value_type& entry : birth_map_) {
        entry.second->Clear();
    }
}

bool ThreadData::Initialize() {
    if (status_ >= DEACTIVATED) {
        return true;
    }
    base::AutoLock lock(*list_lock_.Pointer());
    if (status_ >= DEACTIVATED) {
        return true;  // another thread was faster
    }
    if (kAllowAlternateTimeSourceHandling) {
        NowFunction* alternate_time_source = GetAlternateTimeSource();
        if (alternate_time_source != nullptr) {
            SetAlternateTimeSource(alternate_time_source);
        }
    }
    if (!tls_index_.initialized()) {
        tls_index_.Initialize(&ThreadData::OnThreadTermination);
        if (!tls_index_.initialized()) {
            return false;
        }
    }
    ++incarnation_counter_;
    status_ = kInitialStartupState;
    if (!kTrackParentChildLinks && kInitialStartupState == PROFILING_CHILDREN_ACTIVE) {
        status_ = PROFILING_ACTIVE;
    }
    return true;
}

bool ThreadData::InitializeAndSetTrackingStatus(Status status) {
    if (!Initialize()) {
        return false;
    }
    status_ = status < PROFILING_ACTIVE ? status : PROFILING_ACTIVE;
    return true;
}

ThreadData::Status ThreadData::status() { return status_; }

bool ThreadData::TrackingStatus() { return status_ > DEACTIVATED; }

bool ThreadData::TrackingParentChildStatus() { return status_ > PROFILING_ACTIVE; }

TrackedTime ThreadData::NowForStartOfRun(const Births*) { return Now(); }

TrackedTime ThreadData::NowForEndOfRun() { return Now(); }

void ThreadData::SetAlternateTimeSource(NowFunction* now) { now_function_ = now; }

bool ThreadData::IsProfilerTimingEnabled() {
    int current = g_timing_enabled.load(std::memory_order_relaxed);
    if (current == UNDEFINED_TIMING) {
        if (!base::CommandLine::InitializedForCurrentProcess()) {
            return true;  // not decided, nor remembered, until there is a command line
        }
        current = base::CommandLine::ForCurrentProcess()->GetSwitchValueASCII(
                      switches::kProfilerTiming) == switches::kProfilerTimingDisabledValue
                      ? DISABLED_TIMING
                      : ENABLED_TIMING;
        g_timing_enabled.store(current, std::memory_order_relaxed);
    }
    return current == ENABLED_TIMING;
}

TrackedTime ThreadData::Now() {
    if (kAllowAlternateTimeSourceHandling && now_function_ != nullptr) {
        return TrackedTime::FromMilliseconds(static_cast<int32_t>((*now_function_)()));
    }
    if (kTrackAllTaskObjects && IsProfilerTimingEnabled() && TrackingStatus()) {
        return TrackedTime::Now();
    }
    return TrackedTime();
}

void ThreadData::EnsureCleanupWasCalled(int) { base::AutoLock lock(*list_lock_.Pointer()); }

void ThreadData::ShutdownSingleThreadedCleanup(bool leak) {
    if (!InitializeAndSetTrackingStatus(DEACTIVATED)) {
        return;
    }
    ThreadData* thread_data_list;
    {
        base::AutoLock lock(*list_lock_.Pointer());
        thread_data_list = all_thread_data_list_head_;
        all_thread_data_list_head_ = nullptr;
        ++incarnation_counter_;
        while (first_retired_worker_ != nullptr) {
            ThreadData* worker = first_retired_worker_;
            CHECK_GT(worker->worker_thread_number_, 0);
            first_retired_worker_ = worker->next_retired_worker_;
            worker->next_retired_worker_ = nullptr;
        }
    }
    worker_thread_data_creation_count_ = 0;
    cleanup_count_ = 0;
    tls_index_.Set(nullptr);
    status_ = DORMANT_DURING_TESTS;
    if (leak) {
        // Threads of the process may still point at the records (and their births) for as long
        // as it runs: they are given up, never freed.
        for (ThreadData* record = thread_data_list; record != nullptr; record = record->next()) {
            base::debug::AnnotateLeakingObject(record);
        }
        return;
    }
    while (thread_data_list != nullptr) {
        ThreadData* next_thread_data = thread_data_list;
        thread_data_list = thread_data_list->next();
        for (BirthMap::value_type& entry : next_thread_data->birth_map_) {
            delete entry.second;
        }
        next_thread_data->birth_map_.clear();
        next_thread_data->death_map_.clear();
        delete next_thread_data;
    }
}

}  // namespace tracked_objects
