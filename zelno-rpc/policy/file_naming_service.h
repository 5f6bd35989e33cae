// zelno::rpc::policy::FileNamingService ("file://<path>"): the servers are the lines of a local
// file in the entry grammar of SplitIntoServerAndTag. The file is polled every 100 ms and read
// again whenever its modification time changes; a deleted file keeps the last list in force.

#pragma once

#include <vector>

#include "zelno-rpc/naming_service.h"

namespace zelno {
namespace rpc {
namespace policy {

class FileNamingService : public NamingService {
public:
    // One full read of `path`: 0, or the errno of a failed open (ERROR "Fail to open `<path>'").
    int GetServers(const char* path, std::vector<ServerNode>* servers);

    // Reads and resets, then watches until the user-space thread is stopped (returns 0). A failed
    // read ends the run with its error only before the first list; later failed reads are logged
    // and the watch goes on, so a file caught half-written never stops discovery.
    int RunNamingService(const char* path, NamingServiceActions* actions) override;
    void Describe(std::ostream& os, const DescribeOptions& options) const override;
    NamingService* New() const override;
    void Destroy() override;
};

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
