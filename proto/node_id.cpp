#include "proto/node_id.h"

namespace tovrafs {

void endpoint_to_node_id(const base::EndPoint& endpoint, NodeId* node) {
    node->set_ip(base::ip2int(endpoint.ip));
    node->set_port(endpoint.port);
}

base::EndPoint node_id_to_endpoint(const NodeId& node) {
    return base::EndPoint(base::int2ip(node.ip()), node.port());
}

bool is_empty_node_id(const NodeId& node) {
    return node.ip() == 0 && node.port() == 0;
}

}  // namespace tovrafs
