// The page /connections: one row per connection of the process, first those the answering
// server accepted, then the client connections of channels, with traffic, round-trip time and a
// link to /sockets/<id>. Created and owned by its server; calls may run at once on any threads.

#pragma once

#include <ostream>
#include <vector>

#include "base/endpoint.h"
#include "proto/zelno/rpc/builtin_service.pb.h"
#include "zelno-rpc/builtin/tabbed.h"
#include "zelno-rpc/socket_id.h"

namespace zelno {
namespace rpc {

class Server;

class ConnectionsService : public connections, public Tabbed {
public:
    void default_method(::google::protobuf::RpcController* cntl_base,
                        const ConnectionsRequest* request, ConnectionsResponse* response,
                        ::google::protobuf::Closure* done) override;
    void GetTabInfo(TabInfoList* info_list) const override;

    // Prints one table of the sockets `conns` (nothing at all for an empty list); sockets gone
    // meanwhile are skipped. need_local adds the local port column.
    static void PrintConnections(std::ostream& os, const std::vector<SocketId>& conns,
                                 bool use_html, const Server* server, bool need_local);
};

// An endpoint printed as its host name and port when -show_hostname_instead_of_ip is on and the
// name resolves, else as ip:port.
struct NameOfPoint {
    explicit NameOfPoint(const base::EndPoint& pt2) : pt(pt2) {}
    base::EndPoint pt;
};
std::ostream& operator<<(std::ostream& os, const NameOfPoint& point);

}  // namespace rpc
}  // namespace zelno
