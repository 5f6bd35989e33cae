// The client lease protocol of a block-mode namespace: record keys, the grace period, the states
// of a file lease under acquisitions, releases and renewals, client leases, synchronous mode, and
// the bindings that keep one client from taking or dropping another's lease.

#include <errno.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "common/config.h"
#include "common/rpc_stub.h"
#include "metaserver/namespace_lease_manager.h"
#include "metaserver/test/lease_test_util.h"
#include "metaserver/test/namespace_test_util.h"
#include "proto/error_codes.h"

namespace tovrafs {
namespace {

using testing::LeaseNamespace;
using testing::file_key;
using testing::lease_clock;
using testing::set_lease_clock;

const uint64_t F = 20;  // inode of /f
const uint64_t G = 21;  // inode of /g
const uint64_t D = 9;   // inode of the directory /d

class LeaseProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ns.put_dir("d", D);
        ns.put_file("f", F);
        ns.put_file("g", G);
        ns.load();
    }

    NamespaceLeaseManager::LeaseMsg entry(uint64_t ino) { return ns.peer().file_map()[ino]; }
    bool has_entry(uint64_t ino) { return ns.peer().file_map().count(ino) != 0; }
    // Moves the clock past the client leases granted so far.
    void lapse() {
        set_lease_clock(lease_clock() + static_cast<uint64_t>(FLAGS_tovrafs_lease_lifecycle_s) + 1);
    }

    gflags::FlagSaver saver;
    LeaseNamespace ns;
};

TEST(LeaseKeysTest, FormatAndParse) {
    EXPECT_EQ("1//2", NamespaceLeaseManager::generate_file_lease_key(1, 2));
    EXPECT_EQ("1//3//2", NamespaceLeaseManager::generate_client_lease_key(1, 3, 2));
    EXPECT_EQ("18446744073709551615//0",
              NamespaceLeaseManager::generate_file_lease_key(UINT64_MAX, 0));
    uint64_t nsid = 0;
    uint64_t client = 0;
    uint64_t inode = 0;
    ASSERT_TRUE(NamespaceLeaseManager::parse_file_lease_key("1//2", &nsid, &inode));
    EXPECT_EQ(1u, nsid);
    EXPECT_EQ(2u, inode);
    ASSERT_TRUE(NamespaceLeaseManager::parse_client_lease_key("1//3//2", &nsid, &client, &inode));
    EXPECT_EQ(1u, nsid);
    EXPECT_EQ(3u, client);
    EXPECT_EQ(2u, inode);
    for (const char* key :
         {"1//2x", "12", "1//", "//2", "1//2//3", "1///2", "18446744073709551616//1"}) {
        EXPECT_FALSE(NamespaceLeaseManager::parse_file_lease_key(key, &nsid, &inode)) << key;
    }
    for (const char* key : {"1//3", "1//3//", "1//3//2x", "1//x//2", "1//3//2//4"}) {
        EXPECT_FALSE(NamespaceLeaseManager::parse_client_lease_key(key, &nsid, &client, &inode))
            << key;
    }
}

TEST_F(LeaseProtocolTest, GracePeriodEndsAfterItsLastSecond) {
    ns.lead(false);
    const uint64_t start = lease_clock();
    // Renewals during the grace period register their clients and rebuild their entries.
    ASSERT_TRUE(ns.renew(7, {file_key("/f", F)}, {file_key("/g", G)}).ok());
    EXPECT_EQ(FILE_LEASE_VOLATILE, entry(F).st);
    EXPECT_EQ(7u, entry(F).client_id);
    EXPECT_EQ(FILE_LEASE_RELEASED, entry(G).st);

    set_lease_clock(start + static_cast<uint64_t>(FLAGS_tovrafs_lease_lifecycle_s));
    base::Status st = ns.acquire(8, "/g", G);
    EXPECT_EQ(EBUSY, st.error_code());
    EXPECT_EQ("in grace period", st.error_str());

    set_lease_clock(lease_clock() + 1);
    EXPECT_TRUE(ns.acquire(8, "/g", G).ok());
    EXPECT_FALSE(ns.peer().grace_period());
    st = ns.acquire(8, "/f", F);
    EXPECT_EQ(EBUSY, st.error_code());
    EXPECT_EQ("in lease owner 7", st.error_str());
}

TEST_F(LeaseProtocolTest, LeaderStopForgetsAndLeaderStartWaitsAgain) {
    // Before its leader_start the manager grants nothing, whatever the namespace says.
    EXPECT_TRUE(ns.peer().grace_period());
    ns.lead();
    ASSERT_TRUE(ns.acquire(1, "/f", F).ok());
    ns.ns()->on_leader_stop();
    EXPECT_TRUE(ns.peer().file_map().empty());
    EXPECT_TRUE(ns.peer().client_map().empty());
    EXPECT_EQ(ENOTLEADER, ns.acquire(1, "/f", F).error_code());
    ns.lead(false);
    EXPECT_EQ("in grace period", ns.acquire(1, "/f", F).error_str());
}

TEST_F(LeaseProtocolTest, AcquireOfDirectoryFailsWithItsAttributes) {
    ns.lead();
    InodeAttr attr;
    const base::Status st = ns.acquire(1, "/d", D, false, &attr);
    EXPECT_EQ(EISDIR, st.error_code());
    EXPECT_EQ("acquire_lease for dir", st.error_str());
    EXPECT_EQ(D, attr.inode());
    EXPECT_EQ(ENOENT, ns.acquire(1, "/missing", 99).error_code());
}

TEST_F(LeaseProtocolTest, VolatileLeaseHasOneHolder) {
    ns.lead();
    ASSERT_TRUE(ns.acquire(1, "/f", F).ok());
    EXPECT_TRUE(ns.acquire(1, "/f", F).ok());
    EXPECT_EQ(FILE_LEASE_VOLATILE, entry(F).st);
    EXPECT_EQ("/f", entry(F).path);
    lapse();
    // The holder's client lease lapsed: its volatile lease still stands.
    const base::Status st = ns.acquire(2, "/f", F, true);
    EXPECT_EQ(EBUSY, st.error_code());
    EXPECT_EQ("in lease owner 1", st.error_str());
    EXPECT_EQ(1u, entry(F).client_id);
}

TEST_F(LeaseProtocolTest, ReleaseThenAcquireBySameClientStaysInMemory) {
    ns.lead();
    ASSERT_TRUE(ns.acquire(1, "/f", F).ok());
    ASSERT_TRUE(ns.release(1, "/f", F).ok());
    EXPECT_EQ(FILE_LEASE_RELEASED, entry(F).st);
    EXPECT_TRUE(ns.release(1, "/f", F).ok());  // "lease already released by 1"
    ASSERT_TRUE(ns.acquire(1, "/f", F).ok());
    EXPECT_EQ(FILE_LEASE_VOLATILE, entry(F).st);
    uint64_t holder = 0;
    EXPECT_EQ(ENOENT, ns.stored_holder(F, &holder).error_code());
    EXPECT_TRUE(ns.recorder()->lease_batches(ns.nsid()).empty());
}

TEST_F(LeaseProtocolTest, ExpiredClientNeedsFirstLease) {
    ns.lead();
    ASSERT_TRUE(ns.acquire(1, "/f", F).ok());
    lapse();
    base::Status st = ns.acquire(1, "/g", G);
    EXPECT_EQ(ELEASEEXPIRED, st.error_code());
    EXPECT_EQ("client lease expired", st.error_str());
    EXPECT_FALSE(has_entry(G));
    EXPECT_EQ(ELEASEEXPIRED, ns.renew(1, {}, {}).error_code());
    ASSERT_TRUE(ns.acquire(1, "/g", G, true).ok());
    EXPECT_EQ(lease_clock(), ns.peer().client_map()[1].lease_start_ts);
    EXPECT_TRUE(ns.renew(1, {}, {}).ok());
}

TEST_F(LeaseProtocolTest, ReleaseOfMissingOrReplacedFileSucceeds) {
    ns.lead();
    EXPECT_TRUE(ns.release(1, "/missing", 99).ok());  // "release lease file not found"
    EXPECT_TRUE(ns.release(1, "/f", 99).ok());        // "release lease file renamed"
    EXPECT_EQ(EISDIR, ns.release(1, "/d", D).error_code());
    EXPECT_TRUE(ns.peer().file_map().empty());
}

TEST_F(LeaseProtocolTest, RenewReportsWhatLeftMemory) {
    ns.lead();
    base::Status st = ns.renew(1, {}, {});
    EXPECT_EQ(ELEASEEXPIRED, st.error_code());
    EXPECT_EQ("client renew lease after grace period", st.error_str());

    ASSERT_TRUE(ns.acquire(1, "/f", F).ok());
    ASSERT_TRUE(ns.acquire(2, "/g", G).ok());
    ASSERT_TRUE(ns.release(2, "/g", G).ok());
    ASSERT_TRUE(ns.acquire(2, "/g", G).ok());
    RenewLeaseResponse response;
    // f is volatile in memory; /x (inode 30) has left memory; g is held by client 2 now; /y
    // (inode 31) has no entry.
    ASSERT_TRUE(ns.renew(1, {file_key("/f", F), file_key("/x", 30)},
                         {file_key("/g", G), file_key("/y", 31)}, &response)
                    .ok());
    ASSERT_EQ(1, response.persistent_files_size());
    EXPECT_EQ(30u, response.persistent_files(0).inode());
    ASSERT_EQ(2, response.removed_files_size());
    EXPECT_EQ(G, response.removed_files(0).inode());
    EXPECT_EQ(31u, response.removed_files(1).inode());
}

TEST_F(LeaseProtocolTest, SynchronousModeAnswersAfterTheWrite) {
    ns.lead();
    FLAGS_tovrafs_lease_sync_operation = true;
    ASSERT_TRUE(ns.acquire(1, "/f", F).ok());
    uint64_t holder = 0;
    ASSERT_TRUE(ns.stored_holder(F, &holder).ok());
    EXPECT_EQ(1u, holder);
    EXPECT_EQ("/f", ns.client_records(1)[F]);
    EXPECT_FALSE(has_entry(F));
    RenewLeaseResponse response;
    ASSERT_TRUE(ns.renew(1, {file_key("/f", F)}, {}, &response).ok());
    ASSERT_EQ(1, response.persistent_files_size());

    ASSERT_TRUE(ns.release(1, "/f", F).ok());
    EXPECT_EQ(ENOENT, ns.stored_holder(F, &holder).error_code());
    EXPECT_TRUE(ns.client_records(1).empty());
    EXPECT_FALSE(has_entry(F));
}

// A persisted lease released by its holder and taken by another client: the hand-over is
// written at once and the released entry goes, so the next persistence keeps the new record.
TEST_F(LeaseProtocolTest, HandOverOfReleasedLeaseSurvivesPersistence) {
    ns.lead();
    ASSERT_TRUE(ns.acquire(1, "/f", F).ok());
    ASSERT_TRUE(ns.peer().persist_all_lease().ok());
    ASSERT_TRUE(ns.release(1, "/f", F).ok());
    EXPECT_EQ(FILE_LEASE_RELEASED, entry(F).st);
    ASSERT_TRUE(ns.acquire(2, "/f", F).ok());
    EXPECT_FALSE(has_entry(F));
    ASSERT_TRUE(ns.peer().persist_all_lease().ok());
    uint64_t holder = 0;
    ASSERT_TRUE(ns.stored_holder(F, &holder).ok());
    EXPECT_EQ(2u, holder);
    EXPECT_TRUE(ns.client_records(1).empty());
    EXPECT_EQ("/f", ns.client_records(2)[F]);
}

// A completion of synchronous mode acts only on an entry of its own client.
TEST_F(LeaseProtocolTest, SynchronousReleaseLeavesOthersEntry) {
    ns.lead();
    ASSERT_TRUE(ns.acquire(1, "/f", F).ok());
    ASSERT_TRUE(ns.peer().persist_all_lease().ok());
    ASSERT_TRUE(ns.release(1, "/f", F).ok());
    FLAGS_tovrafs_lease_sync_operation = true;
    ASSERT_TRUE(ns.acquire(2, "/g", G).ok());
    EXPECT_TRUE(ns.release(2, "/f", F).ok());  // "lease released by 1, and new owner 2"
    EXPECT_EQ(FILE_LEASE_RELEASED, entry(F).st);
    EXPECT_EQ(1u, entry(F).client_id);
    uint64_t holder = 0;
    ASSERT_TRUE(ns.stored_holder(F, &holder).ok());
    EXPECT_EQ(1u, holder);
}

TEST_F(LeaseProtocolTest, ClientIdIsBoundToItsNode) {
    ns.lead();
    ASSERT_TRUE(ns.acquire(1, "/f", F, true, nullptr, 31000).ok());
    for (const base::Status& st :
         {ns.release(1, "/f", F, 31001), ns.acquire(1, "/g", G, true, nullptr, 31001),
          ns.renew(1, {file_key("/f", F)}, {}, nullptr, 31001)}) {
        EXPECT_EQ(ENOPERMISSION, st.error_code()) << st;
    }
    EXPECT_EQ(FILE_LEASE_VOLATILE, entry(F).st);
    EXPECT_FALSE(has_entry(G));
    EXPECT_TRUE(ns.release(1, "/f", F, 31000).ok());
    EXPECT_EQ(FILE_LEASE_RELEASED, entry(F).st);
}

TEST_F(LeaseProtocolTest, AcquireOfAnotherInodeAtThePathIsRefused) {
    ns.lead();
    const base::Status st = ns.acquire(1, "/f", 99);
    EXPECT_EQ(ENOENT, st.error_code());
    EXPECT_EQ("acquire_lease file renamed", st.error_str());
    EXPECT_TRUE(ns.peer().file_map().empty());
}

TEST_F(LeaseProtocolTest, GraceRenewalKeepsTheFirstHolder) {
    ns.lead(false);
    ASSERT_TRUE(ns.renew(1, {file_key("/f", F)}, {}).ok());
    RenewLeaseResponse response;
    ASSERT_TRUE(ns.renew(2, {file_key("/f", F), file_key("/g", G)}, {}, &response).ok());
    EXPECT_EQ(1u, entry(F).client_id);
    EXPECT_EQ(2u, entry(G).client_id);
    ASSERT_EQ(1, response.removed_files_size());
    EXPECT_EQ(F, response.removed_files(0).inode());
}

TEST_F(LeaseProtocolTest, RequestsOfOneInodeRunOneAfterAnother) {
    ns.lead();
    std::vector<std::thread> threads;
    std::atomic<int> granted{0};
    for (uint64_t client = 1; client <= 8; ++client) {
        threads.emplace_back([this, client, &granted] {
            if (ns.acquire(client, "/f", F).ok()) {
                ++granted;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(1, granted.load());
    EXPECT_EQ(0u, ns.peer().queued_inodes());
}

// The namespace's calls answer through the reply's status; a namespace without block mode has no
// leases to give.
TEST_F(LeaseProtocolTest, NamespaceCallsAnswerInTheReply) {
    ns.lead();
    AcquireLeaseRequest acquire;
    acquire.mutable_req_id()->set_log_id(1);
    acquire.mutable_req_id()->mutable_node()->set_ip(0x0100007F);
    acquire.mutable_req_id()->mutable_node()->set_port(30001);
    acquire.set_client_id(1);
    *acquire.mutable_key() = file_key("/f", F);
    AcquireLeaseResponse acquired;
    raft::SynchronizedClosure done;
    ns.ns()->acquire_lease(&acquire, &acquired, &done);
    done.wait();
    EXPECT_EQ(0, acquired.status().errcode());
    EXPECT_EQ(F, acquired.attr().inode());

    RenewLeaseRequest renew;
    *renew.mutable_req_id() = acquire.req_id();
    renew.set_client_id(1);
    *renew.add_released_files() = file_key("/g", G);
    RenewLeaseResponse renewed;
    done.reset();
    ns.ns()->renew_lease(&renew, &renewed, &done);
    done.wait();
    EXPECT_EQ(0, renewed.status().errcode());
    EXPECT_EQ(1, renewed.removed_files_size());

    ReleaseLeaseRequest release;
    *release.mutable_req_id() = acquire.req_id();
    release.mutable_req_id()->mutable_node()->set_port(30002);
    release.set_client_id(1);
    *release.mutable_key() = file_key("/f", F);
    ReleaseLeaseResponse released;
    done.reset();
    ns.ns()->release_lease(&release, &released, &done);
    done.wait();
    EXPECT_EQ(EPERM, released.status().errcode());  // ENOPERMISSION as the client reads it

    scoped_refptr<Namespace> plain(new Namespace(ns.nsid() + 100000, 1, false, ns.store(),
                                                 nullptr));
    AcquireLeaseResponse refused;
    done.reset();
    plain->acquire_lease(&acquire, &refused, &done);
    done.wait();
    EXPECT_EQ(EINVAL, refused.status().errcode());
    plain->stop();
    plain->join();
}

// The client's stubs over the native protocol: each stub stamps its own node, to which the
// server binds the client id; the final codes end the calls at once.
TEST_F(LeaseProtocolTest, ClientStubsOverRpc) {
    ns.lead();
    testing::NamespaceServer server(ns.ns());
    RpcCallOptions options;
    options.call_total_timeout_ms = 10000;
    options.call_rpc_timeout_ms = 5000;
    base::EndPoint node_a;
    base::EndPoint node_b;
    ASSERT_EQ(0, base::str2endpoint("127.0.0.1", 7001, &node_a));
    ASSERT_EQ(0, base::str2endpoint("127.0.0.1", 7002, &node_b));
    NamespaceServiceStub stub_a(node_a);
    NamespaceServiceStub stub_b(node_b);
    auto acquire = [&](NamespaceServiceStub& stub, uint64_t client) {
        AcquireLeaseRequest request;
        request.set_nsid(ns.nsid());
        request.set_client_id(client);
        *request.mutable_key() = file_key("/f", F);
        request.set_first_lease(true);
        AcquireLeaseResponse response;
        raft::SynchronizedClosure done;
        stub.acquire_lease(server.addr(), &request, &response, &done, &options);
        done.wait();
        return response.status().errcode();
    };
    auto release = [&](NamespaceServiceStub& stub, uint64_t client) {
        ReleaseLeaseRequest request;
        request.set_nsid(ns.nsid());
        request.set_client_id(client);
        *request.mutable_key() = file_key("/f", F);
        ReleaseLeaseResponse response;
        raft::SynchronizedClosure done;
        stub.release_lease(server.addr(), &request, &response, &done, &options);
        done.wait();
        return response.status().errcode();
    };
    EXPECT_EQ(0, acquire(stub_a, 1));
    EXPECT_EQ(EBUSY, acquire(stub_b, 2));
    EXPECT_EQ(EPERM, release(stub_b, 1));  // client 1's id from another node
    EXPECT_EQ(FILE_LEASE_VOLATILE, entry(F).st);
    EXPECT_EQ(0, release(stub_a, 1));
    EXPECT_EQ(FILE_LEASE_RELEASED, entry(F).st);
    EXPECT_EQ(0, acquire(stub_b, 2));
}

}  // namespace
}  // namespace tovrafs
