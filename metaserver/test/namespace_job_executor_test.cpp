// The namespace job executor: refused registrations, runs only on a started leader, the
// object-store step of each job type, a failed run tried again while leading, the wait of a new
// leadership for the runs of the previous one, and removal after the finishing change.

#include "metaserver/namespace_job_executor.h"

#include <errno.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metaserver/namespace.h"
#include "metaserver/test/replica_test_util.h"
#include "raft/util.h"

namespace tovrafs {
namespace {

using testing::wait_until;

// What the jobs and the object-store steps saw, shared by every job of a test.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> events;
    std::map<std::string, base::Status> finished;
    // Statuses the metadata step answers with, in turn; OK once used up.
    std::vector<base::Status> execute_results;
    // A metadata step held back until the test runs it.
    raft::Closure* held = nullptr;
    bool hold_next = false;

    void add(const std::string& event) {
        std::lock_guard<std::mutex> guard(mutex);
        events.push_back(event);
    }
    size_t count(const std::string& event) {
        std::lock_guard<std::mutex> guard(mutex);
        size_t n = 0;
        for (const std::string& e : events) n += e == event;
        return n;
    }
    bool has_finished(const std::string& id) {
        std::lock_guard<std::mutex> guard(mutex);
        return finished.count(id) != 0;
    }
};

Journal* g_journal = nullptr;

class RecordingJob : public NamespaceJob {
public:
    RecordingJob(const std::string& id, uint32_t type, bool skip_zobs = false)
        : NamespaceJob(id, new NamespaceJobMeta) {
        job_meta->set_type(type);
        job_meta->mutable_delete_file()->set_path("/d/" + id);
        job_meta->mutable_rmdir_recursive()->set_path("/r/" + id);
        job_meta->mutable_rename_file()->set_src_path("/s/" + id);
        job_meta->mutable_rename_file()->set_dst_path("/t/" + id);
        job_meta->mutable_rename_directory()->set_src_path("/sd/" + id);
        job_meta->mutable_rename_directory()->set_dst_path("/td/" + id);
        if (skip_zobs) {
            job_meta->set_skip_changing_zobs(true);
        }
    }

    void execute(TaskId tid, int64_t token, raft::Closure* done) override {
        g_journal->add("execute " + job_id + " " + std::to_string(token));
        base::Status result;
        {
            std::lock_guard<std::mutex> guard(g_journal->mutex);
            if (g_journal->hold_next) {
                g_journal->hold_next = false;
                g_journal->held = done;
                return;
            }
            if (!g_journal->execute_results.empty()) {
                result = g_journal->execute_results.front();
                g_journal->execute_results.erase(g_journal->execute_results.begin());
            }
        }
        done->status() = result;
        done->Run();
    }
    void finish(int64_t token, raft::Closure* finish_done) override {
        g_journal->add("finish " + job_id + " " + std::to_string(token));
        finish_done->Run();
    }
    void on_finished(const base::Status& st) override {
        std::lock_guard<std::mutex> guard(g_journal->mutex);
        g_journal->finished[job_id] = st;
    }
};

void record_delete_object(TaskId, uint64_t, const std::string& path, raft::Closure* done) {
    g_journal->add("delete_object " + path);
    done->Run();
}
void record_rename_object(TaskId, uint64_t, const std::string& src, const std::string& dst,
                          raft::Closure* done) {
    g_journal->add("rename_object " + src + " " + dst);
    done->Run();
}
void record_delete_objects(TaskId, Namespace*, const std::string& dir, raft::Closure* done) {
    g_journal->add("delete_objects " + dir);
    done->Run();
}
void record_rename_objects(TaskId, Namespace*, const std::string& src, const std::string& dst,
                           raft::Closure* done) {
    g_journal->add("rename_objects " + src + " " + dst);
    done->Run();
}

class NamespaceJobExecutorTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_journal = &journal;
        set_namespace_job_object_store_steps({record_delete_object, record_rename_object,
                                              record_delete_objects, record_rename_objects});
        ns = new Namespace(3, 1, false, nullptr, nullptr);
        executor = ns->job_executor();
    }
    void TearDown() override {
        executor->leader_stop();
        ns->stop();
        ns->join();
        ns = nullptr;
        g_journal = nullptr;
    }
    bool wait_event(const std::string& event, size_t times = 1) {
        return wait_until([&] { return journal.count(event) >= times; }, 10000);
    }
    base::Status finished_status(const std::string& id) {
        std::lock_guard<std::mutex> guard(journal.mutex);
        return journal.finished[id];
    }

    Journal journal;
    scoped_refptr<Namespace> ns;
    NamespaceJobExecutor* executor = nullptr;
};

TEST_F(NamespaceJobExecutorTest, RefusedRegistrationsFinishTheNewJob) {
    executor->register_job(new RecordingJob("a", NAMESPACE_JOB_DELETE_FILE));
    NamespaceJob* first = executor->get_job("a");
    ASSERT_NE(nullptr, first);
    executor->register_job(new RecordingJob("a", NAMESPACE_JOB_DELETE_FILE));
    EXPECT_EQ(EEXIST, finished_status("a").error_code());
    EXPECT_EQ("Job already exist", finished_status("a").error_str());
    EXPECT_EQ(first, executor->get_job("a")) << "the registered one is untouched";
    {
        std::lock_guard<std::mutex> guard(journal.mutex);
        journal.finished.clear();
    }
    executor->stop();
    EXPECT_EQ(-20, finished_status("a").error_code()) << "stop drops registered jobs";
    EXPECT_EQ(nullptr, executor->get_job("a"));
    executor->register_job(new RecordingJob("b", NAMESPACE_JOB_DELETE_FILE));
    EXPECT_EQ(-20, finished_status("b").error_code());
    EXPECT_EQ("Executor stopped", finished_status("b").error_str());
    executor->start();
    executor->register_job(new RecordingJob("c", NAMESPACE_JOB_DELETE_FILE));
    EXPECT_NE(nullptr, executor->get_job("c"));
    executor->finish_job("c");
    EXPECT_TRUE(finished_status("c").ok());
    executor->finish_job("never");  // logged, nothing else
}

TEST_F(NamespaceJobExecutorTest, JobsRunOnlyOnAStartedLeaderAndLeaveThroughFinishJob) {
    executor->register_job(new RecordingJob("j1", NAMESPACE_JOB_DELETE_FILE));
    EXPECT_EQ(0u, journal.count("execute j1 1")) << "a follower only registers";
    ns->on_leader_start(5);
    ASSERT_TRUE(wait_event("finish j1 5"));
    EXPECT_EQ(1u, journal.count("execute j1 5"));
    // Registered while leading: runs at once in the caller's thread.
    executor->register_job(new RecordingJob("j2", NAMESPACE_JOB_RENAME_FILE));
    EXPECT_EQ(1u, journal.count("finish j2 5"));
    EXPECT_FALSE(journal.has_finished("j1")) << "the job waits for its finishing change";
    executor->finish_job("j1");
    executor->finish_job("j2");
    ASSERT_TRUE(wait_until([&] { return journal.has_finished("j1"); }, 10000));
    EXPECT_TRUE(finished_status("j1").ok());
    EXPECT_EQ(nullptr, executor->get_job("j1"));
}

TEST_F(NamespaceJobExecutorTest, EachTypeTakesItsObjectStoreStep) {
    const struct {
        std::string id;
        uint32_t type;
        bool src_not_exist;
        bool skip;
        std::string step;  // empty: none
    } cases[] = {
        {"t1", NAMESPACE_JOB_DELETE_FILE, false, false, "delete_object /d/t1"},
        {"t2", NAMESPACE_JOB_RMDIR_RECURSIVE, false, false, "delete_objects /r/t2"},
        {"t3", NAMESPACE_JOB_RENAME_FILE, false, false, "rename_object /s/t3 /t/t3"},
        {"t4", NAMESPACE_JOB_RENAME_FILE, true, false, "delete_object /t/t4"},
        {"t5", NAMESPACE_JOB_RENAME_DIRECTORY, false, false, "rename_objects /sd/t5 /td/t5"},
        {"t6", NAMESPACE_JOB_DELETE_FILE, false, true, ""},
    };
    ns->on_leader_start(2);
    for (const auto& c : cases) {
        RecordingJob* job = new RecordingJob(c.id, c.type, c.skip);
        job->job_meta->mutable_rename_file()->set_src_not_exist_in_source(c.src_not_exist);
        executor->register_job(job);
        ASSERT_TRUE(wait_event("finish " + c.id + " 2")) << c.id;
        if (!c.step.empty()) {
            EXPECT_EQ(1u, journal.count(c.step)) << c.id;
        }
    }
    EXPECT_EQ(0u, journal.count("delete_object /d/t6")) << "skip_changing_zobs";
}

TEST_F(NamespaceJobExecutorTest, AFailedRunIsTriedAgainWhileLeading) {
    {
        std::lock_guard<std::mutex> guard(journal.mutex);
        journal.execute_results = {base::Status(EIO, "x"), base::Status(EIO, "y")};
    }
    ns->on_leader_start(4);
    executor->register_job(new RecordingJob("r", NAMESPACE_JOB_DELETE_FILE));
    ASSERT_TRUE(wait_event("finish r 4"));
    EXPECT_EQ(3u, journal.count("execute r 4"));
    executor->finish_job("r");
}

TEST_F(NamespaceJobExecutorTest, AnUnknownTypeFailsWithEinvalAndNeverFinishes) {
    ns->on_leader_start(6);
    executor->register_job(new RecordingJob("u", 9));
    // Tried again (the pause grows), never finished, stopped by the loss of leadership.
    ASSERT_TRUE(wait_event("execute u 6", 2));
    EXPECT_EQ(0u, journal.count("finish u 6"));
    ns->on_leader_stop();
    NamespaceJobSubExecutor* sub =
        executor->sub_executor(NamespaceJobExecutor::sub_executor_index("u"));
    ASSERT_TRUE(wait_until([&] { return sub->flying_requests() == 0; }, 10000));
    EXPECT_NE(nullptr, executor->get_job("u")) << "it stays for the next leader";
}

TEST_F(NamespaceJobExecutorTest, ANewLeadershipWaitsForTheRunsOfThePreviousOne) {
    {
        std::lock_guard<std::mutex> guard(journal.mutex);
        journal.hold_next = true;
    }
    ns->on_leader_start(1);
    executor->register_job(new RecordingJob("w", NAMESPACE_JOB_DELETE_FILE));
    ASSERT_TRUE(wait_until([&] { return journal.held != nullptr; }, 10000));
    ns->on_leader_stop();
    ns->on_leader_start(2);
    NamespaceJobSubExecutor* sub =
        executor->sub_executor(NamespaceJobExecutor::sub_executor_index("w"));
    EXPECT_EQ(NamespaceJobSubExecutor::LEADER_STARTING, sub->leader_status());
    EXPECT_EQ(0u, journal.count("execute w 2"));
    // The old run ends (its task was canceled): no finish under term 1, the job runs under 2.
    journal.held->Run();
    ASSERT_TRUE(wait_event("finish w 2"));
    EXPECT_EQ(0u, journal.count("finish w 1"));
    EXPECT_EQ(NamespaceJobSubExecutor::LEADER_STARTED, sub->leader_status());
    executor->finish_job("w");
}

}  // namespace
}  // namespace tovrafs
