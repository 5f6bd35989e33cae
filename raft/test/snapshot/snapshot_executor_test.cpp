// The snapshot executor without a node: a memory log, a state-machine caller and a snapshot
// state machine, installing snapshots of a source storage served over a loopback file server.
// A throttle on the source holds the file transfers so that a test can act while a copy runs.

#include <errno.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "raft/closure_queue.h"
#include "raft/configuration_manager.h"
#include "raft/fsm_caller.h"
#include "raft/log_manager.h"
#include "raft/snapshot.h"
#include "raft/snapshot_executor.h"
#include "raft/test/snapshot/snapshot_test_util.h"
#include "raft/test/storage/storage_test_util.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/server.h"

namespace raft {
namespace testing {
namespace {

// Lets no byte through until opened.
class GateThrottle : public SnapshotThrottle {
public:
    size_t throttled_by_throughput(int64_t bytes) override { return is_open ? bytes : 0; }
    bool add_one_more_task(bool) override { return true; }
    void finish_one_task(bool) override {}
    int64_t get_retry_interval_ms() override { return 5; }
    std::atomic<bool> is_open{false};
};

// The server side of one install call: its controller, response and completion.
struct InstallCall {
    InstallSnapshotRequest request;
    InstallSnapshotResponse response;
    zelno::rpc::Controller cntl;
    SynchronizedClosure done;
    std::thread thread;
    ~InstallCall() {
        if (thread.joinable()) {
            thread.join();
        }
    }
};

class SnapshotExecutorTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        global_init_once_or_die();
        log_storage_.reset(LogStorage::create("memory://executor"));
        LogManagerOptions log_options;
        log_options.log_storage = log_storage_.get();
        log_options.configuration_manager = &configuration_manager_;
        log_options.fsm_caller = &caller_;
        ASSERT_EQ(0, log_manager_.init(log_options));
        FSMCallerOptions options;
        options.log_manager = &log_manager_;
        options.fsm = &fsm_;
        options.closure_queue = &closure_queue_;
        ASSERT_EQ(0, caller_.init(options));

        throttle_ = new GateThrottle;
        source_.reset(new LocalSnapshotStorage(path("source")));
        source_->set_snapshot_throttle(throttle_.get());
        ASSERT_EQ(0, source_->init());
        source_->set_server_addr(server_.addr());
        for (int64_t index : {20, 30}) {
            SnapshotWriter* writer = source_->create();
            ASSERT_NE(nullptr, writer);
            const std::string data = "entry" + std::to_string(index) + "\n";
            base::WriteFile(base::FilePath(writer->get_path() + "/data"), data.data(),
                            int(data.size()));
            writer->add_file("data");
            SnapshotMeta meta;
            meta.set_last_included_index(index);
            meta.set_last_included_term(5);
            writer->save_meta(meta);
            ASSERT_EQ(0, source_->close(writer));
            // Keep a reader per snapshot so that both stay on disk and served.
            readers_.push_back(source_->open());
            uris_[index] = readers_.back()->generate_uri_for_copy();
        }

        SnapshotExecutorOptions se_options;
        se_options.uri = "local://" + path("snap");
        se_options.fsm_caller = &caller_;
        se_options.log_manager = &log_manager_;
        se_options.init_term = 5;
        ASSERT_EQ(0, executor_.init(se_options));
    }
    void TearDown() override {
        throttle_->is_open = true;
        executor_.shutdown();
        executor_.join();
        for (SnapshotReader* reader : readers_) {
            source_->close(reader);
        }
        caller_.shutdown();
        caller_.join();
        StorageTest::TearDown();
    }

    std::unique_ptr<InstallCall> install(int64_t index, int64_t term = 5) {
        std::unique_ptr<InstallCall> call(new InstallCall);
        call->request.set_group_id("g");
        call->request.set_server_id("127.0.0.1:1:0");
        call->request.set_peer_id("127.0.0.1:2:0");
        call->request.set_term(term);
        call->request.mutable_meta()->set_last_included_index(index);
        call->request.mutable_meta()->set_last_included_term(5);
        call->request.set_uri(uris_[index]);
        InstallCall* c = call.get();
        c->thread = std::thread(
            [this, c] { executor_.install_snapshot(&c->cntl, &c->request, &c->response, &c->done); });
        return call;
    }
    bool wait_copying() {
        return wait_until([this] { return executor_.is_installing_snapshot(); });
    }

    FileServer server_;
    ConfigurationManager configuration_manager_;
    std::unique_ptr<LogStorage> log_storage_;
    LogManager log_manager_;
    ClosureQueue closure_queue_{false};
    SnapshotFsm fsm_;
    FSMCaller caller_;
    scoped_refptr<GateThrottle> throttle_;
    std::unique_ptr<LocalSnapshotStorage> source_;
    std::vector<SnapshotReader*> readers_;
    std::map<int64_t, std::string> uris_;
    SnapshotExecutor executor_;
};

TEST_F(SnapshotExecutorTest, InstallLoadsTheLeadersSnapshot) {
    throttle_->is_open = true;
    auto call = install(20);
    call->done.wait();
    ASSERT_FALSE(call->cntl.Failed()) << call->cntl.ErrorText();
    EXPECT_TRUE(call->response.success());
    EXPECT_EQ(20, executor_.last_snapshot_index());
    EXPECT_EQ(std::vector<std::string>{"entry20"}, fsm_.applied());
    EXPECT_EQ(tree_contents(path("source/snapshot_00000000000000000020")),
              tree_contents(path("snap/snapshot_00000000000000000020")));
}

TEST_F(SnapshotExecutorTest, RequestsAnsweredAtOnce) {
    throttle_->is_open = true;
    auto first = install(20);
    first->done.wait();
    ASSERT_TRUE(first->response.success());
    struct Case {
        const char* what;
        int64_t index;
        int64_t term;
        bool success;
        int64_t answered_term;
    };
    const Case cases[] = {
        {"another term", 30, 4, false, 5},
        {"not newer", 20, 5, true, 5},
    };
    for (const Case& c : cases) {
        auto call = install(c.index, c.term);
        call->done.wait();
        EXPECT_FALSE(call->cntl.Failed()) << c.what;
        EXPECT_EQ(c.success, call->response.success()) << c.what;
        EXPECT_EQ(c.answered_term, call->response.term()) << c.what;
    }
}

TEST_F(SnapshotExecutorTest, RetryTakesOverTheRunningDownload) {
    auto first = install(20);
    ASSERT_TRUE(wait_copying());
    auto retry = install(20);
    first->done.wait();
    EXPECT_EQ(EINTR, first->cntl.ErrorCode());
    EXPECT_NE(std::string::npos, first->cntl.ErrorText().find("Interrupted by the retry InstallSnapshotRequest"));
    throttle_->is_open = true;
    retry->done.wait();
    EXPECT_FALSE(retry->cntl.Failed()) << retry->cntl.ErrorText();
    EXPECT_TRUE(retry->response.success());
    EXPECT_EQ(20, executor_.last_snapshot_index());
}

TEST_F(SnapshotExecutorTest, NewerInstallCancelsTheOlderCopy) {
    auto older = install(20);
    ASSERT_TRUE(wait_copying());
    auto newer = install(30);
    newer->done.wait();
    EXPECT_EQ(EBUSY, newer->cntl.ErrorCode());
    EXPECT_NE(std::string::npos, newer->cntl.ErrorText().find("A former snapshot is under installing,  trying to cancel"));
    older->done.wait();
    EXPECT_EQ(ECANCELED, older->cntl.ErrorCode());
    EXPECT_EQ(0, executor_.last_snapshot_index());
    EXPECT_FALSE(exists("snap/temp"));
}

TEST_F(SnapshotExecutorTest, NewTermInterruptsTheCopyAndIsRequiredAfterwards) {
    auto call = install(20);
    ASSERT_TRUE(wait_copying());
    SynchronizedClosure busy;
    executor_.do_snapshot(&busy);
    busy.wait();
    EXPECT_EQ(EBUSY, busy.status().error_code());
    EXPECT_STREQ("Is loading another snapshot", busy.status().error_cstr());
    executor_.interrupt_downloading_snapshot(6);
    call->done.wait();
    EXPECT_EQ(ECANCELED, call->cntl.ErrorCode());
    throttle_->is_open = true;
    auto stale = install(20, 5);
    stale->done.wait();
    EXPECT_FALSE(stale->response.success());
    EXPECT_EQ(6, stale->response.term());
}

TEST_F(SnapshotExecutorTest, DescribeShowsIdle) {
    std::ostringstream os;
    executor_.describe(os, false);
    EXPECT_EQ("last_snapshot_index: 0\r\nlast_snapshot_term: 0\r\nsnapshot_status: IDLE\r\n",
              os.str());
}

// ---- fetching a peer's snapshot ----

// A peer that answers every tail request with one of the source's snapshots.
class FakeTailService : public SnapshotService {
public:
    void tail_snapshot(google::protobuf::RpcController* controller,
                       const TailSnapshotRequest* request, TailSnapshotResponse* response,
                       google::protobuf::Closure* done) override {
        zelno::rpc::ClosureGuard done_guard(done);
        ++requests;
        had_index = request->has_last_snapshot_index();
        response->set_success(true);
        response->mutable_meta()->set_last_included_index(index);
        response->mutable_meta()->set_last_included_term(5);
        response->set_uri(uri);
    }
    std::atomic<int> requests{0};
    std::atomic<bool> had_index{false};
    int64_t index = 0;
    std::string uri;
};

// Counts its runs and keeps the status of the first.
class CountingClosure : public Closure {
public:
    void Run() override {
        if (runs.fetch_add(1) == 0) {
            first_status = status();
        }
    }
    std::atomic<int> runs{0};
    base::Status first_status;
};

class SnapshotFetchTest : public SnapshotExecutorTest {
protected:
    void SetUp() override {
        SnapshotExecutorTest::SetUp();
        base::EndPoint addr;
        ASSERT_EQ(0, base::str2endpoint("127.0.0.1", pick_free_port(), &addr));
        peer_ = PeerId(addr, 0);
        ASSERT_EQ(0, peer_server_.AddService(&tail_service_, zelno::rpc::SERVER_DOESNT_OWN_SERVICE));
        ASSERT_EQ(0, peer_server_.Start(addr, nullptr));
        answer(30);
        destination_.reset(new LocalSnapshotStorage(path("destination")));
        ASSERT_EQ(0, destination_->init());
        writer_ = destination_->create();
        ASSERT_NE(nullptr, writer_);
    }
    void TearDown() override {
        executor_.cancel_fetch_snapshot(true);
        if (writer_ != nullptr) {
            writer_->set_error(ECANCELED, "test ends");
            destination_->close(writer_);
        }
        peer_server_.Stop(0);
        peer_server_.Join();
        SnapshotExecutorTest::TearDown();
    }
    void answer(int64_t index) {
        tail_service_.index = index;
        tail_service_.uri = uris_[index];
    }
    bool wait_done(CountingClosure* done) {
        return wait_until([done] { return done->runs.load() > 0; });
    }

    FakeTailService tail_service_;
    zelno::rpc::Server peer_server_;
    PeerId peer_;
    std::unique_ptr<LocalSnapshotStorage> destination_;
    SnapshotWriter* writer_ = nullptr;
};

TEST_F(SnapshotFetchTest, BackgroundFetchPutsThePeersFilesIntoTheWriter) {
    throttle_->is_open = true;
    CountingClosure done;
    executor_.fetch_snapshot("g", peer_, 30, writer_, &done);
    ASSERT_TRUE(wait_done(&done));
    EXPECT_TRUE(done.first_status.ok()) << done.first_status;
    EXPECT_FALSE(tail_service_.had_index.load()) << "a background fetch asks for the newest";
    std::string data;
    EXPECT_TRUE(base::ReadFileToString(base::FilePath(writer_->get_path() + "/data"), &data));
    EXPECT_EQ("entry30\n", data);
    // The caller decides what becomes of the copy: the executor's own state is untouched.
    EXPECT_EQ(0, executor_.last_snapshot_index());
}

TEST_F(SnapshotFetchTest, BackgroundFetchRefusals) {
    struct Case {
        const char* what;
        bool has_writer;
        int64_t max_index;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {"no writer", false, 30, EINVAL, "Argument invalid."},
        {"remote above the maximum", true, 20, -1, "Fail to fetch snapshot"},
    };
    throttle_->is_open = true;
    for (const Case& c : cases) {
        CountingClosure done;
        executor_.fetch_snapshot("g", peer_, c.max_index, c.has_writer ? writer_ : nullptr, &done);
        ASSERT_TRUE(wait_done(&done)) << c.what;
        EXPECT_EQ(c.code, done.first_status.error_code()) << c.what;
        EXPECT_STREQ(c.text, done.first_status.error_cstr()) << c.what;
    }
}

TEST_F(SnapshotFetchTest, CancelRunsDoneOnceAndASecondFetchWaitsItsTurn) {
    CountingClosure first;
    executor_.fetch_snapshot("g", peer_, 30, writer_, &first);
    ASSERT_TRUE(wait_until([this] { return tail_service_.requests.load() > 0; }));
    CountingClosure second;
    executor_.fetch_snapshot("g", peer_, 30, writer_, &second);
    ASSERT_TRUE(wait_done(&second));
    EXPECT_EQ(EINVAL, second.first_status.error_code());
    EXPECT_STREQ("Fetching snapshot now", second.first_status.error_cstr());

    executor_.cancel_fetch_snapshot(true);
    EXPECT_EQ(1, first.runs.load());
    EXPECT_EQ(ECANCELED, first.first_status.error_code());
    EXPECT_STREQ("Snapshot fetcher canceled", first.first_status.error_cstr());
    throttle_->is_open = true;
    executor_.cancel_fetch_snapshot(true);  // nothing left to cancel
    executor_.join();
    EXPECT_EQ(1, first.runs.load());
    EXPECT_EQ(1, second.runs.load());
}

TEST_F(SnapshotFetchTest, TailFetchLoadsThePeersSnapshotOnce) {
    throttle_->is_open = true;
    EXPECT_EQ(0, executor_.fetch_snapshot("g", peer_, 30));
    EXPECT_TRUE(tail_service_.had_index.load()) << "a tail names the snapshot it explored";
    EXPECT_EQ(30, executor_.last_snapshot_index());
    EXPECT_EQ(std::vector<std::string>{"entry30"}, fsm_.applied());
    EXPECT_EQ(tree_contents(path("source/snapshot_00000000000000000030")),
              tree_contents(path("snap/snapshot_00000000000000000030")));
    // Not newer than what the executor holds now: refused before any copy.
    answer(20);
    EXPECT_EQ(-1, executor_.fetch_snapshot("g", peer_, 20));
    EXPECT_EQ(30, executor_.last_snapshot_index());
}

TEST_F(SnapshotFetchTest, TailFetchFromAnAbsentPeerFails) {
    base::EndPoint nowhere;
    ASSERT_EQ(0, base::str2endpoint("127.0.0.1", pick_free_port(), &nowhere));
    EXPECT_EQ(-1, executor_.fetch_snapshot("g", PeerId(nowhere, 0), 30));
    EXPECT_EQ(-1, executor_.fetch_snapshot("", peer_, 30));
    EXPECT_EQ(0, executor_.last_snapshot_index());
}

}  // namespace
}  // namespace testing
}  // namespace raft
