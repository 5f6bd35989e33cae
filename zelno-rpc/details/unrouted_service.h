// zelno::rpc::UnroutedService: what the handlers of protocols whose requests carry no method name
// (zhead, ulp) share. A server holds at most one such handler per protocol and hands it every
// request of that protocol. The handler may keep statistics of its own (a MethodStatus exposed
// under the server's prefix and its class name) and asks the protocol to reserve
// additional_space bytes behind each request's completion for its own use.
//
// Not used directly: ZheadService and UlpService derive from it and add their request callback.

#pragma once

#include <stddef.h>

#include <string>

#include "base/strings/string_piece.h"
#include "zelno-rpc/describable.h"

namespace zelno {
namespace rpc {

class MethodStatus;

struct UnroutedServiceOptions {
    UnroutedServiceOptions() : generate_status(false), additional_space(0) {}
    UnroutedServiceOptions(bool generate_status2, size_t additional_space2)
        : generate_status(generate_status2), additional_space(additional_space2) {}
    bool generate_status;     // keep a MethodStatus of the handler
    size_t additional_space;  // bytes reserved behind each request's completion
};

class UnroutedService : public Describable {
public:
    ~UnroutedService() override;

    // The demangled class name of the handler.
    void Describe(std::ostream& os, const DescribeOptions& options) const override;

    // Remembers the class name and, with statistics, exposes them as prefix + "_" + class name.
    void Expose(const base::StringPiece& prefix);

    MethodStatus* status() const { return _status; }
    size_t additional_space() const { return _additional_space; }
    const std::string& cached_name() const { return _cached_name; }

protected:
    explicit UnroutedService(const UnroutedServiceOptions& options);

private:
    UnroutedService(const UnroutedService&) = delete;
    UnroutedService& operator=(const UnroutedService&) = delete;

    MethodStatus* _status;
    size_t _additional_space;
    std::string _cached_name;
};

}  // namespace rpc
}  // namespace zelno
