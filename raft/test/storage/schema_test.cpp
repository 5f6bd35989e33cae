// The Raft schemas: the service with its stub, completeness of the messages, and the bytes of the
// on-disk messages.

#include <string>
#include <vector>

#include <google/protobuf/stubs/callback.h>
#include <gtest/gtest.h>

#include "proto/raft/local_file_meta.pb.h"
#include "proto/raft/local_storage.pb.h"
#include "proto/raft/raft.pb.h"
#include "proto/testing/in_process_channel.h"
#include "proto/testing/test_controller.h"

namespace raft {
namespace {

// Records the method index of every call and completes it at once.
class RecordingChannel : public google::protobuf::RpcChannel {
public:
    explicit RecordingChannel(bool* destroyed = nullptr) : destroyed_(destroyed) {}
    ~RecordingChannel() override {
        if (destroyed_ != nullptr) {
            *destroyed_ = true;
        }
    }
    void CallMethod(const google::protobuf::MethodDescriptor* method,
                    google::protobuf::RpcController*, const google::protobuf::Message*,
                    google::protobuf::Message*, google::protobuf::Closure* done) override {
        indexes.push_back(method->index());
        if (done != nullptr) {
            done->Run();
        }
    }
    std::vector<int> indexes;

private:
    bool* destroyed_;
};

TEST(RaftServiceTest, StubCallsTheChannelWithTheMethodOfTheSameIndex) {
    RecordingChannel channel;
    RaftService_Stub stub(&channel);
    tovrafs::proto_testing::TestController cntl;
    RequestVoteRequest vote_request;
    RequestVoteResponse vote_response;
    AppendEntriesRequest append_request;
    AppendEntriesResponse append_response;
    InstallSnapshotRequest install_request;
    InstallSnapshotResponse install_response;
    TimeoutNowRequest timeout_request;
    TimeoutNowResponse timeout_response;
    ExploreRequest explore_request;
    ExploreResponse explore_response;
    ReadCommittedLogsRequest read_request;
    ReadCommittedLogsResponse read_response;
    stub.pre_vote(&cntl, &vote_request, &vote_response, nullptr);
    stub.request_vote(&cntl, &vote_request, &vote_response, nullptr);
    stub.append_entries(&cntl, &append_request, &append_response, nullptr);
    stub.install_snapshot(&cntl, &install_request, &install_response, nullptr);
    stub.timeout_now(&cntl, &timeout_request, &timeout_response, nullptr);
    stub.explore(&cntl, &explore_request, &explore_response, nullptr);
    stub.read_committed_logs(&cntl, &read_request, &read_response, nullptr);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6}), channel.indexes);
    EXPECT_EQ("raft.RaftService", RaftService::descriptor()->full_name());
}

TEST(RaftServiceTest, StubDeletesOnlyTheChannelItOwns) {
    bool destroyed = false;
    { RaftService_Stub stub(new RecordingChannel(&destroyed),
                            google::protobuf::Service::STUB_OWNS_CHANNEL); }
    EXPECT_TRUE(destroyed);
    destroyed = false;
    RecordingChannel* channel = new RecordingChannel(&destroyed);
    { RaftService_Stub stub(channel); }
    EXPECT_FALSE(destroyed);
    delete channel;
}

// Overrides every method except explore.
class PartialRaftService : public RaftService {
public:
    void pre_vote(google::protobuf::RpcController*, const RequestVoteRequest*,
                  RequestVoteResponse* response, google::protobuf::Closure* done) override {
        response->set_term(7);
        response->set_granted(true);
        done->Run();
    }
};

TEST(RaftServiceTest, MethodsNotOverriddenFailWithTheirText) {
    PartialRaftService service;
    tovrafs::proto_testing::InProcessChannel channel;
    channel.AddService(&service);
    RaftService_Stub stub(&channel);

    tovrafs::proto_testing::TestController cntl;
    ExploreRequest request;
    request.set_group_id("g");
    request.set_peer_id("10.0.0.1:80:0");
    ExploreResponse response;
    stub.explore(&cntl, &request, &response, nullptr);
    EXPECT_TRUE(cntl.Failed());
    EXPECT_EQ("Method explore() not implemented.", cntl.ErrorText());

    // The vote messages serve both vote methods; the index picks the method.
    tovrafs::proto_testing::TestController vote_cntl;
    RequestVoteRequest vote;
    vote.set_group_id("g");
    vote.set_server_id("10.0.0.2:80:0");
    vote.set_peer_id("10.0.0.1:80:0");
    vote.set_term(3);
    vote.set_last_log_term(2);
    vote.set_last_log_index(10);
    RequestVoteResponse vote_response;
    stub.pre_vote(&vote_cntl, &vote, &vote_response, nullptr);
    EXPECT_FALSE(vote_cntl.Failed());
    EXPECT_EQ(7, vote_response.term());
    vote_cntl.Reset();
    stub.request_vote(&vote_cntl, &vote, &vote_response, nullptr);
    EXPECT_EQ("Method request_vote() not implemented.", vote_cntl.ErrorText());

    const google::protobuf::ServiceDescriptor* descriptor = RaftService::descriptor();
    EXPECT_EQ(&RequestVoteRequest::default_instance(),
              &service.GetRequestPrototype(descriptor->method(1)));
    EXPECT_EQ(&ReadCommittedLogsResponse::default_instance(),
              &service.GetResponsePrototype(descriptor->method(6)));
}

TEST(RaftMessagesTest, Completeness) {
    AppendEntriesRequest heartbeat;
    heartbeat.set_group_id("g");
    heartbeat.set_server_id("10.0.0.1:80:0");
    heartbeat.set_peer_id("10.0.0.2:80:0");
    heartbeat.set_term(3);
    heartbeat.set_prev_log_term(3);
    heartbeat.set_prev_log_index(10);
    EXPECT_FALSE(heartbeat.IsInitialized());
    heartbeat.set_committed_index(9);
    EXPECT_TRUE(heartbeat.IsInitialized());
    EntryMeta* entry = heartbeat.add_entries();
    entry->set_term(3);
    EXPECT_FALSE(heartbeat.IsInitialized());
    entry->set_type(ENTRY_TYPE_DATA);
    EXPECT_TRUE(heartbeat.IsInitialized());

    RequestVoteRequest vote;
    vote.set_group_id("g");
    vote.set_server_id("s");
    vote.set_peer_id("p");
    vote.set_term(1);
    vote.set_last_log_term(1);
    vote.set_last_log_index(1);
    EXPECT_TRUE(vote.IsInitialized());
    vote.mutable_disrupted_leader()->set_peer_id("10.0.0.1:80:0");
    EXPECT_FALSE(vote.IsInitialized());
    vote.mutable_disrupted_leader()->set_term(1);
    EXPECT_TRUE(vote.IsInitialized());

    InstallSnapshotRequest install;
    install.set_group_id("g");
    install.set_server_id("s");
    install.set_peer_id("p");
    install.set_term(1);
    install.set_uri("remote://10.0.0.1:80/1");
    install.mutable_meta()->set_last_included_index(5);
    EXPECT_FALSE(install.IsInitialized());
    install.mutable_meta()->set_last_included_term(1);
    EXPECT_TRUE(install.IsInitialized());
}

TEST(RaftMessagesTest, AnUnknownEntryTypeLeavesTheEntryIncomplete) {
    // term 1, type 4 (no such kind).
    const std::string bytes("\x08\x01\x10\x04", 4);
    EntryMeta entry;
    EXPECT_FALSE(entry.ParseFromString(bytes));
    EXPECT_FALSE(entry.has_type());
    EXPECT_FALSE(EntryType_IsValid(4));
    EXPECT_TRUE(ErrorType_IsValid(5));
    EXPECT_FALSE(ErrorType_IsValid(6));
}

TEST(StorageMessagesTest, BytesOfTheDocumentedExamples) {
    LogPBMeta log_meta;
    log_meta.set_first_log_index(1);
    EXPECT_EQ(std::string("\x08\x01", 2), log_meta.SerializeAsString());

    StablePBMeta stable;
    stable.set_term(3);
    stable.set_votedfor("10.0.0.1:8100:0");
    const std::string bytes = stable.SerializeAsString();
    EXPECT_EQ(19u, bytes.size());
    EXPECT_EQ(std::string("\x08\x03\x12\x0f", 4), bytes.substr(0, 4));

    EXPECT_FALSE(LogPBMeta().ParseFromString(""));
    EXPECT_FALSE(StablePBMeta().ParseFromString(""));
    EXPECT_TRUE(ConfigurationPBMeta().ParseFromString(""));
    EXPECT_TRUE(LocalFileMeta().ParseFromString(""));
    EXPECT_EQ("", LocalSnapshotPbMeta().SerializeAsString());
}

TEST(StorageMessagesTest, CompletenessOfTheSnapshotMeta) {
    LocalSnapshotPbMeta meta;
    meta.mutable_meta()->set_last_included_index(5);
    EXPECT_FALSE(meta.IsInitialized());
    meta.mutable_meta()->set_last_included_term(2);
    EXPECT_TRUE(meta.IsInitialized());
    meta.add_files();
    EXPECT_FALSE(meta.IsInitialized());
    meta.mutable_files(0)->set_name("data");
    EXPECT_TRUE(meta.IsInitialized());
}

TEST(StorageMessagesTest, UnknownSourceAndUnknownFieldsSurviveARoundTrip) {
    // source 7, then field 9 (varint 1).
    const std::string bytes("\x10\x07\x48\x01", 4);
    LocalFileMeta meta;
    ASSERT_TRUE(meta.ParseFromString(bytes));
    EXPECT_FALSE(meta.has_source());
    EXPECT_EQ(FILE_SOURCE_LOCAL, meta.source());
    EXPECT_EQ(bytes, meta.SerializeAsString());
}

}  // namespace
}  // namespace raft
