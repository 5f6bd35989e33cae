// Three metaserver processes on loopback serving a namespace that the master fake creates and
// drops through their NamespaceControlService: the namespace is answered by every member over
// NamespaceService and query_ns, survives kill -9 of the group's leader (which comes back and
// serves it again), a read-only access group keeps changes out, and a drop takes it out of
// service. Every wait is bounded.

#include <errno.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metaserver/test/replica_test_util.h"
#include "proto/error_codes.h"
#include "proto/namespace.pb.h"
#include "proto/namespace_control_service.pb.h"
#include "proto/namespace_manager.pb.h"
#include "testing/cpp/cluster_server_fake.h"
#include "testing/cpp/metaserver_process.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"

namespace tovrafs {
namespace {

using testing::TempFolder;
using testing::wait_until;

const int kWaitMs = 40000;

using tovra::testing::MetaServerProcess;

// Starts a member of the group of peers, which learns its namespaces' configurations from master.
void start_member(MetaServerProcess* member, const std::string& peers, const std::string& master) {
    ASSERT_TRUE(member->start(MetaServerProcess::namespace_group_flags(peers, master)));
}

void fill_req_id(RequestId* req_id) {
    req_id->mutable_node()->set_ip(0);
    req_id->mutable_node()->set_port(0);
    req_id->set_log_id(1);
}

// One call of a generated stub method over the native protocol; the response's status code, or
// -1 when the call itself failed.
template <typename Stub, typename Req, typename Resp>
int call(const std::string& address,
         void (Stub::*method)(google::protobuf::RpcController*, const Req*, Resp*,
                              google::protobuf::Closure*),
         const Req& request, Resp* response) {
    zelno::rpc::Channel channel;
    if (channel.Init(address.c_str(), nullptr) != 0) {
        return -1;
    }
    Stub stub(&channel);
    zelno::rpc::Controller cntl;
    cntl.set_timeout_ms(5000);
    (stub.*method)(&cntl, &request, response, nullptr);
    return cntl.Failed() ? -1 : response->status().errcode();
}

class NamespaceGroupProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(TOVRA_PYTHON3, X_OK) != 0) {
            GTEST_SKIP() << "Debian's python3 is missing";
        }
        std::string error;
        master = tovra::testing::ClusterServerFake::Start("master", &error);
        ASSERT_NE(nullptr, master) << error;
        std::string addrs;
        for (int i = 0; i < 3; ++i) {
            const std::string address = "127.0.0.1:" + std::to_string(testing::pick_free_port());
            members.emplace_back(
                new MetaServerProcess(TOVRA_METASERVER, address,
                                      folder.path() + "/member" + std::to_string(i)));
            peers += (i == 0 ? "" : ",") + address + ":0";
            addrs += std::string(i == 0 ? "" : ", ") + "\"" + address + "\"";
        }
        for (auto& member : members) {
            start_member(member.get(), peers, master->address());
        }
        ASSERT_TRUE(master->Ok(R"({"cmd": "set_group", "name": "g1", "id": 1, )"
                               R"("inode_range": 5, "addrs": [)" + addrs + "]}"));
    }

    // Asks the master to create the namespace until a member of the group takes it.
    int create_through_master(const std::string& name) {
        CreateNamespaceRequest request;
        fill_req_id(request.mutable_req_id());
        request.set_name(name);
        request.set_group("g1");
        request.set_endpoint("http://127.0.0.1:1");
        request.set_block_mode(true);
        int code = -1;
        wait_until(
            [&] {
                CreateNamespaceResponse response;
                code = call(master->address(), &NamespaceManagerService_Stub::create_namespace,
                            request, &response);
                return code != -1 && code != ENOTLEADER && code != 112;
            },
            kWaitMs);
        return code;
    }

    // The member that creates the namespace in service as the group's leader (0), the others
    // answering ENOTLEADER; -1 when none does.
    int find_leader(uint64_t nsid) {
        for (size_t i = 0; i < members.size(); ++i) {
            if (!members[i]->is_running()) {
                continue;
            }
            CreateNsRequest request;
            fill_req_id(request.mutable_req_id());
            request.set_nsid(nsid);
            CreateNsResponse response;
            if (call(members[i]->address(), &NamespaceControlService_Stub::create_ns, request,
                     &response) == 0) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    int getattr(const std::string& address, uint64_t nsid, GetAttrResponse* response) {
        GetAttrRequest request;
        fill_req_id(request.mutable_req_id());
        request.set_nsid(nsid);
        request.set_path("/");
        return call(address, &NamespaceService_Stub::getattr, request, response);
    }

    TempFolder folder;
    std::string peers;
    std::unique_ptr<tovra::testing::ClusterServerFake> master;
    std::vector<std::unique_ptr<MetaServerProcess>> members;
};

TEST_F(NamespaceGroupProcessTest, NamespaceCreatedThroughTheMasterIsServedByEveryMember) {
    const uint64_t nsid = 1000;  // the fake master's first id
    EXPECT_EQ(0, create_through_master("ns1")) << "the master answers once the group took it";

    for (const auto& member : members) {
        GetAttrResponse response;
        ASSERT_TRUE(wait_until([&] { return getattr(member->address(), nsid, &response) == 0; },
                               kWaitMs))
            << member->address() << ": " << response.ShortDebugString();
        EXPECT_TRUE(response.has_inode_attr());
    }
    for (const auto& member : members) {
        QueryNsRequest query;
        fill_req_id(query.mutable_req_id());
        query.set_nsid(nsid);
        QueryNsResponse queried;
        EXPECT_EQ(0, call(member->address(), &NamespaceControlService_Stub::query_ns, query,
                          &queried))
            << queried.ShortDebugString();
        EXPECT_EQ(0u, queried.ns_stat().dataset_size());
    }

    // kill -9 of the group's leader: another member takes the lead of the group and of the
    // namespace.
    const int leader = find_leader(nsid);
    ASSERT_GE(leader, 0);
    members[leader]->kill_now();
    int next = -1;
    ASSERT_TRUE(wait_until([&] { return (next = find_leader(nsid)) >= 0; }, kWaitMs));
    EXPECT_NE(leader, next);
    AllocateUniqueIdRequest allocate;
    fill_req_id(allocate.mutable_req_id());
    allocate.set_nsid(nsid);
    AllocateUniqueIdResponse allocated;
    EXPECT_TRUE(wait_until(
        [&] {
            return call(members[next]->address(), &NamespaceService_Stub::allocate_unique_id,
                        allocate, &allocated) == 0;
        },
        kWaitMs))
        << "the new leader's namespace takes changes: " << allocated.ShortDebugString();

    // The killed member comes back from its own store and log and serves the namespace again.
    start_member(members[leader].get(), peers, master->address());
    GetAttrResponse restarted;
    EXPECT_TRUE(wait_until(
        [&] { return getattr(members[leader]->address(), nsid, &restarted) == 0; }, kWaitMs))
        << restarted.ShortDebugString();

    const std::string address = members[next]->address();
    LookupRequest lookup;
    fill_req_id(lookup.mutable_req_id());
    lookup.set_nsid(nsid);
    lookup.set_path("/");
    LookupResponse looked_up;
    EXPECT_EQ(0, call(address, &NamespaceService_Stub::lookup, lookup, &looked_up));
    ReaddirRequest readdir;
    fill_req_id(readdir.mutable_req_id());
    readdir.set_nsid(nsid);
    readdir.set_path("/");
    ReaddirResponse listed;
    EXPECT_EQ(0, call(address, &NamespaceService_Stub::readdir, readdir, &listed))
        << listed.ShortDebugString();
    EXPECT_EQ(0, listed.dentries_size());
    GetAttrResponse unknown;
    EXPECT_EQ(ENOENT, getattr(address, nsid + 1, &unknown));

    // A group that gives this address read-only access keeps it from changing the namespace.
    ASSERT_TRUE(master->Ok(
        R"({"cmd": "set_namespace", "name": "ns1", "nsid": 1000, "fields": {"authgroup": )"
        R"({"authgroup_id": "a1", "authgroup_name": "ro", "description": "", )"
        R"("authgroup_type": "AUTHGROUP_TYPE_CUSTOM", "ns_names": ["ns1"], "auth_infos": )"
        R"([{"cidr": "127.0.0.0/8", "mode": "AUTH_MODE_READ_ONLY"}]}}})"));
    AllocateUniqueIdResponse refused;
    EXPECT_TRUE(wait_until(
        [&] {
            refused.Clear();
            return call(address, &NamespaceService_Stub::allocate_unique_id, allocate,
                        &refused) == EACCES;
        },
        kWaitMs))
        << refused.ShortDebugString();
    GetAttrResponse still_readable;
    EXPECT_EQ(0, getattr(address, nsid, &still_readable));

    DeleteNamespaceRequest drop;
    fill_req_id(drop.mutable_req_id());
    drop.set_name("ns1");
    DeleteNamespaceResponse dropped;
    EXPECT_EQ(0, call(master->address(), &NamespaceManagerService_Stub::delete_namespace, drop,
                      &dropped))
        << dropped.ShortDebugString();
    QueryNsRequest query;
    fill_req_id(query.mutable_req_id());
    query.set_nsid(nsid);
    QueryNsResponse not_ready;
    EXPECT_TRUE(wait_until(
        [&] {
            return call(address, &NamespaceControlService_Stub::query_ns, query, &not_ready) ==
                   ENOENT;
        },
        kWaitMs));
    for (const auto& member : members) {
        GetAttrResponse gone;
        EXPECT_TRUE(wait_until(
            [&] { return getattr(member->address(), nsid, &gone) == ENOENT; }, kWaitMs))
            << member->address() << ": " << gone.ShortDebugString();
    }
}

}  // namespace
}  // namespace tovrafs
