// zelno::rpc::policy::DomainNamingService ("http://host[:port][/...]"): resolves a host name to its
// IPv4 addresses, all with the same port (80 when none is given), again every naming cycle.
//
// Used by the one user-space thread of its naming-service thread; the resolution blocks it for
// the time of the system lookup.

#pragma once

#include <stddef.h>

#include <memory>
#include <vector>

#include "zelno-rpc/periodic_naming_service.h"

namespace zelno {
namespace rpc {
namespace policy {

class DomainNamingService : public PeriodicNamingService {
public:
    DomainNamingService() : _aux_buf_len(0) {}

    // Clears `servers`, then fills it with the addresses of the host of `dns_name`: 0, or -1
    // (logged) for a missing, too long or malformed name or a failed resolution.
    int GetServers(const char* dns_name, std::vector<ServerNode>* servers) override;
    void Describe(std::ostream& os, const DescribeOptions& options) const override;
    NamingService* New() const override;
    void Destroy() override;

private:
    // The resolver's work buffer, grown when it is too small and kept for later cycles.
    std::unique_ptr<char[]> _aux_buf;
    size_t _aux_buf_len;
};

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
