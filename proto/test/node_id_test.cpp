#include "proto/node_id.h"

#include <gtest/gtest.h>

namespace tovrafs {
namespace {

TEST(NodeIdTest, AddressWordTravelsUnchanged) {
    struct Case {
        const char* text;
        uint32_t wire_ip;
        int port;
    } cases[] = {
        {"10.0.0.1:8000", 16777226u, 8000},
        {"127.0.0.1:1", 16777343u, 1},
        {"0.0.0.0:0", 0u, 0},
    };
    for (const Case& c : cases) {
        base::EndPoint endpoint;
        ASSERT_EQ(0, base::str2endpoint(c.text, &endpoint)) << c.text;
        NodeId node;
        endpoint_to_node_id(endpoint, &node);
        EXPECT_EQ(c.wire_ip, node.ip()) << c.text;
        EXPECT_EQ(c.port, node.port()) << c.text;
        EXPECT_EQ(endpoint, node_id_to_endpoint(node)) << c.text;
    }
}

TEST(NodeIdTest, ZeroAddressAndPortNameNoNode) {
    NodeId node;
    node.set_ip(0);
    node.set_port(0);
    EXPECT_TRUE(is_empty_node_id(node));
    node.set_port(1);
    EXPECT_FALSE(is_empty_node_id(node));
}

}  // namespace
}  // namespace tovrafs
