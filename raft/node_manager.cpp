#include "raft/node_manager.h"

#include <mutex>

#include "base/logging.h"
#include "raft/builtin_service_impl.h"
#include "raft/cli_service.h"
#include "raft/file_service.h"
#include "raft/learner.h"
#include "raft/node.h"
#include "raft/raft_service.h"
#include "raft/snapshot_service.h"
#include "zelno-rpc/server.h"

namespace raft {

NodeManager::NodeManager() {}

NodeManager::~NodeManager() {
    std::lock_guard<zthread::Mutex> lck(_mutex);
    _addr_set.clear();
}

int NodeManager::add_service(zelno::rpc::Server* server, const base::EndPoint& listen_addr) {
    if (server == nullptr) {
        LOG(ERROR) << "server is NULL";
        return -1;
    }
    if (server_exists(listen_addr)) {
        return 0;
    }
    return add_service(server, listen_addr, new RaftServiceImpl(listen_addr));
}

int NodeManager::add_service(zelno::rpc::Server* server, const base::EndPoint& listen_addr,
                             RaftServiceImpl* raft_service) {
    if (server == nullptr) {
        LOG(ERROR) << "server is NULL";
        delete raft_service;
        return -1;
    }
    if (server_exists(listen_addr)) {
        delete raft_service;
        return 0;
    }
    if (server->AddService(file_service(), zelno::rpc::SERVER_DOESNT_OWN_SERVICE) != 0) {
        LOG(ERROR) << "Fail to add FileService";
        delete raft_service;
        return -1;
    }
    if (server->AddService(raft_service, zelno::rpc::SERVER_OWNS_SERVICE) != 0) {
        LOG(ERROR) << "Fail to add RaftService";
        delete raft_service;
        return -1;
    }
    RaftStatImpl* raft_stat_service = new RaftStatImpl;
    if (server->AddService(raft_stat_service, zelno::rpc::SERVER_OWNS_SERVICE) != 0) {
        LOG(ERROR) << "Fail to add RaftStatService";
        delete raft_stat_service;
        return -1;
    }
    CliServiceImpl* cli_service = new CliServiceImpl;
    if (server->AddService(cli_service, zelno::rpc::SERVER_OWNS_SERVICE) != 0) {
        LOG(ERROR) << "Fail to add CliService";
        delete cli_service;
        return -1;
    }
    SnapshotServiceImpl* snapshot_service = new SnapshotServiceImpl;
    if (server->AddService(snapshot_service, zelno::rpc::SERVER_OWNS_SERVICE) != 0) {
        LOG(ERROR) << "Fail to add SnapshotService";
        delete snapshot_service;
        return -1;
    }
    std::lock_guard<zthread::Mutex> lck(_mutex);
    _addr_set.insert(listen_addr);
    return 0;
}

bool NodeManager::server_exists(base::EndPoint addr) {
    std::lock_guard<zthread::Mutex> lck(_mutex);
    if (addr.ip.s_addr != INADDR_ANY) {
        const base::EndPoint any_addr(base::IP_ANY, addr.port);
        if (_addr_set.count(any_addr) != 0) {
            return true;
        }
    }
    return _addr_set.count(addr) != 0;
}

void NodeManager::remove_address(base::EndPoint addr) {
    std::lock_guard<zthread::Mutex> lck(_mutex);
    _addr_set.erase(addr);
}

size_t NodeManager::_add_node(Maps& maps, const NodeImpl* node) {
    const NodeId node_id = node->node_id();
    if (maps.node_map.count(node_id) != 0) {
        return 0;
    }
    NodeImpl* mutable_node = const_cast<NodeImpl*>(node);
    maps.node_map[node_id] = mutable_node;
    maps.node_group_map.insert(std::make_pair(node_id.group_id, mutable_node));
    return 1;
}

size_t NodeManager::_remove_node(Maps& maps, const NodeImpl* node) {
    const NodeId node_id = node->node_id();
    auto it = maps.node_map.find(node_id);
    if (it == maps.node_map.end() || it->second.get() != node) {
        return 0;
    }
    maps.node_map.erase(it);
    auto range = maps.node_group_map.equal_range(node_id.group_id);
    for (auto g = range.first; g != range.second; ++g) {
        if (g->second == node) {
            maps.node_group_map.erase(g);
            return 1;
        }
    }
    LOG(FATAL) << "Can't reach here";
    return 0;
}

bool NodeManager::add(NodeImpl* node) {
    if (!server_exists(node->server_id().addr)) {
        return false;
    }
    return _nodes.Modify(_add_node, node) != 0;
}

bool NodeManager::remove(NodeImpl* node) { return _nodes.Modify(_remove_node, node) != 0; }

scoped_refptr<NodeImpl> NodeManager::get_node(const GroupId& group_id, const PeerId& peer_id) {
    base::DoublyBufferedData<Maps>::ScopedPtr ptr;
    if (_nodes.Read(&ptr) != 0) {
        return nullptr;
    }
    auto it = ptr->node_map.find(NodeId(group_id, peer_id));
    return it == ptr->node_map.end() ? nullptr : it->second;
}

void NodeManager::get_nodes_by_group_id(const GroupId& group_id,
                                        std::vector<scoped_refptr<NodeImpl>>* nodes) {
    nodes->clear();
    base::DoublyBufferedData<Maps>::ScopedPtr ptr;
    if (_nodes.Read(&ptr) != 0) {
        return;
    }
    auto range = ptr->node_group_map.equal_range(group_id);
    for (auto it = range.first; it != range.second; ++it) {
        nodes->push_back(it->second);
    }
}

void NodeManager::get_all_nodes(std::vector<scoped_refptr<NodeImpl>>* nodes) {
    nodes->clear();
    base::DoublyBufferedData<Maps>::ScopedPtr ptr;
    if (_nodes.Read(&ptr) != 0) {
        return;
    }
    nodes->reserve(ptr->node_group_map.size());
    for (const auto& entry : ptr->node_group_map) {
        nodes->push_back(entry.second);
    }
}

size_t NodeManager::_add_learner(LearnerMaps& maps, LearnerImpl* learner) {
    const NodeId node_id = learner->node_id();
    if (maps.learner_map.count(node_id) != 0) {
        return 0;
    }
    maps.learner_map[node_id] = learner;
    maps.learner_group_map.insert(std::make_pair(node_id.group_id, learner));
    return 1;
}

size_t NodeManager::_remove_learner(LearnerMaps& maps, LearnerImpl* learner) {
    const NodeId node_id = learner->node_id();
    auto it = maps.learner_map.find(node_id);
    if (it == maps.learner_map.end() || it->second.get() != learner) {
        return 0;
    }
    maps.learner_map.erase(it);
    auto range = maps.learner_group_map.equal_range(node_id.group_id);
    for (auto g = range.first; g != range.second; ++g) {
        if (g->second == learner) {
            maps.learner_group_map.erase(g);
            return 1;
        }
    }
    LOG(FATAL) << "Can't reach here";
    return 0;
}

bool NodeManager::add(LearnerImpl* learner) {
    if (!server_exists(learner->node_id().peer_id.addr)) {
        return false;
    }
    return _learners.Modify(_add_learner, learner) != 0;
}

bool NodeManager::remove(LearnerImpl* learner) {
    return _learners.Modify(_remove_learner, learner) != 0;
}

scoped_refptr<LearnerImpl> NodeManager::get_learner(const GroupId& group_id,
                                                    const PeerId& peer_id) {
    base::DoublyBufferedData<LearnerMaps>::ScopedPtr ptr;
    if (_learners.Read(&ptr) != 0) {
        return nullptr;
    }
    auto it = ptr->learner_map.find(NodeId(group_id, peer_id));
    return it == ptr->learner_map.end() ? nullptr : it->second;
}

void NodeManager::get_learners_by_group_id(const GroupId& group_id,
                                           std::vector<scoped_refptr<LearnerImpl>>* learners) {
    learners->clear();
    base::DoublyBufferedData<LearnerMaps>::ScopedPtr ptr;
    if (_learners.Read(&ptr) != 0) {
        return;
    }
    auto range = ptr->learner_group_map.equal_range(group_id);
    for (auto it = range.first; it != range.second; ++it) {
        learners->push_back(it->second);
    }
}

void NodeManager::get_all_learner_nodes(std::vector<scoped_refptr<LearnerImpl>>* learners) {
    learners->clear();
    base::DoublyBufferedData<LearnerMaps>::ScopedPtr ptr;
    if (_learners.Read(&ptr) != 0) {
        return;
    }
    for (const auto& entry : ptr->learner_group_map) {
        learners->push_back(entry.second);
    }
}

}  // namespace raft
