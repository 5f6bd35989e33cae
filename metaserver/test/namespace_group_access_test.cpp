// The metadata server's own check of the namespaces' access groups: which calls of which caller
// addresses it refuses, from a listing as the master gives it.

#include "metaserver/namespace_service_access.h"

#include <errno.h>

#include <string>

#include <gtest/gtest.h>

#include "base/memory/scoped_refptr.h"
#include "metaserver/namespace.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/controller_private_accessor.h"

namespace tovrafs {
namespace {

class NamespaceAccessGroupsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ListNamespaceWithNameResponse listing;
        listing.mutable_status()->set_errcode(0);
        ListNamespaceResponse* ns1 = listing.add_namespace_lists();
        ns1->set_nsid(1);
        ns1->set_ns_name("ns1");
        AuthGroupInfo* group = ns1->mutable_authgroup();
        group->set_authgroup_id("a1");
        group->set_authgroup_name("mixed");
        group->set_description("");
        group->set_authgroup_type(AUTHGROUP_TYPE_CUSTOM);
        group->add_ns_names("ns1");
        add_rule(group, "10.0.0.0/8", AUTH_MODE_READ_ONLY);
        add_rule(group, "10.1.0.0/16", AUTH_MODE_FORBID);
        add_rule(group, "127.0.0.1", AUTH_MODE_READ_WRITE);
        // Namespace 2's group is attached to another name: it restricts nothing here.
        ListNamespaceResponse* ns2 = listing.add_namespace_lists();
        ns2->set_nsid(2);
        ns2->set_ns_name("ns2");
        *ns2->mutable_authgroup() = *group;
        access.update(listing);
    }

    static void add_rule(AuthGroupInfo* group, const std::string& cidr, AuthMode mode) {
        AuthInfo* rule = group->add_auth_infos();
        rule->set_cidr(cidr);
        rule->set_mode(mode);
    }

    // The check's code for a call to namespace nsid from ip.
    int check(uint64_t nsid, const std::string& ip, bool is_change) {
        scoped_refptr<Namespace> ns(new Namespace(nsid, 1, false, nullptr, nullptr));
        zelno::rpc::Controller cntl;
        base::EndPoint caller;
        EXPECT_EQ(0, base::str2endpoint(ip.c_str(), 5000, &caller));
        zelno::rpc::ControllerPrivateAccessor(&cntl).set_remote_side(caller);
        return access.check(ns.get(), &cntl, is_change).error_code();
    }

    NamespaceAccessGroups access;
};

TEST_F(NamespaceAccessGroupsTest, CallersWithoutReadWriteAccessCannotChange) {
    const struct {
        uint64_t nsid;
        const char* ip;
        bool is_change;
        int code;
    } cases[] = {
        {1, "10.2.3.4", false, 0},       // read-only reads
        {1, "10.2.3.4", true, EACCES},   // ... and may not change
        {1, "10.1.2.3", false, EACCES},  // forbidden: not even reads (the longer prefix wins)
        {1, "127.0.0.1", true, 0},       // read-write changes
        {1, "192.168.1.1", true, 0},     // no rule contains it: no restriction
        {2, "10.2.3.4", true, 0},        // the group does not name the namespace
        {3, "10.1.2.3", true, 0},        // a namespace the listing does not hold
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.code, check(c.nsid, c.ip, c.is_change))
            << "ns" << c.nsid << " from " << c.ip << (c.is_change ? " change" : " read");
    }
}

TEST_F(NamespaceAccessGroupsTest, InProcessCallsAreNotChecked) {
    scoped_refptr<Namespace> ns(new Namespace(1, 1, false, nullptr, nullptr));
    EXPECT_TRUE(access.check(ns.get(), nullptr, true).ok());
}

}  // namespace
}  // namespace tovrafs
