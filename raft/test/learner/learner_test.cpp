// Learners: the choice of the peer to learn from, the rebuilding of fetched entries, a learner's
// own rules (read barrier, continuity, failed snapshot copies, failed init), and learners that
// follow an in-process group through its log and through its snapshots.

#include <errno.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "raft/learner.h"
#include "raft/learner_explore.h"
#include "raft/log_entry.h"
#include "raft/log_fetcher.h"
#include "raft/node.h"
#include "raft/node_manager.h"
#include "raft/test/node/node_test_util.h"
#include "raft/test/snapshot/snapshot_test_util.h"
#include "raft/test/support/test_support.h"
#include "raft/util.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/server.h"

namespace raft {
namespace testing {
namespace {

// ---- choosing the peer ----

struct PeerAnswer {
    const char* server_id;
    const char* leader_id;
    int64_t last_snapshot_index;
    int64_t last_committed_index;
    bool success;
};

const char kA[] = "127.0.0.1:7001:0";
const char kB[] = "127.0.0.1:7002:0";
const char kC[] = "127.0.0.1:7003:0";
const char kD[] = "127.0.0.1:7004:0";

// Merges the answers in order, as the parallel channel does; returns the merged response and the
// results.
ExploreResponse merge(const std::vector<PeerAnswer>& answers, int64_t last_log_index,
                      bool skip_snapshot, std::vector<ExploreMerger::Result>* results) {
    const NodeId learner("g", PeerId("127.0.0.1:7100:0"));
    ExploreMerger merger(learner, last_log_index, skip_snapshot);
    ExploreResponse merged;
    merged.set_success(false);
    for (const PeerAnswer& a : answers) {
        ExploreResponse sub;
        sub.set_success(a.success);
        sub.set_server_id(a.server_id);
        sub.set_leader_id(a.leader_id);
        sub.set_last_snapshot_index(a.last_snapshot_index);
        sub.set_last_committed_index(a.last_committed_index);
        sub.set_first_log_index(a.last_snapshot_index + 1);
        results->push_back(merger.Merge(&merged, &sub));
    }
    return merged;
}

TEST(ExploreMergerTest, ChoosesThePeerToLearnFrom) {
    const char kEmpty[] = "0.0.0.0:0:0";
    struct Case {
        const char* what;
        std::vector<PeerAnswer> answers;
        int64_t last_log_index;
        bool skip_snapshot;
        bool success;
        const char* chosen;
    };
    const Case cases[] = {
        {"A: equal snapshots, B leads, C committed more than A",
         {{kA, kB, 100, 500, true}, {kB, kB, 120, 510, true}, {kC, kB, 120, 505, true}},
         0, false, true, kC},
        {"B: A and C tie at 120, C committed no more, A comes first",
         {{kA, kB, 120, 500, true}, {kB, kB, 120, 510, true}, {kC, kB, 120, 500, true}},
         0, false, true, kA},
        {"C: a newer snapshot wins over a higher commit",
         {{kA, kB, 100, 900, true}, {kB, kB, 120, 510, true}, {kC, kB, 110, 800, true}},
         0, false, true, kB},
        {"nobody has what the learner lacks",
         {{kA, kB, 100, 500, true}, {kB, kB, 120, 510, true}},
         510, false, false, ""},
        {"without snapshot storage, peers with snapshots are passed over",
         {{kA, kB, 100, 500, true}, {kB, kB, 0, 510, true}},
         0, true, true, kB},
        {"a peer that knows no leader is passed over",
         {{kA, kEmpty, 0, 900, true}, {kC, kB, 0, 500, true}},
         0, false, true, kC},
        {"a peer that failed is passed over",
         {{kA, kB, 0, 900, false}, {kD, kB, 0, 500, true}},
         0, false, true, kD},
    };
    for (const Case& c : cases) {
        std::vector<ExploreMerger::Result> results;
        const ExploreResponse merged = merge(c.answers, c.last_log_index, c.skip_snapshot, &results);
        EXPECT_EQ(c.success, merged.success()) << c.what;
        if (c.success) {
            EXPECT_EQ(c.chosen, merged.server_id()) << c.what;
        }
    }
}

TEST(ExploreMergerTest, TwoLeadersFailTheSecondAnswerAndTheChoice) {
    std::vector<ExploreMerger::Result> results;
    const ExploreResponse merged =
        merge({{kA, kB, 0, 500, true}, {kC, kA, 0, 600, true}}, 0, false, &results);
    EXPECT_EQ(ExploreMerger::MERGED, results[0]);
    EXPECT_EQ(ExploreMerger::FAIL, results[1]);
    EXPECT_FALSE(merged.success());
}

TEST(ExploreMapperTest, GivesEachPeerItsOwnRequest) {
    const std::vector<PeerId> peers = {PeerId(kA), PeerId(kB)};
    boost::intrusive_ptr<ExploreMapper> mapper(
        new ExploreMapper(NodeId("g", PeerId("127.0.0.1:7100:0")), peers));
    ExploreRequest request;
    request.set_group_id("g");
    request.set_peer_id("");
    ExploreResponse response;
    for (int i = 0; i < 2; ++i) {
        zelno::rpc::SubCall call = mapper->Map(i, nullptr, &request, &response);
        ASSERT_FALSE(call.is_bad());
        const ExploreRequest* sub = static_cast<const ExploreRequest*>(call.request);
        EXPECT_EQ("g", sub->group_id());
        EXPECT_EQ(peers[size_t(i)].to_string(), sub->peer_id());
        EXPECT_NE(call.response, &response);
        delete call.request;
        delete call.response;
    }
    EXPECT_TRUE(mapper->Map(2, nullptr, &request, &response).is_bad());
}

// ---- rebuilding fetched entries ----

ReadCommittedLogsResponse response_with(const std::vector<int64_t>& data_lens) {
    ReadCommittedLogsResponse response;
    response.set_success(true);
    for (int64_t len : data_lens) {
        EntryMeta* meta = response.add_entries();
        meta->set_term(3);
        meta->set_type(ENTRY_TYPE_DATA);
        meta->set_data_len(len);
    }
    return response;
}

void release_all(std::vector<LogEntry*>* entries) {
    for (LogEntry* entry : *entries) {
        entry->Release();
    }
    entries->clear();
}

TEST(LogFetcherTest, AttachmentIsSplitByDataLength) {
    base::IOBuf attachment;
    attachment.append("aaaaabbbbbbb");
    std::vector<LogEntry*> entries;
    ASSERT_TRUE(LogFetcher::build_entries(response_with({5, 0, 7}), 42, &attachment, &entries));
    ASSERT_EQ(3u, entries.size());
    const char* expected[] = {"aaaaa", "", "bbbbbbb"};
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(42 + int64_t(i), entries[i]->id.index);
        EXPECT_EQ(3, entries[i]->id.term);
        EXPECT_EQ(expected[i], entries[i]->data.to_string());
        EXPECT_EQ(nullptr, entries[i]->peers);
    }
    EXPECT_TRUE(attachment.empty());
    release_all(&entries);
}

TEST(LogFetcherTest, AttachmentThatDoesNotMatchTheLengthsIsRefused) {
    struct Case {
        const char* what;
        std::vector<int64_t> data_lens;
        const char* attachment;
    };
    const Case cases[] = {
        {"one byte short", {5, 0, 7}, "aaaaabbbbbb"},
        {"one byte over", {5, 0, 7}, "aaaaabbbbbbbc"},
        {"a negative length", {13, -1}, "aaaaabbbbbbb"},
        {"bytes without entries", {}, "a"},
    };
    for (const Case& c : cases) {
        base::IOBuf attachment;
        attachment.append(c.attachment);
        std::vector<LogEntry*> entries;
        EXPECT_FALSE(LogFetcher::build_entries(response_with(c.data_lens), 1, &attachment,
                                               &entries))
            << c.what;
        EXPECT_TRUE(entries.empty()) << c.what;
    }
}

TEST(LogFetcherTest, PeerTextsOfConfigurationEntries) {
    ReadCommittedLogsResponse response;
    EntryMeta* meta = response.add_entries();
    meta->set_term(1);
    meta->set_type(ENTRY_TYPE_CONFIGURATION);
    meta->set_data_len(0);
    meta->add_peers("127.0.0.1:8000");
    meta->add_peers("127.0.0.1");
    meta->add_old_peers("127.0.0.1:8001:2");
    base::IOBuf attachment;
    std::vector<LogEntry*> entries;
    ASSERT_TRUE(LogFetcher::build_entries(response, 7, &attachment, &entries));
    ASSERT_EQ(1u, entries.size());
    ASSERT_NE(nullptr, entries[0]->peers);
    ASSERT_EQ(2u, entries[0]->peers->size());
    EXPECT_EQ("127.0.0.1:8000:0", (*entries[0]->peers)[0].to_string());
    EXPECT_TRUE((*entries[0]->peers)[1].is_empty());
    ASSERT_NE(nullptr, entries[0]->old_peers);
    EXPECT_EQ("127.0.0.1:8001:2", (*entries[0]->old_peers)[0].to_string());
    release_all(&entries);
}

// ---- one learner ----

// A learner with its own server, state machine and data directory. Its peers' addresses may lead
// nowhere: the learn cycle then fails quietly and waits for its learn timer.
class LearnerHost {
public:
    explicit LearnerHost(const std::string& root) : _dir(root + "/learner") {
        base::EndPoint addr;
        CHECK_EQ(0, base::str2endpoint("127.0.0.1", pick_free_port(), &addr));
        peer = PeerId(addr, 0);
    }
    ~LearnerHost() { stop(); }

    NodeOptions default_options(const Configuration& conf) {
        NodeOptions options;
        options.initial_conf = conf;
        options.log_uri = "local://" + _dir + "/log";
        options.snapshot_uri = "local://" + _dir + "/snapshot";
        options.snapshot_interval_s = 0;
        options.fetch_log_timeout_s = 1;
        options.learner_auto_load_applied_logs = true;
        return options;
    }
    int start(NodeOptions options) {
        server.reset(new zelno::rpc::Server);
        if (add_service(server.get(), peer.addr) != 0 || server->Start(peer.addr, nullptr) != 0) {
            return -1;
        }
        fsm.reset(new SnapshotFsm);
        options.fsm = fsm.get();
        learner.reset(new Learner("g", peer));
        return learner->init(options);
    }
    void stop() {
        if (learner != nullptr) {
            SynchronizedClosure done;
            learner->shutdown(&done);
            done.wait();
            learner->join();
            learner.reset();
        }
        if (server != nullptr) {
            server->Stop(0);
            server->Join();
            server.reset();
        }
        fsm.reset();
    }
    LearnerImpl* impl() { return learner->impl(); }

    PeerId peer;
    std::unique_ptr<zelno::rpc::Server> server;
    std::unique_ptr<SnapshotFsm> fsm;
    std::unique_ptr<Learner> learner;

private:
    std::string _dir;
};

std::vector<LogEntry*> data_entries(int64_t first, int64_t last) {
    std::vector<LogEntry*> entries;
    for (int64_t i = first; i <= last; ++i) {
        LogEntry* entry = new LogEntry();
        entry->AddRef();
        entry->type = ENTRY_TYPE_DATA;
        entry->id = LogId(i, 1);
        entry->data.append("e" + std::to_string(i));
        entries.push_back(entry);
    }
    return entries;
}

// Appends [first, last]; the entries the learner did not take are released here.
int append(LearnerImpl* learner, int64_t first, int64_t last) {
    std::vector<LogEntry*> entries = data_entries(first, last);
    const int rc = learner->append_entries(&entries);
    release_all(&entries);
    return rc;
}

class LearnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir_template[] = "/tmp/raft_learner_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir_template));
        root_ = dir_template;
        host_.reset(new LearnerHost(root_));
        base::EndPoint nowhere;
        ASSERT_EQ(0, base::str2endpoint("127.0.0.1", pick_free_port(), &nowhere));
        nowhere_ = PeerId(nowhere, 0);
        Configuration conf;
        conf.add_peer(nowhere_);
        conf_ = conf;
    }
    void TearDown() override {
        host_.reset();
        base::DeleteFile(base::FilePath(root_), true);
    }

    std::string root_;
    std::unique_ptr<LearnerHost> host_;
    PeerId nowhere_;
    Configuration conf_;
};

TEST_F(LearnerTest, ReadBarrierKeepsTheLearnerAtOrBelowIt) {
    ASSERT_EQ(0, host_->start(host_->default_options(conf_)));
    LearnerImpl* learner = host_->impl();
    ASSERT_EQ(7, append(learner, 1, 7));
    struct Case {
        int64_t barrier;
        int code;
    };
    const Case barriers[] = {{0, 0}, {6, EINVAL}, {7, 0}, {10, 0}};
    for (const Case& c : barriers) {
        const base::Status st = learner->set_read_barrier(c.barrier);
        EXPECT_EQ(c.code, st.error_code()) << c.barrier;
        if (c.code != 0) {
            EXPECT_STREQ("last log or snapshot crosses the barrier", st.error_cstr());
        }
    }
    // The barrier is at B = 10 and the log at B - 3.
    struct Batch {
        int64_t first;
        int64_t last;
        int appended;
        int64_t last_log_index;
    };
    const Batch batches[] = {
        {8, 13, 3, 10},   // B-2..B+3: B-2..B taken
        {11, 15, 0, 10},  // B+1..B+5: nothing
        {9, 12, -1, 10},  // not after the last entry
    };
    for (const Batch& b : batches) {
        EXPECT_EQ(b.appended, append(learner, b.first, b.last)) << b.first;
        EXPECT_EQ(b.last_log_index, learner->last_log_index()) << b.first;
    }
    ASSERT_TRUE(wait_until([&] { return host_->fsm->applied().size() == 10u; }));
    EXPECT_EQ(10, learner->last_committed_index());
    EXPECT_EQ("e10", host_->fsm->applied().back());
    EXPECT_TRUE(learner->set_read_barrier(0).ok());
    EXPECT_EQ(2, append(learner, 11, 12));
}

TEST_F(LearnerTest, CommitsOnlyWhatContinuesTheCommittedIndex) {
    ASSERT_EQ(0, host_->start(host_->default_options(conf_)));
    LearnerImpl* learner = host_->impl();
    ASSERT_EQ(3, append(learner, 1, 3));
    ASSERT_TRUE(wait_until([&] { return learner->last_committed_index() == 3; }));
    EXPECT_EQ(0, learner->commit_at(2, 3)) << "already committed: nothing changes";
    EXPECT_EQ(-1, learner->commit_at(5, 6));
    EXPECT_EQ(3, learner->last_committed_index());
    EXPECT_TRUE(wait_until([&] { return host_->fsm->error_count() == 1; }));
}

TEST_F(LearnerTest, FailedSnapshotCopyClearsTheFetchingIndex) {
    ASSERT_EQ(0, host_->start(host_->default_options(conf_)));
    LearnerImpl* learner = host_->impl();
    EXPECT_EQ(-1, learner->tail_snapshot(nowhere_, 50, 51));
    EXPECT_EQ(0, learner->fetching_snapshot_index());
    // Left set, the index would refuse every append and commit from here on.
    EXPECT_EQ(2, append(learner, 1, 2));
    EXPECT_TRUE(wait_until([&] { return learner->last_committed_index() == 2; }));
    EXPECT_TRUE(learner->set_read_barrier(2).ok());
}

TEST_F(LearnerTest, TailSnapshotThatHasNothingToDoSucceedsAtOnce) {
    ASSERT_EQ(0, host_->start(host_->default_options(conf_)));
    LearnerImpl* learner = host_->impl();
    ASSERT_EQ(5, append(learner, 1, 5));
    EXPECT_EQ(0, learner->tail_snapshot(nowhere_, 5, 1)) << "the log reaches the snapshot";
    ASSERT_TRUE(learner->set_read_barrier(8).ok());
    EXPECT_EQ(-1, learner->tail_snapshot(nowhere_, 9, 1)) << "the snapshot crosses the barrier";
}

TEST_F(LearnerTest, FailedInitEndsInShutdownAndRunsTheWaitingClosures) {
    struct Case {
        const char* what;
        const char* log_uri;
        bool has_conf;
    };
    const Case cases[] = {
        {"no log storage", "nosuch://x", true},
        {"no configuration", nullptr, false},
    };
    for (const Case& c : cases) {
        LearnerHost host(root_ + "/" + c.what);
        NodeOptions options = host.default_options(c.has_conf ? conf_ : Configuration());
        if (c.log_uri != nullptr) {
            options.log_uri = c.log_uri;
        }
        ASSERT_EQ(-1, host.start(options)) << c.what;
        SynchronizedClosure first;
        SynchronizedClosure second;
        host.learner->shutdown(&first);
        host.learner->shutdown(&second);
        timespec due = base::milliseconds_from_now(10000);
        EXPECT_EQ(0, first.timed_wait(due)) << c.what;
        EXPECT_EQ(0, second.timed_wait(due)) << c.what;
        EXPECT_EQ(STATE_SHUTDOWN, host.impl()->state()) << c.what;
        host.learner->join();
    }
}

TEST_F(LearnerTest, WithoutSnapshotStorage) {
    NodeOptions options = host_->default_options(conf_);
    options.snapshot_uri.clear();
    ASSERT_EQ(0, host_->start(options));
    SynchronizedClosure done;
    host_->learner->snapshot(&done);
    done.wait();
    EXPECT_EQ(EINVAL, done.status().error_code());
    EXPECT_STREQ("Snapshot is not supported", done.status().error_cstr());
    EXPECT_EQ(-1, host_->impl()->tail_snapshot(nowhere_, 50, 51));

    // A tail request without an index reaches the learner through the snapshot service.
    zelno::rpc::Channel channel;
    ASSERT_EQ(0, channel.Init(host_->peer.addr, nullptr));
    SnapshotService_Stub stub(&channel);
    struct Case {
        std::string peer_id;
        int code;
    };
    const Case cases[] = {
        {host_->peer.to_string(), EINVAL},
        {"127.0.0.1:1:0", ENOENT},
        {"not a peer", EINVAL},
    };
    for (const Case& c : cases) {
        TailSnapshotRequest request;
        request.set_group_id("g");
        request.set_peer_id(c.peer_id);
        TailSnapshotResponse response;
        zelno::rpc::Controller cntl;
        stub.tail_snapshot(&cntl, &request, &response, nullptr);
        EXPECT_EQ(c.code, cntl.ErrorCode()) << c.peer_id;
    }
}

// A peer that answers read_committed_logs with prepared entries and records what it was asked.
class FakeLogPeer : public RaftService {
public:
    void read_committed_logs(google::protobuf::RpcController* controller,
                             const ReadCommittedLogsRequest* request,
                             ReadCommittedLogsResponse* response,
                             google::protobuf::Closure* done) override {
        zelno::rpc::ClosureGuard done_guard(done);
        std::lock_guard<std::mutex> lck(mutex);
        asked.push_back({request->first_index(), request->count()});
        response->set_success(true);
        for (const std::string& data : entries) {
            EntryMeta* meta = response->add_entries();
            meta->set_term(1);
            meta->set_type(ENTRY_TYPE_DATA);
            meta->set_data_len(int64_t(data.size()));
            static_cast<zelno::rpc::Controller*>(controller)->response_attachment().append(data);
        }
        entries.clear();
    }
    std::mutex mutex;
    std::vector<std::pair<int64_t, int64_t>> asked;  // first index, count
    std::vector<std::string> entries;                // answered once, then none
};

TEST_F(LearnerTest, FetcherAsksFromItsNextIndexWithinTheFlowLimit) {
    ASSERT_EQ(0, host_->start(host_->default_options(conf_)));
    LearnerImpl* learner = host_->impl();
    ASSERT_EQ(3, append(learner, 1, 3));
    ASSERT_TRUE(wait_until([&] { return learner->last_committed_index() == 3; }));
    FakeLogPeer peer_service;
    zelno::rpc::Server peer_server;
    base::EndPoint addr;
    ASSERT_EQ(0, base::str2endpoint("127.0.0.1", pick_free_port(), &addr));
    ASSERT_EQ(0, peer_server.AddService(&peer_service, zelno::rpc::SERVER_DOESNT_OWN_SERVICE));
    ASSERT_EQ(0, peer_server.Start(addr, nullptr));
    struct LimitGuard {
        int32_t saved = FLAGS_raft_max_fetch_log_size;
        ~LimitGuard() { FLAGS_raft_max_fetch_log_size = saved; }
    } limit_guard;
    FLAGS_raft_max_fetch_log_size = 10;

    // Next index 4, committed 3: one entry in flight of ten allowed, nine asked for.
    scoped_refptr<LogFetcher> fetcher(new LogFetcher("g", PeerId(addr, 0), learner, 3, 60));
    ASSERT_EQ(0, fetcher->init());
    peer_service.entries = {"aaaaa", "", "bbbbbbb"};
    fetcher->fetch_log();
    EXPECT_EQ(7, fetcher->next_index()) << "three entries appended";
    ASSERT_TRUE(wait_until([&] { return learner->last_committed_index() == 6; }));
    fetcher->fetch_log();
    EXPECT_EQ(7, fetcher->next_index()) << "an empty answer moves nothing";
    // Next index 16 with 6 committed: ten ahead, the round is skipped and nothing asked.
    scoped_refptr<LogFetcher> ahead(new LogFetcher("g", PeerId(addr, 0), learner, 15, 60));
    ASSERT_EQ(0, ahead->init());
    ahead->fetch_log();
    {
        std::lock_guard<std::mutex> lck(peer_service.mutex);
        const std::vector<std::pair<int64_t, int64_t>> expected = {{4, 9}, {7, 9}};
        EXPECT_EQ(expected, peer_service.asked);
    }
    EXPECT_EQ((std::vector<std::string>{"e1", "e2", "e3", "aaaaa", "", "bbbbbbb"}),
              host_->fsm->applied());
    peer_server.Stop(0);
    peer_server.Join();
}

TEST_F(LearnerTest, DescribeAndRegistration) {
    ASSERT_EQ(0, host_->start(host_->default_options(conf_)));
    std::ostringstream os;
    host_->impl()->describe(os, false);
    const std::string text = os.str();
    EXPECT_EQ(0u, text.find("state: LEARNER\r\nreadonly: 0\r\nterm: 0\r\nconf_index: 0\r\n"
                            "master_peers: " + nowhere_.to_string() + "\r\n"))
        << text;
    EXPECT_TRUE(NodeManager::GetInstance()->get_learner("g", host_->peer) != nullptr);
    Learner second("g", host_->peer);
    EXPECT_EQ(-1, second.init(host_->default_options(conf_))) << "the id is taken";
    host_->stop();
    EXPECT_TRUE(NodeManager::GetInstance()->get_learner("g", host_->peer) == nullptr);
}

// ---- learners beside a group ----

// Counts proposals still in flight and those that failed.
class ProposalDone : public Closure {
public:
    ProposalDone(std::atomic<int>* in_flight, std::atomic<int>* failed)
        : _in_flight(in_flight), _failed(failed) {}
    void Run() override {
        if (!status().ok()) {
            ++*_failed;
        }
        --*_in_flight;
        delete this;
    }

private:
    std::atomic<int>* _in_flight;
    std::atomic<int>* _failed;
};

// Proposes "e<first>" .. "e<first + count - 1>" on the leader, at most 256 in flight. true when
// every one committed.
bool propose(SnapshotCluster& cluster, int leader, int first, int count) {
    std::atomic<int> in_flight{0};
    std::atomic<int> failed{0};
    for (int i = first; i < first + count; ++i) {
        if (!wait_until([&] { return in_flight.load() < 256; }, 30000)) {
            return false;
        }
        ++in_flight;
        base::IOBuf data;
        data.append("e" + std::to_string(i));
        Task task;
        task.data = &data;
        task.done = new ProposalDone(&in_flight, &failed);
        cluster.member(leader).node->apply(task);
    }
    return wait_until([&] { return in_flight.load() == 0; }, 30000) && failed.load() == 0;
}

class LearnerClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        global_init_once_or_die();
        cluster_.reset(new SnapshotCluster("g", 3));
        cluster_->start_all();
        leader_ = cluster_->wait_leader();
        ASSERT_GE(leader_, 0);
        char dir_template[] = "/tmp/raft_learner_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir_template));
        root_ = dir_template;
        host_.reset(new LearnerHost(root_));
    }
    void TearDown() override {
        host_.reset();
        cluster_.reset();
        base::DeleteFile(base::FilePath(root_), true);
    }
    bool learner_has_all(int timeout_ms = 60000) {
        return wait_until(
            [&] {
                return host_->fsm->applied().size() ==
                       cluster_->member(leader_).fsm->applied().size();
            },
            timeout_ms);
    }

    std::unique_ptr<SnapshotCluster> cluster_;
    int leader_ = -1;
    std::string root_;
    std::unique_ptr<LearnerHost> host_;
};

TEST_F(LearnerClusterTest, FollowsTheGroupThroughItsLogInOrder) {
    const int total = is_stress_run() ? 100000 : 10000;
    ASSERT_EQ(0, host_->start(host_->default_options(cluster_->conf())));
    ASSERT_TRUE(propose(*cluster_, leader_, 1, total / 2));
    ASSERT_TRUE(propose(*cluster_, leader_, total / 2 + 1, total - total / 2));
    ASSERT_TRUE(cluster_->wait_applied(size_t(total)));
    ASSERT_TRUE(learner_has_all()) << host_->fsm->applied().size() << " of " << total;
    const std::vector<std::string> applied = host_->fsm->applied();
    for (int i = 0; i < total; ++i) {
        ASSERT_EQ("e" + std::to_string(i + 1), applied[size_t(i)]) << "at " << i;
    }
    EXPECT_EQ(cluster_->member(leader_).fsm->applied(), applied);
    EXPECT_EQ(0, host_->fsm->loads());
    EXPECT_EQ(0, host_->fsm->error_count());

    // The learner reports its own indexes; what a member alone knows stays as the caller set it.
    NodeStatus status;
    status.leader_id = cluster_->member(leader_).peer;
    status.election_timeout_ms = 7;
    host_->learner->get_status(&status);
    EXPECT_EQ(host_->peer, status.peer_id);
    EXPECT_EQ(cluster_->member(leader_).peer, status.leader_id);
    EXPECT_EQ(7, status.election_timeout_ms);
    EXPECT_EQ(0, status.term);
    EXPECT_FALSE(status.readonly);
    EXPECT_GE(status.committed_index, int64_t(total));
    EXPECT_GE(status.last_index, int64_t(total));
    host_->learner->get_status(nullptr);
}

TEST_F(LearnerClusterTest, TailsASnapshotWhenItsLogIsBehind) {
    ASSERT_TRUE(propose(*cluster_, leader_, 1, 200));
    ASSERT_TRUE(cluster_->wait_applied(200));
    for (int i = 0; i < cluster_->size(); ++i) {
        ASSERT_TRUE(cluster_->snapshot(i).ok());
    }
    ASSERT_TRUE(propose(*cluster_, leader_, 201, 50));
    ASSERT_EQ(0, host_->start(host_->default_options(cluster_->conf())));
    ASSERT_TRUE(learner_has_all()) << host_->fsm->applied().size();
    EXPECT_EQ(1, host_->fsm->loads()) << "one snapshot tailed";
    EXPECT_EQ(cluster_->member(leader_).fsm->applied(), host_->fsm->applied());

    // Stopped, the learner falls behind the group's next snapshots; started again it replays its
    // own log, then tails the newer snapshot and fetches what follows it.
    host_->stop();
    ASSERT_TRUE(propose(*cluster_, leader_, 251, 100));
    ASSERT_TRUE(cluster_->wait_applied(350));
    for (int i = 0; i < cluster_->size(); ++i) {
        ASSERT_TRUE(cluster_->snapshot(i).ok());
    }
    ASSERT_TRUE(propose(*cluster_, leader_, 351, 20));
    ASSERT_EQ(0, host_->start(host_->default_options(cluster_->conf())));
    ASSERT_TRUE(learner_has_all()) << host_->fsm->applied().size();
    EXPECT_EQ(cluster_->member(leader_).fsm->applied(), host_->fsm->applied());
    EXPECT_GE(host_->fsm->loads(), 2) << "its own snapshot at start, the group's newer one";
    EXPECT_EQ(0, host_->fsm->error_count());

    // The learner serves what it tailed to whoever asks it by name, without an index.
    zelno::rpc::Channel channel;
    ASSERT_EQ(0, channel.Init(host_->peer.addr, nullptr));
    SnapshotService_Stub stub(&channel);
    TailSnapshotRequest request;
    request.set_group_id("g");
    request.set_peer_id(host_->peer.to_string());
    TailSnapshotResponse response;
    zelno::rpc::Controller cntl;
    stub.tail_snapshot(&cntl, &request, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_TRUE(response.success());
    EXPECT_GE(response.meta().last_included_index(), 351);
    EXPECT_NE(std::string::npos, response.uri().find(base::endpoint2str(host_->peer.addr).c_str()));
}

TEST_F(LearnerClusterTest, FetcherOfAQuietGroupEndsAndLearningResumes) {
    ASSERT_TRUE(propose(*cluster_, leader_, 1, 10));
    ASSERT_EQ(0, host_->start(host_->default_options(cluster_->conf())));
    ASSERT_TRUE(learner_has_all());
    // Nothing new for fetch_log_timeout_s (1 s): the fetcher's deadline passes and it ends.
    ASSERT_TRUE(wait_until([&] { return host_->impl()->get_log_fetcher() == nullptr; }));
    ASSERT_TRUE(propose(*cluster_, leader_, 11, 10));
    ASSERT_TRUE(learner_has_all()) << "a later learn cycle found the new entries";
    EXPECT_EQ(cluster_->member(leader_).fsm->applied(), host_->fsm->applied());
}

// Tells when the learner that owns it lets it go.
class OwnedFsm : public SnapshotFsm {
public:
    explicit OwnedFsm(std::atomic<bool>* is_destroyed) : _is_destroyed(is_destroyed) {}
    ~OwnedFsm() override { *_is_destroyed = true; }

private:
    std::atomic<bool>* _is_destroyed;
};

TEST_F(LearnerClusterTest, LearnerShutDownWhileFetchingIsReleased) {
    ASSERT_TRUE(propose(*cluster_, leader_, 1, 10));
    std::atomic<bool> is_destroyed{false};
    {
        zelno::rpc::Server server;
        ASSERT_EQ(0, add_service(&server, host_->peer.addr));
        ASSERT_EQ(0, server.Start(host_->peer.addr, nullptr));
        NodeOptions options = host_->default_options(cluster_->conf());
        options.fsm = new OwnedFsm(&is_destroyed);
        options.node_owns_fsm = true;
        options.fetch_log_timeout_s = 60;
        Learner learner("g", host_->peer);
        ASSERT_EQ(0, learner.init(options));
        ASSERT_TRUE(wait_until([&] { return learner.impl()->get_log_fetcher() != nullptr; }));
        server.Stop(0);
        server.Join();
    }
    EXPECT_TRUE(wait_until([&] { return is_destroyed.load(); }))
        << "the learner and its fetcher keep each other alive";
}

TEST(LearnerAccessTest, MembersAnswerMembersAndConfiguredLearnersOnly) {
    global_init_once_or_die();
    SnapshotCluster cluster("g", 1);
    cluster.learners = {PeerId("127.0.0.2:7000:0")};
    ASSERT_EQ(0, cluster.start(0));
    NodeImpl* node = NodeTestPeer::impl(cluster.member(0).node.get());
    struct Case {
        const char* caller;
        bool is_allowed;
    };
    const Case cases[] = {
        {"127.0.0.1:40000", true},   // a member's host
        {"127.0.0.2:40001", true},   // a configured learner's host, from any port
        {"127.0.0.3:40000", false},  // anyone else
    };
    for (const Case& c : cases) {
        base::EndPoint addr;
        ASSERT_EQ(0, base::str2endpoint(c.caller, &addr));
        EXPECT_EQ(c.is_allowed, node->is_member_or_learner_address(addr)) << c.caller;
    }
}

}  // namespace
}  // namespace testing
}  // namespace raft
