// Conversion between a node's wire form (`NodeId`) and the foundation library's endpoint.
//
// Both keep the IPv4 address as the in_addr word and the port unchanged, so the conversion is a
// plain copy either way. `ip` 0 with `port` 0 names no node.

#pragma once

#include "base/endpoint.h"
#include "proto/common.pb.h"

namespace tovrafs {

// Fills `node` from `endpoint`. An endpoint in an extended form (IPv6, unix socket) has no NodeId
// form: its address word and port are copied as they are, which names no reachable node.
void endpoint_to_node_id(const base::EndPoint& endpoint, NodeId* node);

base::EndPoint node_id_to_endpoint(const NodeId& node);

// True when the node names no node (ip 0 and port 0).
bool is_empty_node_id(const NodeId& node);

}  // namespace tovrafs
