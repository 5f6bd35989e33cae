// zelno::rpc::NamingRevisor: a named post-processing step a naming source applies to each list
// it fetches. Prototypes live in NamingRevisorExtension() for the whole process and are only
// cloned: a user calls New(), Init() on the new instance (destroying it when Init fails), then
// Revise() on every fetched list. The user owns the instance.

#pragma once

#include <string>
#include <vector>

#include "zelno-rpc/extension.h"
#include "zelno-rpc/naming_service.h"

namespace zelno {
namespace rpc {

class NamingRevisor {
public:
    virtual ~NamingRevisor() {}
    // A new unconfigured instance of the same kind.
    virtual NamingRevisor* New() const = 0;
    // Configures the instance for one service; 0 on success.
    virtual int Init(const std::string& service_name, const std::string& config) = 0;
    // `any_lookup_succeeded` tells whether at least one of the source's lookups succeeded; the
    // base ignores it.
    virtual int Revise(std::vector<ServerNode>* servers, bool any_lookup_succeeded) {
        return Revise(servers);
    }
    // May remove, reorder or replace entries in place; non-zero reports a failure to the source.
    virtual int Revise(std::vector<ServerNode>* servers) { return 0; }
    // True lets the source keep instances its naming system marks unhealthy.
    virtual bool AllowUnhealthyInstance() const { return false; }
};

// The process-wide registry of revisor prototypes, names compared without regard to case.
Extension<const NamingRevisor>* NamingRevisorExtension();

}  // namespace rpc
}  // namespace zelno
