// raft::NodeManager: the process-wide directory of the Raft nodes a process hosts, and of the
// listen addresses on which the library's services are installed. Every incoming Raft request
// finds its node here by group id and peer id.
//
// One instance per process (GetInstance). Lookups take only the calling thread's reader lock of a
// double buffer; registrations are rare and wait for readers. Every returned reference keeps its
// node alive after it has been unregistered.

#pragma once

#include <map>
#include <set>
#include <vector>

#include "base/containers/doubly_buffered_data.h"
#include "base/endpoint.h"
#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"
#include "base/memory/singleton.h"
#include "raft/peer_id.h"
#include "zthread/mutex.h"

namespace zelno {
namespace rpc {
class Server;
}  // namespace rpc
}  // namespace zelno

namespace raft {

class LearnerImpl;
class NodeImpl;
class RaftServiceImpl;

class NodeManager {
public:
    static NodeManager* GetInstance() { return Singleton<NodeManager>::get(); }

    // Installs the library's services on server for listen_addr (a server that is not running)
    // and records the address: 0, or -1 after an ERROR line. A second call for a served address
    // adds nothing and returns 0.
    int add_service(zelno::rpc::Server* server, const base::EndPoint& listen_addr);
    // The same with the caller's own Raft service object (the server takes it over), for a
    // service that inspects requests before the node sees them.
    int add_service(zelno::rpc::Server* server, const base::EndPoint& listen_addr,
                    RaftServiceImpl* raft_service);
    // Whether addr (or the any-address at its port) is served.
    bool server_exists(base::EndPoint addr);
    void remove_address(base::EndPoint addr);

    // false when the node's address is not served or its node id is taken.
    bool add(NodeImpl* node);
    // false when this very object is not the one registered under its node id.
    bool remove(NodeImpl* node);
    scoped_refptr<NodeImpl> get_node(const GroupId& group_id, const PeerId& peer_id);
    void get_nodes_by_group_id(const GroupId& group_id,
                               std::vector<scoped_refptr<NodeImpl>>* nodes);
    void get_all_nodes(std::vector<scoped_refptr<NodeImpl>>* nodes);

    // Learners, kept apart from the nodes: the same contracts. add takes a reference on the
    // learner, remove drops it.
    bool add(LearnerImpl* learner);
    bool remove(LearnerImpl* learner);
    scoped_refptr<LearnerImpl> get_learner(const GroupId& group_id, const PeerId& peer_id);
    void get_learners_by_group_id(const GroupId& group_id,
                                  std::vector<scoped_refptr<LearnerImpl>>* learners);
    void get_all_learner_nodes(std::vector<scoped_refptr<LearnerImpl>>* learners);

private:
    friend struct DefaultSingletonTraits<NodeManager>;
    NodeManager();
    ~NodeManager();
    NodeManager(const NodeManager&) = delete;
    void operator=(const NodeManager&) = delete;

    typedef std::map<NodeId, scoped_refptr<NodeImpl>> NodeMap;
    typedef std::multimap<GroupId, NodeImpl*> NodeGroupMap;
    struct Maps {
        NodeMap node_map;
        NodeGroupMap node_group_map;
    };
    static size_t _add_node(Maps& maps, const NodeImpl* node);
    static size_t _remove_node(Maps& maps, const NodeImpl* node);

    struct LearnerMaps {
        std::map<NodeId, scoped_refptr<LearnerImpl>> learner_map;
        std::multimap<GroupId, LearnerImpl*> learner_group_map;
    };
    static size_t _add_learner(LearnerMaps& maps, LearnerImpl* learner);
    static size_t _remove_learner(LearnerMaps& maps, LearnerImpl* learner);

    base::DoublyBufferedData<Maps> _nodes;
    base::DoublyBufferedData<LearnerMaps> _learners;
    zthread::Mutex _mutex;
    std::set<base::EndPoint> _addr_set;
};

}  // namespace raft
