// File leases against a fake metadata group of two servers: the lease state table (acquire, renew,
// release, expiry, a leader change during renewal), the client ids of mounts, and append
// descriptors of block-mode files holding their lease while open.

#include "client/lease_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/test/log_capture.h"
#include "client/file_manager.h"
#include "client/meta_manager.h"
#include "client/testing/file_handle_peer.h"
#include "client/testing/memory_backend.h"
#include "client/testing/request_keys.h"
#include "common/config.h"
#include "common/namespace_config.h"
#include "common/raft_tracker.h"
#include "proto/error_codes.h"
#include "raft/util.h"
#include "testing/cpp/cluster_server_fake.h"

namespace tovrafs {
namespace {

using tovra::testing::ClusterServerFake;

// Every test has a namespace (and metadata group number) of its own.
uint64_t g_next_nsid = 7301;

// Lease records of a group: path -> state.
std::map<std::string, FileLeaseStatus> Records(LeaseManager* manager, uint64_t nsid) {
    LeaseManager::LeaseGroupPtr group = manager->emplace_lease_group(nsid);
    std::lock_guard<zthread::Mutex> guard(group->mtx);
    std::map<std::string, FileLeaseStatus> records;
    for (const auto& entry : group->lease_map) {
        records[entry.first] = entry.second.st;
    }
    return records;
}

uint64_t ClientIdOf(LeaseManager* manager, uint64_t nsid) {
    LeaseManager::LeaseGroupPtr group = manager->emplace_lease_group(nsid);
    std::lock_guard<zthread::Mutex> guard(group->mtx);
    return group->client_id;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Two fake metadata servers (member 0 the leader) serving /f (inode 2) and /g (inode 3), the
// namespace's block-mode configuration and the tracker of its group.
class LeaseClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        _flags.reset(new google::FlagSaver);
        FLAGS_retry_interval_ms = 20;
        FLAGS_call_total_timeout_ms = 20000;
        // Renewal passes run when a test asks for them.
        FLAGS_tovrafs_lease_renew_interval_ms = 3600 * 1000;
        // Three namespaces per test: the first is the test's, the others for tests of several.
        _nsid = g_next_nsid;
        g_next_nsid += 3;
        _endpoints.clear();
        for (int i = 0; i < 2; ++i) {
            std::string error;
            _members.push_back(ClusterServerFake::Start("metadata", &error));
            ASSERT_NE(nullptr, _members.back()) << error;
            for (const char* path : {"/f", "/g"}) {
                Create(*_members.back(), path);
            }
            _endpoints += (i == 0 ? "" : ",") + _members.back()->address();
        }
        ASSERT_TRUE(_members[1]->SetFollower(_members[0]->address()));
        const uint64_t nsid = _nsid;
        set_namespace_config_fetcher([nsid](uint64_t asked, NamespaceConfig* config) {
            if (asked < nsid || asked > nsid + 2) {
                return base::Status(ENOENT, "No such namespace");
            }
            config->set_nsid(asked);
            config->set_type(0);
            config->set_version(1);
            config->set_source_endpoint("127.0.0.1:80");
            config->set_namespace_endpoint("127.0.0.1:8100");
            config->set_group(asked);
            config->set_inode_range(1);
            config->set_status(NAMESPACE_STATUS_CREATING);
            config->set_block_mode(true);
            return base::Status();
        });
        ASSERT_TRUE(RaftTrackerManager::GetInstance()
                        ->start_tracker(std::to_string(_nsid), FLAGS_tovrafs_namespace_rg_id,
                                        _endpoints)
                        .ok());
    }

    void TearDown() override {
        RaftTrackerManager::GetInstance()->stop_tracker(std::to_string(_nsid),
                                                        FLAGS_tovrafs_namespace_rg_id);
        set_namespace_config_fetcher(NamespaceConfigFetcher());
    }

    static void Create(ClusterServerFake& server, const char* path) {
        base::EndPoint remote;
        base::str2endpoint("127.0.0.1", server.port(), &remote);
        CreateRequest request;
        request.set_path(path);
        CreateResponse response;
        raft::SynchronizedClosure done;
        NamespaceServiceStub(get_local_addr()).create(remote, &request, &response, &done, nullptr);
        ASSERT_EQ(0, done.timed_wait(base::milliseconds_from_now(30000)));
        ASSERT_EQ(0, response.status().errcode()) << response.status().errmsg();
    }

    TovraRequestKey Key(const std::string& rpath) const {
        return make_request_key("/ns" + rpath, _nsid, 1);
    }

    base::Status Acquire(LeaseManager* manager, const std::string& rpath, uint64_t ino) {
        Attribute attr;
        attr.ino = static_cast<int64_t>(ino);
        return manager->acquire_lease(Key(rpath), &attr, nullptr);
    }

    std::string Leases(int member) { return _members[member]->Command(R"({"cmd": "leases"})"); }

    // The last request of method seen by member, as the fake printed it.
    std::string LastSeen(int member, const std::string& method) {
        const std::string seen =
            _members[member]->Command(R"({"cmd": "seen", "method": ")" + method + R"("})");
        const size_t last = seen.rfind("\"request\"");
        return last == std::string::npos ? std::string() : seen.substr(last);
    }

    // Moves leadership to member 1, which takes over what member 0 recorded and starts its grace
    // period, as a new leader does.
    void ChangeLeader() {
        std::string state = Leases(0);
        ASSERT_TRUE(Contains(state, "\"ok\": true")) << state;
        state.replace(state.find("{\"ok\": true"), 11, "{\"cmd\": \"set_leases\"");
        ASSERT_TRUE(_members[1]->Ok(state)) << state;
        ASSERT_TRUE(_members[1]->Ok(R"({"cmd": "lease_config", "grace": true})"));
        ASSERT_TRUE(_members[0]->SetFollower(_members[1]->address()));
        ASSERT_TRUE(_members[1]->SetLeader());
    }

    std::unique_ptr<google::FlagSaver> _flags;
    uint64_t _nsid = 0;
    std::string _endpoints;  // the members, as the trackers take them
    std::vector<std::unique_ptr<ClusterServerFake>> _members;
};

TEST_F(LeaseClusterTest, LeaseStateTable) {
    LeaseManager manager;
    // Acquire: the first lease of the namespace says so, under a client id of this mount.
    ASSERT_TRUE(Acquire(&manager, "/f", 2).ok());
    const uint64_t client_id = ClientIdOf(&manager, _nsid);
    EXPECT_NE(0u, client_id);
    EXPECT_TRUE(manager.is_renewing());
    std::string request = LastSeen(0, "acquire_lease");
    EXPECT_TRUE(Contains(request, "\"first_lease\": true")) << request;
    EXPECT_TRUE(Contains(request, "\"client_id\": \"" + std::to_string(client_id) + "\""))
        << request;
    ASSERT_TRUE(Acquire(&manager, "/g", 3).ok());
    EXPECT_TRUE(Contains(LastSeen(0, "acquire_lease"), "\"first_lease\": false"));
    EXPECT_EQ((std::map<std::string, FileLeaseStatus>{{"/f", FILE_LEASE_VOLATILE},
                                                      {"/g", FILE_LEASE_VOLATILE}}),
              Records(&manager, _nsid));

    // A held lease is refused here, without asking the service.
    base::Status st = Acquire(&manager, "/f", 2);
    EXPECT_EQ(EBUSY, st.error_code());
    EXPECT_EQ("lease owned by others", st.error_str());
    EXPECT_EQ(2, _members[0]->SeenCount("acquire_lease"));

    // Renew: the recorded leases become persistent.
    manager.renew_lease();
    EXPECT_EQ((std::map<std::string, FileLeaseStatus>{{"/f", FILE_LEASE_PERSISTENT},
                                                      {"/g", FILE_LEASE_PERSISTENT}}),
              Records(&manager, _nsid));

    // Release: kept as released until a renewal reports the release recorded.
    ASSERT_TRUE(manager.release_lease(Key("/f")).ok());
    EXPECT_EQ(FILE_LEASE_RELEASED, Records(&manager, _nsid).at("/f"));
    EXPECT_TRUE(manager.release_lease(Key("/f")).ok());       // nothing held: no call
    EXPECT_TRUE(manager.release_lease(Key("/other")).ok());   // never held: no call
    EXPECT_EQ(1, _members[0]->SeenCount("release_lease"));
    manager.renew_lease();
    request = LastSeen(0, "renew_lease");
    EXPECT_TRUE(Contains(request, "released_files")) << request;
    EXPECT_FALSE(Contains(request, "volatile_files")) << request;  // persistent: not listed
    EXPECT_EQ((std::map<std::string, FileLeaseStatus>{{"/g", FILE_LEASE_PERSISTENT}}),
              Records(&manager, _nsid));

    // A released path is acquired again through the service.
    ASSERT_TRUE(manager.release_lease(Key("/g")).ok());
    ASSERT_TRUE(Acquire(&manager, "/g", 3).ok());
    EXPECT_EQ(FILE_LEASE_VOLATILE, Records(&manager, _nsid).at("/g"));
    EXPECT_EQ(3, _members[0]->SeenCount("acquire_lease"));
    EXPECT_EQ(client_id, ClientIdOf(&manager, _nsid));
    EXPECT_EQ(1, _members[0]->SeenCount("allocate_unique_id"));  // one id for the namespace
}

TEST_F(LeaseClusterTest, RenewalTimerRunsAndFollowsItsFlag) {
    FLAGS_tovrafs_lease_renew_interval_ms = 50;
    LeaseManager manager;
    ASSERT_TRUE(Acquire(&manager, "/f", 2).ok());
    // No pass is asked for: the timer started by the acquisition renews on its own.
    const int64_t deadline = base::monotonic_time_ms() + 20000;
    while (_members[0]->SeenCount("renew_lease") < 3 && base::monotonic_time_ms() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(_members[0]->SeenCount("renew_lease"), 3);
    EXPECT_EQ(FILE_LEASE_PERSISTENT, Records(&manager, _nsid).at("/f"));
    // A new interval applies from the run after the next one.
    FLAGS_tovrafs_lease_renew_interval_ms = 3600 * 1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const int settled = _members[0]->SeenCount("renew_lease");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(settled, _members[0]->SeenCount("renew_lease"));
}

TEST_F(LeaseClusterTest, OnePassRenewsEveryNamespaceBeforeItReturns) {
    for (uint64_t nsid = _nsid + 1; nsid <= _nsid + 2; ++nsid) {
        ASSERT_TRUE(RaftTrackerManager::GetInstance()
                        ->start_tracker(std::to_string(nsid), FLAGS_tovrafs_namespace_rg_id,
                                        _endpoints)
                        .ok());
    }
    // One fake serves the three namespaces: one file each, since it keys leases by inode.
    Create(*_members[0], "/k");
    const char* const paths[] = {"/f", "/g", "/k"};
    LeaseManager manager;
    for (uint64_t i = 0; i < 3; ++i) {
        Attribute attr;
        attr.ino = static_cast<int64_t>(2 + i);
        ASSERT_TRUE(manager
                        .acquire_lease(make_request_key(std::string("/ns") + paths[i], _nsid + i, 1),
                                       &attr, nullptr)
                        .ok());
    }
    // Every renewal answers late; the pass still waits for all of them.
    ASSERT_TRUE(_members[0]->Ok(
        R"({"cmd": "script", "method": "renew_lease", "errcode": 0, "delay_ms": 300, "times": 3})"));
    manager.renew_lease();
    EXPECT_EQ(3, _members[0]->SeenCount("renew_lease"));
    for (uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ((std::map<std::string, FileLeaseStatus>{{paths[i], FILE_LEASE_PERSISTENT}}),
                  Records(&manager, _nsid + i));
    }
    for (uint64_t nsid = _nsid + 1; nsid <= _nsid + 2; ++nsid) {
        RaftTrackerManager::GetInstance()->stop_tracker(std::to_string(nsid),
                                                        FLAGS_tovrafs_namespace_rg_id);
    }
}

TEST_F(LeaseClusterTest, ReleaseOfARenamedFileGivesBackTheLeaseItsHandleTook) {
    LeaseManager manager;
    FileHandlePtr holder(new FileHandle(true, OBJECT_TYPE_NORMAL));
    Attribute attr;
    attr.ino = 2;
    ASSERT_TRUE(manager.acquire_lease(Key("/f"), &attr, holder.get()).ok());
    // Another handle's release at the path leaves the lease alone.
    FileHandlePtr stranger(new FileHandle(true, OBJECT_TYPE_NORMAL));
    EXPECT_TRUE(manager.release_lease(Key("/f"), stranger.get()).ok());
    EXPECT_EQ(0, _members[0]->SeenCount("release_lease"));

    base::EndPoint leader;
    base::str2endpoint("127.0.0.1", _members[0]->port(), &leader);
    RenameRequest rename;
    rename.set_old_path("/f");
    rename.set_new_path("/h");
    RenameResponse renamed;
    raft::SynchronizedClosure done;
    NamespaceServiceStub(get_local_addr()).rename(leader, &rename, &renamed, &done, nullptr);
    ASSERT_EQ(0, done.timed_wait(base::milliseconds_from_now(30000)));
    ASSERT_EQ(0, renamed.status().errcode());

    ASSERT_TRUE(manager.release_lease(Key("/h"), holder.get()).ok());
    EXPECT_TRUE(Contains(LastSeen(0, "release_lease"), "\"path\": \"/h\", \"inode\": \"2\""));
    EXPECT_EQ(FILE_LEASE_RELEASED, Records(&manager, _nsid).at("/f"));
    manager.renew_lease();
    EXPECT_TRUE(Records(&manager, _nsid).empty());
    LeaseManager other_mount;
    EXPECT_TRUE(Acquire(&other_mount, "/h", 2).ok());
}

TEST_F(LeaseClusterTest, RenewalListsVolatileAndReleasedOnlyAndMovesTheLeaseClock) {
    ASSERT_TRUE(_members[0]->Ok(R"({"cmd": "lease_config", "auto_persist": false})"));
    LeaseManager manager;
    ASSERT_TRUE(Acquire(&manager, "/f", 2).ok());
    ASSERT_TRUE(Acquire(&manager, "/g", 3).ok());
    ASSERT_TRUE(manager.release_lease(Key("/g")).ok());
    LeaseManager::LeaseGroupPtr group = manager.emplace_lease_group(_nsid);
    group->lease_start_ts.store(0);  // long ago
    manager.renew_lease();
    const std::string request = LastSeen(0, "renew_lease");
    EXPECT_TRUE(Contains(request, "\"volatile_files\": [{\"path\": \"/f\", \"inode\": \"2\"}]"))
        << request;
    EXPECT_TRUE(Contains(request, "\"released_files\": [{\"path\": \"/g\", \"inode\": \"3\"}]"))
        << request;
    // Nothing recorded yet: both stay as they are, and the leases are known valid again.
    EXPECT_EQ((std::map<std::string, FileLeaseStatus>{{"/f", FILE_LEASE_VOLATILE},
                                                      {"/g", FILE_LEASE_RELEASED}}),
              Records(&manager, _nsid));
    EXPECT_LE(lease_clock_s() - group->lease_start_ts.load(), 1u);

    // A failed renewal leaves the clock where it was.
    group->lease_start_ts.store(5);
    ASSERT_TRUE(_members[0]->Ok(R"({"cmd": "script", "method": "renew_lease", "errcode": 22})"));
    manager.renew_lease();
    EXPECT_EQ(5u, group->lease_start_ts.load());
}

TEST_F(LeaseClusterTest, ExpiredClientDropsEveryLeaseAndNeverReusesItsId) {
    LeaseManager manager;
    ASSERT_TRUE(Acquire(&manager, "/f", 2).ok());
    ASSERT_TRUE(Acquire(&manager, "/g", 3).ok());
    const uint64_t old_id = ClientIdOf(&manager, _nsid);
    ASSERT_TRUE(_members[0]->Ok(R"({"cmd": "expire_client", "client_id": )" +
                                std::to_string(old_id) + "}"));
    manager.renew_lease();
    EXPECT_TRUE(Records(&manager, _nsid).empty());
    const uint64_t new_id = ClientIdOf(&manager, _nsid);
    EXPECT_NE(0u, new_id);
    EXPECT_NE(old_id, new_id);
    // The new id takes leases afresh, and the next renewal keeps it.
    ASSERT_TRUE(Acquire(&manager, "/f", 2).ok());
    EXPECT_TRUE(Contains(LastSeen(0, "acquire_lease"), "\"first_lease\": true"));
    manager.renew_lease();
    EXPECT_EQ(FILE_LEASE_PERSISTENT, Records(&manager, _nsid).at("/f"));
    EXPECT_EQ(new_id, ClientIdOf(&manager, _nsid));
}

TEST_F(LeaseClusterTest, ExpiryWithoutANewIdKeepsTheGroupForTheNextRenewal) {
    LeaseManager manager;
    ASSERT_TRUE(Acquire(&manager, "/f", 2).ok());
    const uint64_t old_id = ClientIdOf(&manager, _nsid);
    ASSERT_TRUE(_members[0]->Ok(R"({"cmd": "expire_client", "client_id": )" +
                                std::to_string(old_id) + "}"));
    ASSERT_TRUE(_members[0]->Ok(
        R"({"cmd": "script", "method": "allocate_unique_id", "errcode": 22, "errmsg": "no"})"));
    manager.renew_lease();
    EXPECT_EQ(old_id, ClientIdOf(&manager, _nsid));
    EXPECT_EQ(1u, Records(&manager, _nsid).size());
    manager.renew_lease();
    EXPECT_TRUE(Records(&manager, _nsid).empty());
    EXPECT_NE(old_id, ClientIdOf(&manager, _nsid));
}

TEST_F(LeaseClusterTest, LeaderChangeDuringRenewal) {
    LeaseManager manager;
    ASSERT_TRUE(Acquire(&manager, "/f", 2).ok());
    manager.renew_lease();  // /f recorded by the old leader
    ASSERT_TRUE(Acquire(&manager, "/g", 3).ok());
    ChangeLeader();
    LeaseManager::LeaseGroupPtr group = manager.emplace_lease_group(_nsid);
    group->lease_start_ts.store(0);

    // The renewal reaches the old leader, follows its hint and is sent again as a retry; the new
    // leader, in its grace period, takes the volatile lease over from it.
    manager.renew_lease();
    EXPECT_EQ(1, _members[1]->SeenCount("renew_lease"));
    const std::string request = LastSeen(1, "renew_lease");
    EXPECT_TRUE(Contains(request, "\"retry\": true")) << request;
    EXPECT_LE(lease_clock_s() - group->lease_start_ts.load(), 1u);
    EXPECT_EQ((std::map<std::string, FileLeaseStatus>{{"/f", FILE_LEASE_PERSISTENT},
                                                      {"/g", FILE_LEASE_VOLATILE}}),
              Records(&manager, _nsid));
    EXPECT_TRUE(Contains(Leases(1), "\"path\": \"/g\"")) << Leases(1);

    // Grace over: the next renewal has /g recorded, and another mount cannot take either file.
    ASSERT_TRUE(_members[1]->Ok(R"({"cmd": "lease_config", "grace": false})"));
    manager.renew_lease();
    EXPECT_EQ(FILE_LEASE_PERSISTENT, Records(&manager, _nsid).at("/g"));
    LeaseManager other_mount;
    EXPECT_EQ(EBUSY, Acquire(&other_mount, "/f", 2).error_code());
    EXPECT_EQ(EBUSY, Acquire(&other_mount, "/g", 3).error_code());
}

TEST_F(LeaseClusterTest, EveryMountLeasesUnderAnIdOfItsOwn) {
    LeaseManager first_mount;
    LeaseManager second_mount;
    ASSERT_TRUE(Acquire(&first_mount, "/f", 2).ok());
    base::Status st = Acquire(&second_mount, "/f", 2);
    EXPECT_EQ(EBUSY, st.error_code());
    EXPECT_EQ("lease owned by others", st.error_str());
    const uint64_t first_id = ClientIdOf(&first_mount, _nsid);
    const uint64_t second_id = ClientIdOf(&second_mount, _nsid);
    EXPECT_NE(0u, first_id);
    EXPECT_NE(0u, second_id);
    EXPECT_NE(first_id, second_id);
    EXPECT_TRUE(second_mount.release_lease(Key("/f")).ok());  // holds nothing: no call
    EXPECT_EQ(0, _members[0]->SeenCount("release_lease"));

    // Once the first mount gave it back and the release is recorded, the second mount gets it.
    ASSERT_TRUE(first_mount.release_lease(Key("/f")).ok());
    first_mount.renew_lease();
    EXPECT_TRUE(Records(&first_mount, _nsid).empty());
    ASSERT_TRUE(Acquire(&second_mount, "/f", 2).ok());
    EXPECT_EQ(second_id, ClientIdOf(&second_mount, _nsid));
}

TEST_F(LeaseClusterTest, ServiceAnswersOfAnAcquisition) {
    LeaseManager manager;
    const struct {
        int answer;
        int code;
        const char* text;
    } cases[] = {
        {EBUSY, EBUSY, "lease owned by others"},
        {ELEASEEXPIRED, EBUSY, "client lease expired"},
        {EPERM, EPERM, "scripted"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(_members[0]->Ok(R"({"cmd": "script", "method": "acquire_lease", "errcode": )" +
                                    std::to_string(c.answer) + R"(, "errmsg": "scripted"})"));
        base::Status st = Acquire(&manager, "/f", 2);
        EXPECT_EQ(c.code, st.error_code()) << c.answer;
        EXPECT_EQ(c.text, st.error_str()) << c.answer;
        EXPECT_TRUE(Records(&manager, _nsid).empty()) << c.answer;
    }
    // A release refused keeps the record.
    ASSERT_TRUE(Acquire(&manager, "/f", 2).ok());
    ASSERT_TRUE(_members[0]->Ok(R"({"cmd": "script", "method": "release_lease", "errcode": 1})"));
    EXPECT_EQ(EPERM, manager.release_lease(Key("/f")).error_code());
    EXPECT_EQ(FILE_LEASE_VOLATILE, Records(&manager, _nsid).at("/f"));
}

TEST(LeaseManagerTest, UnknownNamespaceSendsNothing) {
    LeaseManager manager;
    Attribute attr;
    base::Status st = manager.acquire_lease(make_request_key("/zz/f", 999, 1), &attr, nullptr);
    EXPECT_EQ(EIO, st.error_code());
    EXPECT_EQ("ns not found", st.error_str());
    EXPECT_EQ(0u, manager.emplace_lease_group(999)->client_id);
    // A pass over groups without any client id asks nothing and ends.
    {
        base::LogCapture capture;
        manager.renew_lease();
        EXPECT_FALSE(capture.contains("ns or tracker not found")) << capture.text();
    }
    // A renewal of a namespace that cannot be resolved still ends.
    LeaseManager::LeaseGroupPtr group = manager.emplace_lease_group(999);
    {
        std::lock_guard<zthread::Mutex> guard(group->mtx);
        group->client_id = 77;
    }
    raft::SynchronizedClosure done;
    base::LogCapture capture;
    manager.renew_lease(999, group, &done);
    ASSERT_EQ(0, done.timed_wait(base::milliseconds_from_now(10000)));
    EXPECT_TRUE(capture.contains("ns or tracker not found")) << capture.text();
}

TEST(LeaseManagerTest, GroupsAreMadeOnceAndStartFresh) {
    LeaseManager manager;
    const uint64_t before = lease_clock_s();
    LeaseManager::LeaseGroupPtr group = manager.emplace_lease_group(5);
    EXPECT_EQ(group.get(), manager.emplace_lease_group(5).get());
    EXPECT_NE(group.get(), manager.emplace_lease_group(6).get());
    EXPECT_EQ(0u, group->client_id);
    EXPECT_GE(group->lease_start_ts.load(), before);
    EXPECT_LE(group->lease_start_ts.load(), lease_clock_s());
}

// The process's open-file table over an in-memory backend, with the namespace of the fake group:
// append descriptors of its files hold the file's lease while they are open.
class AppendDescriptorLeaseTest : public LeaseClusterTest {
protected:
    void SetUp() override {
        LeaseClusterTest::SetUp();
        g_backend_client = &_backend;
        TovraMetaManager::GetInstance()->start();
    }
    void TearDown() override {
        EXPECT_TRUE(FileManager::GetInstance()->close_all().ok());
        TovraMetaManager::GetInstance()->stop();
        g_backend_client = nullptr;
        LeaseClusterTest::TearDown();
    }

    // Opens /ns<rpath>, an empty file in the backend; the fd or the failure.
    base::Status Open(const std::string& rpath, int flags, int* fd) {
        Attribute attr(false, OBJECT_TYPE_NORMAL);
        attr.mode = S_IFREG | 0644;
        attr.size = 0;
        attr.ino = rpath == "/f" ? 2 : 3;
        _backend.put("/ns" + rpath, attr);
        return FileManager::GetInstance()->open(Key(rpath), attr, flags, fd, false);
    }
    base::Status Write(const std::string& rpath, int fd) {
        return FileManager::GetInstance()->write(Key(rpath), fd, 0, base::IOBuf());
    }

    // Another mount's change of the stored record of /ns<rpath>, as the leader keeps it.
    void ChangeStored(const std::string& rpath, int64_t size, const std::string& etag) {
        base::EndPoint remote;
        base::str2endpoint("127.0.0.1", _members[0]->port(), &remote);
        SetAttrRequest request;
        request.set_path(rpath);
        request.mutable_inode_attr()->set_size(static_cast<uint64_t>(size));
        request.mutable_inode_attr()->set_etag(etag);
        SetAttrResponse response;
        raft::SynchronizedClosure done;
        NamespaceServiceStub(get_local_addr()).setattr(remote, &request, &response, &done, nullptr);
        ASSERT_EQ(0, done.timed_wait(base::milliseconds_from_now(30000)));
        ASSERT_EQ(0, response.status().errcode()) << response.status().errmsg();
    }

    MemoryBackend _backend;
};

TEST_F(AppendDescriptorLeaseTest, HeldWhileOpenAndGivenBackAtClose) {
    LeaseManager* leases = LeaseManager::GetInstance();
    int reader = -1;
    ASSERT_TRUE(Open("/f", O_RDONLY, &reader).ok());
    EXPECT_EQ(0, _members[0]->SeenCount("acquire_lease"));  // no lease without O_APPEND

    int appender = -1;
    ASSERT_TRUE(Open("/f", O_WRONLY | O_APPEND, &appender).ok());
    EXPECT_EQ(1, _members[0]->SeenCount("acquire_lease"));
    EXPECT_EQ(FILE_LEASE_VOLATILE, Records(leases, _nsid).at("/f"));
    const uint64_t client_id = ClientIdOf(leases, _nsid);
    EXPECT_TRUE(Contains(Leases(0), "\"client\": " + std::to_string(client_id))) << Leases(0);
    int second = -1;
    EXPECT_EQ(EBUSY, Open("/f", O_WRONLY | O_APPEND, &second).error_code());
    EXPECT_TRUE(Write("/f", appender).ok());

    // Another mount is kept out while the descriptor is open.
    LeaseManager other_mount;
    EXPECT_EQ(EBUSY, Acquire(&other_mount, "/f", 2).error_code());

    // Leases older than their lifecycle stop the append descriptor until a renewal succeeds.
    FLAGS_tovrafs_lease_lifecycle_s = 10;
    leases->emplace_lease_group(_nsid)->lease_start_ts.store(lease_clock_s() - 11);
    base::Status st = Write("/f", appender);
    EXPECT_EQ(EBUSY, st.error_code());
    EXPECT_EQ("lease expired", st.error_str());
    EXPECT_TRUE(Write("/f", reader).error_code() == EBADF);  // no lease check for others
    leases->renew_lease();
    EXPECT_TRUE(Write("/f", appender).ok());

    // The close gives the lease back; the next renewal forgets it, and the other mount gets it.
    ASSERT_TRUE(FileManager::GetInstance()->close(Key("/f"), appender).ok());
    EXPECT_EQ(1, _members[0]->SeenCount("release_lease"));
    EXPECT_EQ(FILE_LEASE_RELEASED, Records(leases, _nsid).at("/f"));
    leases->renew_lease();
    EXPECT_EQ(0u, Records(leases, _nsid).count("/f"));
    EXPECT_TRUE(Acquire(&other_mount, "/f", 2).ok());
    ASSERT_TRUE(FileManager::GetInstance()->close(Key("/f"), reader).ok());
}

TEST_F(AppendDescriptorLeaseTest, RefusedReleaseIsTriedAgainAfterTheClose) {
    LeaseManager* leases = LeaseManager::GetInstance();
    int appender = -1;
    ASSERT_TRUE(Open("/f", O_WRONLY | O_APPEND, &appender).ok());
    ASSERT_TRUE(_members[0]->Ok(R"({"cmd": "script", "method": "release_lease", "errcode": 1})"));
    // The descriptor is gone and its number free again; the lease follows in the background.
    ASSERT_TRUE(FileManager::GetInstance()->close(Key("/f"), appender).ok());
    EXPECT_TRUE(FileManager::GetInstance()->get_file_handle("/ns/f") == nullptr);
    const int64_t deadline = base::monotonic_time_ms() + 20000;
    while (Records(leases, _nsid).at("/f") != FILE_LEASE_RELEASED &&
           base::monotonic_time_ms() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(FILE_LEASE_RELEASED, Records(leases, _nsid).at("/f"));
    EXPECT_EQ(2, _members[0]->SeenCount("release_lease"));
    leases->renew_lease();
    LeaseManager other_mount;
    EXPECT_TRUE(Acquire(&other_mount, "/f", 2).ok());
}

TEST_F(AppendDescriptorLeaseTest, ExpiredLeaseStopsTheDescriptor) {
    LeaseManager* leases = LeaseManager::GetInstance();
    int appender = -1;
    ASSERT_TRUE(Open("/g", O_RDWR | O_APPEND, &appender).ok());
    ASSERT_TRUE(_members[0]->Ok(R"({"cmd": "expire_client", "client_id": )" +
                                std::to_string(ClientIdOf(leases, _nsid)) + "}"));
    leases->renew_lease();
    EXPECT_TRUE(Records(leases, _nsid).empty());
    base::Status st = Write("/g", appender);
    EXPECT_EQ(EBUSY, st.error_code());
    EXPECT_EQ("lease expired", st.error_str());
    // The lease is gone already: the close asks nothing.
    ASSERT_TRUE(FileManager::GetInstance()->close(Key("/g"), appender).ok());
    EXPECT_EQ(0, _members[0]->SeenCount("release_lease"));
}

// The open's record is older than the grant when another mount appended in between: the append
// descriptor must write at the granted end, and a handle with unstored bytes of its own refuses.
TEST_F(AppendDescriptorLeaseTest, GrantOfAChangedFileReplacesTheOpenView) {
    ChangeStored("/f", 5000, "e0");
    int appender = -1;
    ASSERT_TRUE(Open("/f", O_WRONLY | O_APPEND, &appender).ok());  // the open saw size 0
    FileHandlePtr handle = FileManager::GetInstance()->get_file_handle("/ns/f");
    ASSERT_TRUE(handle != nullptr);
    EXPECT_EQ(5000u, handle->file_size());
    EXPECT_EQ(5000u, handle->stable_file_size());
    ASSERT_TRUE(FileManager::GetInstance()->close(Key("/f"), appender).ok());

    int writer = -1;
    ASSERT_TRUE(Open("/g", O_WRONLY, &writer).ok());
    base::IOBuf data;
    data.append("abc");
    ASSERT_TRUE(FileManager::GetInstance()->write(Key("/g"), writer, 0, data).ok());
    ChangeStored("/g", 7000, "e1");
    base::Status st = Open("/g", O_WRONLY | O_APPEND, &appender);
    EXPECT_EQ(EBUSY, st.error_code());
    EXPECT_EQ("file changed by another client", st.error_str());
    handle = FileManager::GetInstance()->get_file_handle("/ns/g");
    ASSERT_TRUE(handle != nullptr);
    EXPECT_EQ(3u, handle->file_size());  // our bytes are kept, nothing flushed over the other's
    EXPECT_EQ(2, _members[0]->SeenCount("release_lease"));  // the /f appender's and this one
    LeaseManager other_mount;
    LeaseManager::GetInstance()->renew_lease();
    EXPECT_TRUE(Acquire(&other_mount, "/g", 3).ok());
    FileHandleTestPeer::mark_stored(handle.get());  // no object store here to take the bytes
}

}  // namespace
}  // namespace tovrafs
