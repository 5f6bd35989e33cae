// zelno::rpc::policy::RemoteFileNamingService ("remotefile://[protocol://]server[/path]"): the
// servers are the lines of a text fetched with an HTTP GET from a list server, again every naming
// cycle. The list server is itself found through a naming URL: "http" (the default) names a host
// and port, "zns" a zns name. The body is read in the entry grammar of the file source
// (SplitIntoServerAndTag).
//
// Used by the one user-space thread of its naming-service thread; a fetch blocks it for up to
// --remote_file_timeout_ms.

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zelno-rpc/periodic_naming_service.h"

namespace zelno {
namespace rpc {

class Channel;

namespace policy {

class RemoteFileNamingService : public PeriodicNamingService {
public:
    RemoteFileNamingService();
    ~RemoteFileNamingService() override;

    // Clears `servers`, then fills it with the entries of the fetched list: 0, or -1 (logged)
    // when the name has a protocol other than "http" or "zns", the channel to the list server
    // cannot be set up (tried again next call) or the fetch fails.
    int GetServers(const char* service_name, std::vector<ServerNode>* servers) override;
    void Describe(std::ostream& os, const DescribeOptions& options) const override;
    NamingService* New() const override;
    void Destroy() override;

private:
    // Splits the name and opens the HTTP channel to the list server; 0 or -1 (logged).
    int SetUpChannel(const char* service_name);

    // Set up once, on the first call that gets that far, and kept for the life of the service.
    std::unique_ptr<Channel> _channel;
    // The naming URL of the list server: protocol, "://" and the server part.
    std::string _server_addr;
    // The path (and query) of the list on that server, at least "/".
    std::string _path;
};

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
