// zelno::rpc::policy::ConsistentHashingLoadBalancer ("c_murmurhash", "c_md5"): sends every request
// with the same 32-bit request code to the same server for as long as that server stays, and moves
// only a small share of the codes when servers come and go. Each server owns chash_num_replicas
// points on a ring of 32-bit hashes of "<ip:port>-<replica>"; a request goes to the first point at
// or after its code, wrapping around.
//
// Thread safety: as LoadBalancer says. The ring is kept in base::DoublyBufferedData; each change
// builds the background copy from the foreground and flips.

#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "base/containers/doubly_buffered_data.h"
#include "base/endpoint.h"
#include "zelno-rpc/load_balancer.h"
#include "zelno-rpc/policy/hasher.h"

namespace zelno {
namespace rpc {
namespace policy {

class ConsistentHashingLoadBalancer : public LoadBalancer {
public:
    // One point of the ring, ordered by hash and then by address (the ServerId takes no part).
    struct Node {
        uint32_t hash;
        ServerId server_sock;
        base::EndPoint server_addr;

        bool operator<(const Node& rhs) const {
            return hash != rhs.hash ? hash < rhs.hash : server_addr < rhs.server_addr;
        }
        bool operator==(const Node& rhs) const {
            return hash == rhs.hash && server_addr == rhs.server_addr;
        }
        bool operator<(uint32_t code) const { return hash < code; }
    };

    // The replica count is chash_num_replicas now.
    explicit ConsistentHashingLoadBalancer(HashFunc hash);
    ConsistentHashingLoadBalancer(HashFunc hash, size_t num_replicas);

    bool AddServer(const ServerId& server) override;
    bool RemoveServer(const ServerId& server) override;
    // The number of servers that gained (lost) ring points.
    size_t AddServersInBatch(const std::vector<ServerId>& servers) override;
    size_t RemoveServersInBatch(const std::vector<ServerId>& servers) override;
    // Both changes published as one.
    ssize_t UpdateServersInBatch(const std::vector<ServerId>& removed,
                                 const std::vector<ServerId>& added) override;
    // Reads has_request_code, request_code (at most 32 bits, else EINVAL) and excluded. Without a
    // request code the request goes to a random point, with a warning at most once a second.
    int SelectServer(const SelectIn& in, SelectOut* out) override;
    // A new instance with this one's hash function and the replica count of chash_num_replicas
    // now; null when memory runs out.
    LoadBalancer* New() const override;
    void Destroy() override;
    // "c_hash"; verbose: "{ConsistentHashingLoadBalancer hash=.. num_replicas=.. num_hosts=..}",
    // with the load map and its deviation from verbose level 5.
    void Describe(std::ostream& os, const DescribeOptions& options) override;

    // Each address's share of the ring (the shares add up to 1); empty for an empty ring.
    void GetLoads(std::map<base::EndPoint, double>* load_map);
    // Reads {"c_hash": {"request_code_warning": bool}}. 0, or -1 for a text that is not one JSON
    // object.
    int LoadConfig(const std::string& config);
    using LoadBalancer::LoadConfig;

    size_t num_replicas() const { return _num_replicas; }

private:
    // The ring points of `servers` whose sockets still exist, sorted.
    void ServerIdToHashNode(const std::vector<ServerId>& servers, std::vector<Node>* nodes) const;
    static size_t AddBatch(std::vector<Node>& bg, const std::vector<Node>& fg,
                           const std::vector<Node>& servers, bool* executed);
    static size_t RemoveBatch(std::vector<Node>& bg, const std::vector<Node>& fg,
                              const std::vector<ServerId>& servers, bool* executed);

    HashFunc _hash;
    size_t _num_replicas;
    size_t _num_replicas_digits;
    // "0", "1", ... up to the replica count: the suffixes of the replica texts.
    std::vector<std::string> _replicas_indexs;
    base::DoublyBufferedData<std::vector<Node>> _db_hash_ring;
    bool _request_code_warning;
};

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
