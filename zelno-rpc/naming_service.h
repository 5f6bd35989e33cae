// The vocabulary of service discovery: a server as a naming source reports it (ServerNode), the
// naming source itself (NamingService, one class per URL scheme, registered by scheme as a
// prototype and cloned per naming URL) and the sink a running source reports into
// (NamingServiceActions).
//
// Thread safety: a NamingService instance is run by one thread; prototypes are only cloned.

#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "base/endpoint.h"
#include "zelno-rpc/describable.h"
#include "zelno-rpc/destroyable.h"

namespace zelno {
namespace rpc {

class MeshConf;
class NamingRevisor;

// One server as a naming source reports it. Copied by value.
struct ServerNode {
    // The offset of a node whose source reports no position.
    static const int kUnsetOffset = -12345678;

    ServerNode() : use_rdma(false), offset(kUnsetOffset) {}
    ServerNode(base::ip_t ip, int port) : addr(ip, port), use_rdma(false), offset(kUnsetOffset) {}
    ServerNode(base::ip_t ip, int port, const std::string& tag2)
        : addr(ip, port), use_rdma(false), offset(kUnsetOffset), tag(tag2) {}
    explicit ServerNode(const base::EndPoint& point)
        : addr(point), use_rdma(false), offset(kUnsetOffset) {}
    ServerNode(const base::EndPoint& point, const std::string& tag2)
        : addr(point), use_rdma(false), offset(kUnsetOffset), tag(tag2) {}

    base::EndPoint addr;
    bool use_rdma;
    // Position in the source's own list, kUnsetOffset when the source reports none.
    int offset;
    // Free text consumers interpret: weights, partition numbers, key:value labels.
    std::string tag;
};

// Equal when address and tag are equal; use_rdma and offset take no part, so nodes differing only
// there are duplicates. The order is the stored address word (unsigned), then the port, then the
// tag bytewise: it is what sorting, de-duplication and diffing of lists rest on.
bool operator<(const ServerNode& a, const ServerNode& b);
inline bool operator==(const ServerNode& a, const ServerNode& b) {
    return a.addr == b.addr && a.tag == b.tag;
}
inline bool operator!=(const ServerNode& a, const ServerNode& b) { return !(a == b); }
// "ip:port", then "(tag=<tag>)" when the tag is not empty.
std::ostream& operator<<(std::ostream& os, const ServerNode& node);

// The sink into which a running source reports. ResetServers always takes the complete list
// (duplicates and any order allowed).
class NamingServiceActions {
public:
    virtual ~NamingServiceActions() {}
    virtual void AddServers(const std::vector<ServerNode>& servers) = 0;
    virtual void RemoveServers(const std::vector<ServerNode>& servers) = 0;
    virtual void ResetServers(const std::vector<ServerNode>& servers) = 0;
    virtual void ResetServiceConf(const std::map<std::string, std::string>& service_conf) {}
    // `mesh_conf` may be null; it stays the caller's.
    virtual void ResetMeshConf(const MeshConf* mesh_conf) {}
};

// A naming source. The naming-service thread calls RunNamingService once per instance, with the
// text of the URL behind "://" and its own sink. A source reports every list with ResetServers
// and must do so before returning 0 (or return non-zero, never ENODATA). A long-running source
// loops until its user-space thread is stopped and then returns 0.
class NamingService : public Describable, public Destroyable {
public:
    // Writes the class name of the object.
    void Describe(std::ostream& os, const DescribeOptions& options) const override;
    virtual int RunNamingService(const char* service_name, NamingServiceActions* actions) = 0;
    // True for a source that reports its list and returns at once: it then runs in the caller's
    // thread instead of a user-space thread of its own.
    virtual bool RunNamingServiceReturnsQuickly() { return false; }
    // A new independent instance configured like this one; released with Destroy().
    virtual NamingService* New() const = 0;
    // The revisor this source applies to each list, or null.
    virtual const NamingRevisor* GetNamingRevisor() const { return nullptr; }
};

}  // namespace rpc
}  // namespace zelno
