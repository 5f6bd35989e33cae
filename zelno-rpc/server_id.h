// zelno::rpc::ServerId: a server as a naming service reports it, a connection id plus a tag. The
// same connection may be reported several times with different tags;
// ServerId2SocketIdMapper counts the references per socket id, so that a balancer keeping one
// entry per connection adds it on its first reference and removes it on its last.
//
// The mapper takes no lock: its owner calls it from one thread at a time.

#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/containers/flat_map.h"
#include "zelno-rpc/socket_id.h"

namespace zelno {
namespace rpc {

struct ServerId {
    ServerId() : id(0) {}
    explicit ServerId(SocketId id2) : id(id2) {}
    ServerId(SocketId id2, const std::string& tag2) : id(id2), tag(tag2) {}

    SocketId id;
    std::string tag;
};

inline bool operator==(const ServerId& a, const ServerId& b) {
    return a.id == b.id && a.tag == b.tag;
}
inline bool operator!=(const ServerId& a, const ServerId& b) { return !(a == b); }

class ServerId2SocketIdMapper {
public:
    ServerId2SocketIdMapper();
    ~ServerId2SocketIdMapper();

    // True when the socket id is new.
    bool AddServer(const ServerId& server);
    // True when the last reference of the socket id went; false while references remain, and
    // (with an ERROR) for an id never added.
    bool RemoveServer(const ServerId& server);
    // The socket ids for which AddServer/RemoveServer returned true, in order. The result is the
    // mapper's own vector, valid until the next batch call.
    std::vector<SocketId>& AddServers(const std::vector<ServerId>& servers);
    std::vector<SocketId>& RemoveServers(const std::vector<ServerId>& servers);
    // Appends every present socket id once (the vector is not cleared).
    void ExportSocketIds(std::vector<SocketId>* ids) const;

private:
    base::FlatMap<SocketId, int> _nref_map;
    std::vector<SocketId> _tmp;
};

// " id=<id>", then " addr=<peer>" while the socket exists, and " error=<n>" unless it is live.
void PrintVerbose(std::ostream& os, SocketId id);
// "{ServerId id=.. [addr=..] [error=..] [tag=..]}".
void PrintVerbose(std::ostream& os, const ServerId& server);

}  // namespace rpc
}  // namespace zelno
