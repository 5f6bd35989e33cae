// The seam through which "zns://" endpoints reach the naming agent.
//
// The SDK sits below the naming-service client library in the tree, so it does not call that
// library itself: the process installs a resolver that does (the naming library's adapter, or a
// test's fake). Without one, every "zns://" name fails to resolve and its requests end with 1001.

#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace zelno {
namespace zobs {
namespace cppsdk {

// One instance of a service as the naming agent lists it.
struct ZnsInstanceAddress {
    std::string host_ip;
    int32_t port = 0;
    int32_t status = 0;  // 0: usable
};

// Code of a resolver that has fewer instances than the naming service's threshold: the
// instances it filled in are still used.
const int kZnsFewerInstancesThanThreshold = -16;

class ZnsResolver {
public:
    virtual ~ZnsResolver() {}
    // Queries the naming agent (or a cache of its answers) for the service's instances, in the
    // agent's order. Returns 0; kZnsFewerInstancesThanThreshold with instances filled; or
    // another negative code for a failure. Called from any thread, the SDK's refresh thread
    // included, without any SDK lock held.
    virtual int get_instance_by_service(const std::string& service_name,
                                        std::vector<ZnsInstanceAddress>* instances) = 0;
    // The text of a code returned above.
    virtual std::string error_to_string(int code) = 0;
};

// Installs the process-wide resolver (null uninstalls). A resolver stays alive while a query
// through it runs, even when it is replaced meanwhile.
void set_zns_resolver(std::shared_ptr<ZnsResolver> resolver);
std::shared_ptr<ZnsResolver> zns_resolver();

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
